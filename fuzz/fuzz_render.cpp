// Fuzz target for mv2img: the input's first bytes choose a command line
// (see render_options.h), scanned as the program scans argv; the rest is
// the dataset, rendered to a scratch GIF. Besides what the sanitizers
// catch, a run must leave the dataset as it was, no temporary file and no
// dataset or descriptor open.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "fuzz_support.h"
#include "render_options.h"
#include "renderer.h"

namespace {

// Keeps one input's work bounded whatever size its header declares.
constexpr uint64_t max_pixels = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < render_option_bytes) return 0;
    const uint8_t* dataset = data + render_option_bytes;
    const std::size_t dataset_size = size - render_option_bytes;
    if (fuzz_declared_pixels(dataset, dataset_size) > max_pixels) return 0;
    const std::string input = fuzz_input_file(dataset, dataset_size, "dataset");
    const std::string output = fuzz_scratch_dir() + "/output.gif";
    std::remove(output.c_str());

    const std::vector<std::string> args = render_command_line(data, input, output);
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);

    const int descriptors = fuzz_open_descriptors();
    RenderSettings settings;
    Report report;
    if (scan_options(static_cast<int>(args.size()), argv.data(), settings, report) == STATUS_OK)
        render_dataset(settings, report);

    fuzz_check_unchanged(input, dataset, dataset_size);
    fuzz_check_no_trace(descriptors, {"dataset", "output.gif"});
    return 0;
}
