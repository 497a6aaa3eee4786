// Where the bundled sample datasets lie: examples/ at the top of the
// source tree, which the build names (a compiler cache may make __FILE__
// relative).
#ifndef MARIVUE_TESTS_SAMPLE_PATHS_H
#define MARIVUE_TESTS_SAMPLE_PATHS_H

#include <filesystem>
#include <string>

inline std::string example_path(const std::string& name) {
    return (std::filesystem::path(MV_SOURCE_DIR) / "examples" / name).string();
}

#endif
