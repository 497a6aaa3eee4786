// Shared by the fuzz targets: each input goes to a file in a scratch
// directory made once per process, since the tools read datasets by path.
#ifndef MARIVUE_FUZZ_SUPPORT_H
#define MARIVUE_FUZZ_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

// Never destroyed, so that the exit handler that removes it can still use it.
inline const std::string& fuzz_scratch_dir() {
    static const std::string* dir = [] {
        auto* pattern = new std::string(
            (std::filesystem::temp_directory_path() / "mvfuzz.XXXXXX").string());
        if (mkdtemp(pattern->data()) == nullptr) std::abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(fuzz_scratch_dir(), ignored);
        });
        return pattern;
    }();
    return *dir;
}

inline std::string fuzz_input_file(const uint8_t* data, std::size_t size, const char* name) {
    const std::string path = fuzz_scratch_dir() + "/" + name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) std::abort();
    if (size != 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);
    return path;
}

#endif
