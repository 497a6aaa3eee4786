// Shared by the fuzz targets: each input goes to a file in a scratch
// directory made once per process, since the tools read datasets by path,
// and each run is checked for what the sanitizers cannot see.
#ifndef MARIVUE_FUZZ_SUPPORT_H
#define MARIVUE_FUZZ_SUPPORT_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "marivue.h"

// Never destroyed, so that the exit handler that removes it can still use it.
inline const std::string& fuzz_scratch_dir() {
    static const std::string* dir = [] {
        auto* pattern =
            new std::string((std::filesystem::temp_directory_path() / "mvfuzz.XXXXXX").string());
        if (mkdtemp(pattern->data()) == nullptr) std::abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(fuzz_scratch_dir(), ignored);
        });
        return pattern;
    }();
    return *dir;
}

// Where the library puts its temporary copies while a target runs: TMPDIR
// points into the scratch directory, so that a copy left behind is seen.
inline const std::string& fuzz_temporary_dir() {
    static const std::string dir = [] {
        const std::string path = fuzz_scratch_dir() + "/tmp";
        std::filesystem::create_directory(path);
        setenv("TMPDIR", path.c_str(), 1);
        return path;
    }();
    return dir;
}

inline std::string fuzz_input_file(const uint8_t* data, std::size_t size, const char* name) {
    fuzz_temporary_dir();
    const std::string path = fuzz_scratch_dir() + "/" + name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) std::abort();
    if (size != 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);
    return path;
}

// rows x columns as the header words at bytes 34 and 36 declare them (0
// for a header too short to say, or for a dimension below 1), so that a
// target can skip inputs whose work would be out of bounds for fuzzing.
inline uint64_t fuzz_declared_pixels(const uint8_t* data, std::size_t size) {
    if (size < 38) return 0;
    const auto word = [&](std::size_t at) {
        return static_cast<int16_t>(data[at] << 8 | data[at + 1]);
    };
    const int rows = word(34);
    const int columns = word(36);
    if (rows < 1 || columns < 1) return 0;
    return uint64_t(rows) * uint64_t(columns);
}

inline int fuzz_open_descriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Aborts with a message, so that the fuzzer keeps the input as a finding.
[[noreturn]] inline void fuzz_fault(const char* what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

// Checks what a finished run must not leave behind: a temporary file, a
// file in the scratch directory other than those named in kept, an open
// dataset, or descriptors beyond those open before it.
inline void fuzz_check_no_trace(int descriptors_before, std::initializer_list<const char*> kept) {
    if (!std::filesystem::is_empty(fuzz_temporary_dir())) fuzz_fault("temporary file left behind");
    for (const auto& entry : std::filesystem::directory_iterator(fuzz_scratch_dir())) {
        const std::string name = entry.path().filename().string();
        if (name != "tmp" &&
            std::none_of(kept.begin(), kept.end(), [&](const char* k) { return name == k; }))
            fuzz_fault("file left behind in the dataset's directory");
    }
    for (int id = 0; id < MV_MAX_OPEN; ++id) {
        int dimid;
        if (mv_inq_dimid(id, "rows", &dimid) != MV_EBADID) fuzz_fault("dataset left open");
    }
    if (fuzz_open_descriptors() != descriptors_before) fuzz_fault("descriptor left open");
}

// The programs open their input read-only: it must come out as it went in.
inline void fuzz_check_unchanged(const std::string& path, const uint8_t* data, std::size_t size) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> now(std::istreambuf_iterator<char>(in), {});
    if (now.size() != size || (size != 0 && std::memcmp(now.data(), data, size) != 0))
        fuzz_fault("input changed");
}

#endif
