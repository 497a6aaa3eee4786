// Fuzz target for mv2cdf: converts the input into a scratch netCDF file,
// as floats, or as scaled 16-bit integers when the input's length is odd.
// Besides what the sanitizers catch, a run must leave the input as it
// was, no temporary file, no dataset or descriptor open, and an output
// no larger than the netCDF form of the image its header declares.
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "converter.h"
#include "fuzz_support.h"

namespace {

// Keeps one input's work bounded whatever size its header declares.
constexpr uint64_t max_pixels = 1 << 20;

// A float and a graphics byte per pixel, and room for the header.
constexpr uint64_t output_bytes_per_pixel = 5;
constexpr uint64_t output_header_bytes = 1 << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const uint64_t pixels = fuzz_declared_pixels(data, size);
    if (pixels > max_pixels) return 0;
    const std::string input = fuzz_input_file(data, size, "dataset");
    const std::string output = fuzz_scratch_dir() + "/output.nc";
    std::remove(output.c_str());

    const int descriptors = fuzz_open_descriptors();
    convert_dataset(input.c_str(), output.c_str(), size % 2 == 1);

    fuzz_check_unchanged(input, data, size);
    fuzz_check_no_trace(descriptors, {"dataset", "output.nc"});
    std::error_code missing;
    const auto written = std::filesystem::file_size(output, missing);
    if (!missing && written > output_header_bytes + output_bytes_per_pixel * pixels)
        fuzz_fault("output out of proportion to the declared image");
    return 0;
}
