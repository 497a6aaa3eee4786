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

// A visible dataset's header alone, plain (136 bytes) or compressed (the
// 1024-byte header block), claiming size x size pixels.
std::vector<uint8_t> claiming(int size, bool compressed, int vertical_shift = 0) {
    DatasetDescription ds = make_dataset(0, 0, 0);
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
        // Every data row lies outside the image and reads as bad data
        // without touching the file; the graphics rows do not exist.
        {"136 bytes claiming 20000 x 20000 shifted out of sight", claiming(20000, false, 20000),
         Program::converter, "graphics", "error reading data", 32},
        {"136 bytes claiming 20000 x 20000 shifted out of sight", claiming(20000, false, 20000),
         Program::renderer, "graphics", "error reading data", 32},
    };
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

// When the rows of a short file are checked before the work, the failure
// reported is still the one the row-by-row work meets first: a data row
// or a graphics row, as they come. An infrared image of 10 rows, shifted
// down 2 (data row r shows image row r - 2), graphics unshifted.
TEST(Proportion, ShortShiftedFileFailsAtTheReadThatComesFirst) {
    constexpr int rows = 10;
    constexpr int columns = 70;
    DatasetDescription ds = make_dataset(1, rows, columns);
    set_attribute(ds, "vertical_shift", 2);
    const std::vector<uint8_t> whole = encode_plain(ds);
    const auto holding = [&](int image_rows) {
        return std::vector<uint8_t>(whole.begin(), whole.begin() + (1 + image_rows) * columns * 2);
    };
    const struct {
        const char* label;
        Program program;
        std::vector<std::string> options;
        int image_rows;
        const char* context;
    } cases[] = {
        // Data row 7 needs image row 5 before graphics are read.
        {"5 rows, the converter", Program::converter, {}, 5, "avhrr_ch4"},
        // Data rows need image rows up to 7 only; graphics row 8 fails.
        {"8 rows, the converter", Program::converter, {}, 8, "graphics"},
        // Without planes to draw, no graphics row is read.
        {"5 rows, the renderer", Program::renderer, {}, 5, "avhrr_ch4"},
        // Graphics row 5 is read before data row 7.
        {"5 rows, the renderer with a plane", Program::renderer, {"-1", "dyn"}, 5, "graphics"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Sandbox sandbox;
        const std::vector<uint8_t> input = holding(c.image_rows);
        sandbox.prepare(input);
        const Outcome run = run_as_process(c.program, sandbox, c.options);
        EXPECT_EQ(run.error, std::string(program_name(c.program)) + ": " + c.context +
                                 ": error reading data\n");
        EXPECT_EQ(run.status, 32);
        expect_sound(c.program, sandbox, input, run);
    }
}

}  // namespace
