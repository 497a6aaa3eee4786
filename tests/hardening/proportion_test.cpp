// A header that claims far more than its file holds: both programs fail
// at once with the error of the read that fails first, and neither leaves
// an output nor holds memory of the size the header claims.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dataset_writer.h"
#include "harness.h"

namespace {

// A dataset's header alone (visible unless said), plain (136 bytes) or
// compressed (the 1024-byte header block), claiming size x size pixels.
std::vector<uint8_t> claiming(int size, bool compressed, int vertical_shift = 0, int data_id = 0) {
    DatasetDescription ds = make_dataset(data_id, 0, 0);
    set_word(ds, 34, static_cast<uint16_t>(size));
    set_word(ds, 36, static_cast<uint16_t>(size));
    set_attribute(ds, "vertical_shift", static_cast<int16_t>(vertical_shift));
    return compressed ? compressed_header(ds) : encode_plain(ds);
}

// Under AddressSanitizer freed memory is held back in a quarantine of up
// to 256 MB, which a run that allocates a row at a time soon fills; with
// a small one the programs' peak size is what they really hold.
std::string with_small_quarantine() {
    const char* options = std::getenv("ASAN_OPTIONS");
    return (options ? std::string(options) + ":" : std::string()) + "quarantine_size_mb=8";
}

// The image of a 20000 x 20000 dataset alone takes 400 MB.
constexpr long rss_limit_kib = 256 * 1024;
constexpr std::size_t output_limit = 64 * 1024;

TEST(Proportion, HugeClaimsFailAtOnceWithoutHugeOutputOrMemory) {
    const struct {
        const char* label;
        std::vector<uint8_t> input;
        Program program;
        std::string context;  // "OUT" stands for the output path
        std::string message;
        int status;
        // clang-format off
    } cases[] = {
        {"136 bytes claiming 32767 x 32767", claiming(32767, false), Program::converter, "OUT",
         nc_strerror(NC_EVARSIZE), NC_EVARSIZE},
        {"136 bytes claiming 32767 x 32767", claiming(32767, false), Program::renderer,
         "avhrr_ch1", "error reading data", 32},
        {"136 bytes claiming 20000 x 20000", claiming(20000, false), Program::converter,
         "avhrr_ch1", "error reading data", 32},
        {"136 bytes claiming 20000 x 20000", claiming(20000, false), Program::renderer,
         "avhrr_ch1", "error reading data", 32},
        {"header block claiming 32767 x 32767", claiming(32767, true), Program::converter, "OUT",
         nc_strerror(NC_EVARSIZE), NC_EVARSIZE},
        {"header block claiming 32767 x 32767", claiming(32767, true), Program::renderer,
         "avhrr_ch1", "error reading data", 32},
        {"header block claiming 20000 x 20000", claiming(20000, true), Program::converter,
         "avhrr_ch1", "error reading data", 32},
        {"header block claiming 20000 x 20000", claiming(20000, true), Program::renderer,
         "avhrr_ch1", "error reading data", 32},
        // Every data row lies outside the image, where rows read as bad
        // data without touching the file: only from a file that holds the
        // image, so the first data row already fails.
        {"136 bytes claiming 20000 x 20000 shifted out of sight", claiming(20000, false, 20000),
         Program::converter, "avhrr_ch1", "error reading data", 32},
        {"136 bytes claiming 20000 x 20000 shifted out of sight", claiming(20000, false, 20000),
         Program::renderer, "avhrr_ch1", "error reading data", 32},
        {"ancillary, 136 bytes claiming 20000 x 20000 shifted out of sight",
         claiming(20000, false, 20000, 2), Program::converter, "solar_zenith",
         "error reading data", 32},
        {"ancillary, 136 bytes claiming 32767 x 32767 shifted out of sight",
         claiming(32767, false, 32767, 2), Program::renderer, "solar_zenith",
         "error reading data", 32},
    };
    // clang-format on
    const EnvironmentSetting sanitizer("ASAN_OPTIONS", with_small_quarantine());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + ", " + program_name(c.program));
        const Sandbox sandbox;
        sandbox.prepare(c.input);
        const std::vector<std::string> options =
            c.program == Program::renderer ? render_options : std::vector<std::string>{};
        long peak_rss_kib = 0;
        const Outcome run = run_as_process(c.program, sandbox, options, &peak_rss_kib);
        const std::string context = c.context == "OUT" ? sandbox.output(c.program) : c.context;
        EXPECT_EQ(run.error,
                  std::string(program_name(c.program)) + ": " + context + ": " + c.message + "\n");
        EXPECT_EQ(run.status, c.status & 0xFF);
        expect_sound(c.program, sandbox, c.input, run);
        EXPECT_LT(read_file(sandbox.output(c.program)).size(), output_limit);
        EXPECT_LT(peak_rss_kib, rss_limit_kib);
    }
}

// Rows shifted in from outside the image read as bad data only from a
// file that holds the whole image; a short shifted file fails at its first
// data row, before either program has written or drawn a row, while the
// same file whole converts and renders. An infrared image of 10 rows,
// shifted down 2, so that data rows 0 and 1 lie outside the image.
TEST(Proportion, ShortShiftedFileFailsAtItsFirstRow) {
    constexpr int rows = 10;
    constexpr int columns = 70;
    DatasetDescription ds = make_dataset(1, rows, columns);
    set_attribute(ds, "vertical_shift", 2);
    const std::vector<uint8_t> whole = encode_plain(ds);
    const std::vector<uint8_t> short_file(whole.begin(), whole.begin() + (1 + 8) * columns * 2);
    const struct {
        const char* label;
        Program program;
        std::vector<std::string> options;
    } cases[] = {
        {"the converter", Program::converter, {}},
        {"the renderer", Program::renderer, {}},
        {"the renderer with a plane", Program::renderer, {"-1", "dyn"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (const auto* input : {&short_file, &whole}) {
            const Sandbox sandbox;
            sandbox.prepare(*input);
            const Outcome run = run_as_process(c.program, sandbox, c.options);
            if (input == &whole) {
                EXPECT_EQ(run.status, 0) << run.error;
            } else {
                EXPECT_EQ(run.error, std::string(program_name(c.program)) +
                                         ": avhrr_ch4: error reading data\n");
                EXPECT_EQ(run.status, 32);
            }
            expect_sound(c.program, sandbox, *input, run);
        }
    }
}

}  // namespace
