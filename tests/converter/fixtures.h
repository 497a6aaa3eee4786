// Shared by the converter tests: running mv2cdf under watch, and reading
// its output back through the netCDF library.
#ifndef MARIVUE_CONVERTER_FIXTURES_H
#define MARIVUE_CONVERTER_FIXTURES_H

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

inline constexpr float float_missing = std::bit_cast<float>(uint32_t{0xFF7FC99E});
inline constexpr uint32_t float_missing_bits = 0xFF7FC99E;
inline constexpr uint32_t scale_factor_bits = 0x3C23D70A;

// Plain files keep their header in the first image row, so images of
// fewer than 136 bytes a row would overlay header words with pixels.
inline constexpr int fixture_columns = 140;

std::string usage_text_bytes();

// Runs the built mv2cdf with args and TMPDIR set to a fresh directory.
// Expects that directory empty afterwards and, when watched_input is
// given, the input's bytes unchanged.
ProgramRun run_mv2cdf(const std::vector<std::string>& args, const std::string& watched_input = "");

// An open netCDF file for reading back, closed when it goes. The id is
// -1 when the file cannot be opened.
struct NetcdfReader {
    explicit NetcdfReader(const std::string& path);
    ~NetcdfReader();
    NetcdfReader(const NetcdfReader&) = delete;
    NetcdfReader& operator=(const NetcdfReader&) = delete;
    int id = -1;
};

std::string nc_attribute_text(int ncid, int varid, const char* name);

#endif
