// The sample datasets: the bundled ones read whole through the library,
// and make_samples writes every kind, the same bytes on every run, the
// bundled files among them.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "dataset_writer.h"
#include "marivue.h"
#include "sample_paths.h"
#include "test_support.h"

namespace {

// Checks sample datasets from two sides: the copies in examples/ and fresh ones written by running
// make_samples into scratch folders. One helper reads a file completely through the library and
// returns counts and extremes, which the first test holds against the ranges a believable scene
// would have. The later tests compare generated files byte for byte between two runs and with the
// bundled copies, check the generator's messages and statuses, and bound the calibrated values of
// three further kinds.
constexpr int plane_land = 1;
// The planes are bits of one graphics byte, so they are tested with & and not with ==. A pixel on
// both land and grid holds 3 and counts for each.
constexpr int plane_graticule = 2;

// The extremes start crossed and cover only good pixels: if every pixel is bad, lowest stays at
// 1e9 above highest at -1e9, and the range checks fail. The land and graticule counts include bad
// pixels.
struct Contents {
    int bad = 0;
    int bad_on_land = 0;
    int land = 0;
    int graticule = 0;
    float lowest = 1e9f;
    float highest = -1e9f;
};

// Opens path, reads every attribute by its kind and the whole image row by
// row, and sums up what it saw.
Contents read_whole_dataset(const std::string& path, const char* compression) {
    Contents seen;
    int id = -1;
    EXPECT_EQ(mv_open(path.c_str(), MV_READ, &id), 0);
    int natts = 0, rows = 0, columns = 0;
    EXPECT_EQ(mv_inq_var(id, 0, nullptr, nullptr, nullptr, nullptr, &natts), 0);
    EXPECT_EQ(natts, MV_NUM_ATTS);
    for (int number = 0; number < natts; ++number) {
        char name[32] = {};
        int16_t kind = -1;
        EXPECT_EQ(mv_inq_attname(id, 0, number, name), 0);
        EXPECT_EQ(mv_inq_att(id, 0, name, &kind, nullptr), 0) << name;
        char text[32] = {};
        int16_t short_value = 0;
        float float_value = 0;
        if (kind == MV_TEXT) {
            EXPECT_EQ(mv_get_att_text(id, 0, name, text), 0) << name;
        } else {
            // The float getter has to serve short attributes as well, so those are read twice,
            // once by each getter.
            EXPECT_EQ(mv_get_att_float(id, 0, name, &float_value), 0) << name;
            if (kind == MV_SHORT) {
                EXPECT_EQ(mv_get_att_short(id, 0, name, &short_value), 0) << name;
            }
        }
        if (std::strcmp(name, "compression_type") == 0) {
            // The text buffer is new and zeroed for each attribute, so an earlier attribute's text
            // cannot pass for this one.
            EXPECT_STREQ(text, compression);
        }
    }
    EXPECT_EQ(mv_inq_dim(id, 0, nullptr, &rows), 0);
    EXPECT_EQ(mv_inq_dim(id, 1, nullptr, &columns), 0);
    std::vector<float> values(static_cast<std::size_t>(columns));
    std::vector<unsigned char> graphics(static_cast<std::size_t>(columns));
    for (uint32_t row = 0; row < static_cast<uint32_t>(rows); ++row) {
        // One full row per call: start is the row and column to begin at, count the extent in each
        // dimension. The same pair serves both variables, since they share their dimensions.
        const uint32_t start[2] = {row, 0}, count[2] = {1, static_cast<uint32_t>(columns)};
        EXPECT_EQ(mv_get_vara_float(id, 0, start, count, values.data()), 0);
        EXPECT_EQ(mv_get_vara_uchar(id, 1, start, count, graphics.data()), 0);
        for (int c = 0; c < columns; ++c) {
            const float v = values[static_cast<std::size_t>(c)];
            const int g = graphics[static_cast<std::size_t>(c)];
            seen.land += (g & plane_land) != 0;
            seen.graticule += (g & plane_graticule) != 0;
            // An exact comparison is right here, because the value is a marker and not the result
            // of a calculation.
            if (v == MV_BAD_VALUE) {
                ++seen.bad;
                seen.bad_on_land += (g & plane_land) != 0;
                // The marker must not enter the extremes; it would replace the real lowest or
                // highest value.
                continue;
            }
            seen.lowest = std::min(seen.lowest, v);
            seen.highest = std::max(seen.highest, v);
        }
    }
    EXPECT_EQ(mv_close(id), 0);
    return seen;
}

TEST(Samples, BundledScenesReadWholeThroughTheLibrary) {
    // Infrared: land (plane 1) is bad data, and so are a few sea pixels;
    // the sea lies between cold cloud tops and the Gulf Stream's core.
    const Contents infrared = read_whole_dataset(example_path("gulf_stream_ir.mvd"), "1b");
    EXPECT_GT(infrared.land, 20000);
    // Together with the two checks that follow, this says that all land is bad and that between 1
    // and 999 sea pixels are bad too. With 25000 land pixels, for example, bad may run from 25001
    // to 25999.
    EXPECT_EQ(infrared.bad_on_land, infrared.land);
    EXPECT_GT(infrared.bad, infrared.land);
    EXPECT_LT(infrared.bad, infrared.land + 1000);
    EXPECT_GT(infrared.graticule, 1000);
    EXPECT_GT(infrared.lowest, -50.0f);
    EXPECT_GT(infrared.highest, 25.0f);
    EXPECT_LT(infrared.highest, 30.0f);

    // Visible: no bad data; the coastline (plane 1) and grid over albedo
    // from dark sea to bright cloud.
    const Contents visible = read_whole_dataset(example_path("gulf_stream_vis.mvd"), "none");
    EXPECT_EQ(visible.bad, 0);
    // The bound is far lower than for the infrared scene because only the outline of the land is
    // drawn in this plane.
    EXPECT_GT(visible.land, 300);
    EXPECT_GT(visible.graticule, 1000);
    EXPECT_GT(visible.lowest, 1.0f);
    EXPECT_LT(visible.lowest, 5.0f);
    EXPECT_GT(visible.highest, 60.0f);
}

// Equal bytes on two runs mean that nothing such as the time of day or the folder's name may enter
// the files.
TEST(Samples, GeneratorWritesEveryKindTheSameOnEveryRun) {
    ScratchDir first, second;
    const std::string make_samples = built_program("samples/make_samples");
    ASSERT_EQ(run_program(make_samples, {first.path()}).status, 0);
    ASSERT_EQ(run_program(make_samples, {second.path()}).status, 0);

    struct Expected {
        const char* name;
        const char* data_id;
        const char* channel;
    };
    const Expected expected[] = {
        {"gulf_stream_cloud.mvd", "cloud", "cloud"},
        {"gulf_stream_ir.mvd", "infrared", "avhrr_ch4"},
        {"gulf_stream_ir_plain.mvd", "infrared", "avhrr_ch4"},
        {"gulf_stream_scantime.mvd", "ancillary", "scan_time"},
        {"gulf_stream_solzen.mvd", "ancillary", "solar_zenith"},
        {"gulf_stream_vis.mvd", "visible", "avhrr_ch1"},
    };
    // Six entries, and each of the six names opened below, leave no room for an extra or a
    // misnamed file. The second folder is then compared by its list of names.
    ASSERT_EQ(first.entries().size(), std::size(expected));
    EXPECT_EQ(second.entries(), first.entries());
    for (const Expected& sample : expected) {
        SCOPED_TRACE(sample.name);
        EXPECT_EQ(read_file(first.file(sample.name)), read_file(second.file(sample.name)));
        int id = -1;
        ASSERT_EQ(mv_open(first.file(sample.name).c_str(), MV_READ, &id), 0);
        char data_id[32] = {}, channel[32] = {};
        EXPECT_EQ(mv_get_att_text(id, 0, "data_id", data_id), 0);
        EXPECT_EQ(mv_get_att_text(id, 0, "channel_number", channel), 0);
        EXPECT_STREQ(data_id, sample.data_id);
        EXPECT_STREQ(channel, sample.channel);
        EXPECT_EQ(mv_close(id), 0);
    }
    // The bundled samples are the generator's own output.
    for (const char* name : {"gulf_stream_ir.mvd", "gulf_stream_vis.mvd"})
        EXPECT_EQ(read_file(example_path(name)), read_file(first.file(name))) << name;
}

// The folder is made when missing; a failure names its reason; --help is
// an answer, not a folder.
TEST(Samples, GeneratorMakesItsFolderAndNamesFailures) {
    const std::string make_samples = built_program("samples/make_samples");
    ScratchDir dir;
    // Neither level of the path exists yet, so the generator has to make parent folders as well.
    const ProgramRun made = run_program(make_samples, {dir.file("new/deeper")});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_TRUE(file_exists(dir.file("new/deeper/gulf_stream_ir.mvd")));

    // Two ways to fail: a regular file stands where a parent folder is needed, which gives
    // ENOTDIR, and a folder stands where an output file belongs, which gives EISDIR. The second
    // passes the folder step and fails only at the write, so its message names the file and not
    // the folder.
    ASSERT_TRUE(write_file(dir.file("plain"), {1, 2, 3}));
    ASSERT_EQ(mkdir(dir.file("taken").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("taken/gulf_stream_ir.mvd").c_str(), 0755), 0);
    const struct {
        std::string directory;
        std::string message;
        // clang-format off
    } failures[] = {
        {dir.file("plain/sub"), "make_samples: " + dir.file("plain/sub") + ": cannot create folder: " +
                                    std::strerror(ENOTDIR) + "\n"},
        {dir.file("taken"), "make_samples: " + dir.file("taken/gulf_stream_ir.mvd") +
                                ": cannot write file: " + std::strerror(EISDIR) + "\n"},
    };
    // clang-format on
    for (const auto& f : failures) {
        const ProgramRun run = run_program(make_samples, {f.directory});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, f.message);
    }

