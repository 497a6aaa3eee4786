// mv2cdf: converts one Marivue dataset into one classic netCDF file.
//
// The work is split so that it can run in-process: parse_command_line
// fills a settings record, convert_dataset does the conversion, and both
// return the status that the program exits with. print_error is the one
// place that reports a failure.
#ifndef MARIVUE_CONVERTER_H
#define MARIVUE_CONVERTER_H

#include <bit>
#include <cstdint>
#include <string>

// Program-specific exit statuses; library codes and netCDF statuses are
// passed through unchanged.
// clang-format off
enum : int {
    CONVERTER_OK = 0,
    CONVERTER_TOO_FEW_ARGUMENTS = -1,          // fewer than two arguments
    CONVERTER_BAD_OPTION = -2,                 // unknown option, or paths missing after -i
    CONVERTER_UNKNOWN_DATA_TYPE = -3,          // data variable neither byte nor float
    CONVERTER_NO_MEMORY_FOR_DATA_ROW = -4,     // no row of floats
    CONVERTER_NO_MEMORY_FOR_SHORT_ROW = -5,    // no row of 16-bit integers
    CONVERTER_NO_MEMORY_FOR_GRAPHICS_ROW = -6, // no row of graphics bytes
    CONVERTER_EXTRA_OPERAND = -7,              // an argument after the output
    CONVERTER_OUTPUT_NOT_SEEKABLE = -8,        // a pipe, socket or append-mode output
    CONVERTER_OUTPUT_IS_INPUT = -10,           // the output is the input file (as in mv2img)
};
// clang-format on

// The missing values of the output: -3.4e38 by its exact single-precision
// bits for float data, the least 16-bit integer for scaled data.
inline constexpr float float_missing_value = std::bit_cast<float>(uint32_t{0xFF7FC99E});
inline constexpr int16_t short_missing_value = -32768;

struct ConverterSettings {
    bool scaled = false;  // -i: 16-bit integers scaled by 0.01
    std::string input;    // the Marivue dataset to read
    std::string output;   // the netCDF file to write
};

// The usage text, five lines.
extern const char* const usage_text;

// Writes "mv2cdf: context: message" and a newline to standard error: the
// program's one error line. A context with control characters (a file
// name holding a newline) is printed quoted, so that it stays one line.
void print_error(const char* context, const char* message);

// Writes the usage text to standard error and returns status.
int usage(int status);

// Parses argv into settings. Returns 0 when the conversion should run,
// else the exit status after printing what is wrong:
// CONVERTER_TOO_FEW_ARGUMENTS, CONVERTER_BAD_OPTION or
// CONVERTER_EXTRA_OPERAND.
int parse_command_line(int argc, const char* const argv[], ConverterSettings& settings);

// Converts the dataset at input into a netCDF file at output, 32-bit
// floats or (scaled) 16-bit integers. Returns 0 once both files are
// closed and the output is in place; on the first failure prints one line
// and returns the library's code, the netCDF status (or errno) or one of
// the statuses above, CONVERTER_OUTPUT_IS_INPUT when output is the input
// file. Both files are closed, and the hidden file removed, before the
// line is printed. The output is written under a hidden name beside it
// and appears whole or not at all: a failure leaves an existing output as
// it was. Signal handlers are the program's (install_signal_handlers in
// main); this function installs none.
int convert_dataset(const char* input, const char* output, bool scaled);

// The 16-bit value written in scaled mode for a calibrated value v: the
// missing value for bad data and for values whose scaled integer does not
// fit 16 bits, else round_half_away(v * 100), the product taken in single
// precision.
int16_t scale_value(float v);

#endif
