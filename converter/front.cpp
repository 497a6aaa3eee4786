// The converter's front: command line, usage text and error lines.
#include <cstdio>

#include "converter.h"
#include "staged_output.h"

const char* const usage_text =
    "usage: mv2cdf [-i] input output\n"
    "where: -i               Encode floating-point data as netCDF 16-bit scaled\n"
    "                        integers, default is 32-bit floating-point.\n"
    "       input            The Marivue dataset to read.\n"
    "       output           The netCDF dataset to write.\n";

void print_error(const char* context, const char* message) {
    // Always the fixed name, whatever argv[0] says.
    std::fprintf(stderr, "mv2cdf: %s: %s\n", printable(context).c_str(), message);
}

int usage(int status) {
    std::fputs(usage_text, stderr);
    return status;
}

int parse_command_line(int argc, const char* const argv[], ConverterSettings& settings) {
    // The count comes first, so a lone "-x" is a short command line, not
    // a bad option.
    int remaining = argc - 1;
    if (remaining < 2) return usage(CONVERTER_TOO_FEW_ARGUMENTS);

    int next = 1;
    while (argv[next][0] == '-') {
        // Only the second character counts: "-ifoo" is "-i".
        if (argv[next][1] != 'i') {
            print_error(argv[next], "invalid option");
            return usage(CONVERTER_BAD_OPTION);
        }
        settings.scaled = true;
        ++next;
        --remaining;
        if (remaining < 2) return usage(CONVERTER_BAD_OPTION);
    }
    // An argument after the two paths is refused rather than ignored: a
    // shell pattern such as *.mvd would otherwise make the second dataset
    // the output.
    if (remaining > 2) {
        print_error(argv[next + 2], "extra operand");
        return usage(CONVERTER_EXTRA_OPERAND);
    }
    settings.input = argv[next];
    settings.output = argv[next + 1];
    return CONVERTER_OK;
}