    // Run in a folder of its own, so that a --help taken as a folder shows.
    const ProgramRun help = run_program(
        "/bin/sh", {"-c", "cd \"$1\" && exec \"$0\" --help", make_samples, dir.file("new")});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: make_samples DIRECTORY\n", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
    EXPECT_FALSE(file_exists(dir.file("new/--help")));
    // No argument, an unknown option and one argument too many. The first element spells out its
    // type so that the list's element type can be deduced; the others then convert to it.
    for (const std::vector<std::string>& wrong :
         {std::vector<std::string>{}, {"-x", "d"}, {"a", "b"}}) {
        const ProgramRun run = run_program(make_samples, wrong);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "usage: make_samples DIRECTORY (or --help)\n");
    }
}

TEST(Samples, AncillaryAndCloudSamplesCalibrate) {
    ScratchDir dir;
    ASSERT_EQ(run_program(built_program("samples/make_samples"), {dir.path()}).status, 0);
    struct Range {
        const char* name;
        float lowest;
        float highest;
    };
    // Solar zenith of a November afternoon, scan times of a four-minute
    // pass just before 19:00 UTC, cloud probability in percent.
    const Range ranges[] = {
        {"gulf_stream_solzen.mvd", 50.0f, 80.0f},
        {"gulf_stream_scantime.mvd", 18.9f, 19.05f},
        {"gulf_stream_cloud.mvd", 0.0f, 100.0f},
    };
    for (const Range& range : ranges) {
        SCOPED_TRACE(range.name);
        int id = -1, rows = 0, columns = 0;
        ASSERT_EQ(mv_open(dir.file(range.name).c_str(), MV_READ, &id), 0);
        ASSERT_EQ(mv_inq_dim(id, 0, nullptr, &rows), 0);
        ASSERT_EQ(mv_inq_dim(id, 1, nullptr, &columns), 0);
        // Both factors are widened before they are multiplied, so the product is not formed in
        // int.
        std::vector<float> image(static_cast<std::size_t>(rows) *
                                 static_cast<std::size_t>(columns));
        const uint32_t start[2] = {0, 0},
                       count[2] = {static_cast<uint32_t>(rows), static_cast<uint32_t>(columns)};
        ASSERT_EQ(mv_get_vara_float(id, 0, start, count, image.data()), 0);
        for (const float v : image) {
            // ASSERT ends the test at the first value out of range; EXPECT could report a failure
            // for each pixel of the image.
            ASSERT_GE(v, range.lowest);
            ASSERT_LE(v, range.highest);
        }
        EXPECT_EQ(mv_close(id), 0);
    }
}

}  // namespace
