// mv2cdf [-i] input output: converts a Marivue dataset into netCDF.
#include "converter.h"
#include "staged_output.h"

int main(int argc, char* argv[]) {
    install_signal_handlers();
    ConverterSettings settings;
    const int status = parse_command_line(argc, argv, settings);
    if (status != 0) return status;
    // The shell sees the low 8 bits: -1 as 255, netCDF's -60 as 196.
    return convert_dataset(settings.input.c_str(), settings.output.c_str(), settings.scaled);
}
