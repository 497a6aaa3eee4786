// Where the bundled sample datasets lie: examples/ at the top of the
// source tree, found from this header's own path.
#ifndef MARIVUE_TESTS_SAMPLE_PATHS_H
#define MARIVUE_TESTS_SAMPLE_PATHS_H

#include <filesystem>
#include <string>

inline std::string example_path(const std::string& name) {
    const std::filesystem::path here(__FILE__);
    return (here.parent_path().parent_path().parent_path() / "examples" / name).string();
}

#endif
