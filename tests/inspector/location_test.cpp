// mvinfo -g: the location of a dataset and the check of its grid plane,
// on every sample and on grids drawn under other readings of the header.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "dataset_writer.h"
#include "location.h"
#include "marivue.h"
#include "sample_paths.h"
#include "test_support.h"

namespace {

// Runs the built mvinfo as a separate program and compares its printed text, piece by piece, with
// what the header of a dataset implies. Bundled samples give the agreeing case. Fixtures drawn by
// drawn_grid give a grid placed under a known reading of the header, so the verdict can be
// predicted to a hundredth of a pixel, and other fixtures carry headers that allow no location.
// count_of and line_offsets pick counts and numbers out of the listing. The last test skips the
// program and calls find_drawn_lines directly on made-up coverage counts.
const std::string mvinfo = built_program("inspector/mvinfo");

// How many times a text holds a piece.
std::size_t count_of(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    // Moving on by one character rather than by the piece's length means overlapping occurrences
    // are counted too.
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++count;
    return count;
}

// The signed pixel offsets of the listed lines ("..., nearest 40, -0.23 pixel").
std::vector<double> line_offsets(const std::string& text) {
    std::vector<double> offsets;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // The offset follows the last comma: in "..., nearest 40, -0.23 pixel" parsing starts two
        // characters after it and stops at the space, giving -0.23.
        const std::size_t last = line.rfind(", ");
        // Verdict lines also mention pixels, so a line must both hold ", nearest " and end in "
        // pixel". The length test comes before the subtraction, because size() - 6 is unsigned and
        // would wrap on a short line.
        if (line.find(", nearest ") == std::string::npos || last == std::string::npos ||
            line.size() < 6 || line.compare(line.size() - 6, 6, " pixel") != 0)
            continue;
        offsets.push_back(std::strtod(line.c_str() + last + 2, nullptr));
    }
    return offsets;
}

// The bundled samples, which the samples' own test shows to be the
// generator's output; the other samples have no graphics.
TEST(GridCheck, AgreesOnTheSamples) {
    const struct {
        const char* name;
        const char* pixel;
        // clang-format off
    } samples[] = {
        {"gulf_stream_ir.mvd", "pixel at the centre: 4.30 km east-west, 4.30 km north-south (header resolution 4.31 km)"},
        {"gulf_stream_vis.mvd", "pixel at the centre: 5.37 km east-west, 5.37 km north-south (header resolution 5.39 km)"},
    };
    // clang-format on
    for (const auto& sample : samples) {
        SCOPED_TRACE(sample.name);
        const ProgramRun run = run_program(mvinfo, {"-g", example_path(sample.name)});
        ASSERT_EQ(run.status, 0) << run.err;
        // The extent is the header's, exactly; the sizes agree with its resolution.
        EXPECT_NE(run.out.find("// location: mercator (EPSG:3857)"), std::string::npos);
        EXPECT_NE(run.out.find("north-west corner: latitude 45.000000, longitude -80.000000"),
                  std::string::npos);
        EXPECT_NE(run.out.find("south-east corner: latitude 33.421875, longitude -60.000000"),
                  std::string::npos);
        // The centre is halfway in the projected plane, not in degrees: the mean of 45 and
        // 33.421875 is 39.21, while the midpoint in Mercator northing lies at 39.45.
        EXPECT_NE(run.out.find("centre: latitude 39.450984, longitude -70.000000"),
                  std::string::npos);
        EXPECT_NE(run.out.find(sample.pixel), std::string::npos);
        EXPECT_EQ(count_of(run.out, "grid check of graphics plane 2: lines every 5 degrees"), 1u);
        // The shorter text also matches the line counted just above, so a total of one shows that
        // no other plane was checked.
        EXPECT_EQ(count_of(run.out, "grid check of graphics plane"), 1u);  // not the land
        EXPECT_EQ(count_of(run.out, "verdict: agrees with the convention"), 1u);
        // 35 and 40 N, 75, 70 and 65 W, each within half a pixel.
        const std::vector<double> offsets = line_offsets(run.out);
        // The extent's own edges, 45 N, 80 W and 60 W, are multiples of 5 as well but are not
        // among the lines listed.
        EXPECT_EQ(offsets.size(), 5u);
        for (double offset : offsets) EXPECT_LE(std::fabs(offset), 0.5);
        for (const char* line :
             {"nearest 35,", "nearest 40,", "nearest -75,", "nearest -70,", "nearest -65,"})
            EXPECT_NE(run.out.find(line), std::string::npos) << line;
    }
}

// Without -g the listing is as before; with it the comments keep it CDL.
TEST(GridCheck, LocationIsACommentOfTheListing) {
    ScratchDir dir;
    const std::string sample = example_path("gulf_stream_ir.mvd");
    const ProgramRun plain = run_program(mvinfo, {sample});
    const ProgramRun located = run_program(mvinfo, {"-g", sample});
    ASSERT_EQ(plain.status, 0);
    ASSERT_EQ(located.status, 0);
    // With no "//" in the plain listing, dropping the lines that start with it below can remove
    // only what -g added.
    EXPECT_EQ(plain.out.find("//"), std::string::npos);
    std::string uncommented;
    for (std::size_t at = 0; at < located.out.size();) {
        // One past the newline, so a kept line brings its line end along and the result can be
        // compared byte for byte. The walk relies on the last line ending in a newline too.
        const std::size_t end = located.out.find('\n', at) + 1;
        if (located.out.compare(at, 2, "//") != 0) uncommented += located.out.substr(at, end - at);
        at = end;
    }
    EXPECT_EQ(uncommented, plain.out);
    ASSERT_TRUE(write_file(dir.file("gulf_stream_ir.cdl"),
                           std::vector<uint8_t>(located.out.begin(), located.out.end())));
    // ncdump prints the file's base name as the dataset name, so the file made here has to be
    // called gulf_stream_ir for its header to equal the plain listing. The && chain lets a failure
    // of ncgen reach the status.
    const ProgramRun generated = run_program(
        "/bin/sh",
        {"-c",
         "cd " + dir.path() +
             " && ncgen -o gulf_stream_ir.nc gulf_stream_ir.cdl && ncdump -h gulf_stream_ir.nc"});
    ASSERT_EQ(generated.status, 0) << generated.err;
    EXPECT_EQ(generated.out, plain.out);

    EXPECT_EQ(run_program(mvinfo, {"-x", sample}).err, "usage: mvinfo [-g] input\n");
    // The option counts only ahead of the input; after it, the same two arguments are an error.
    EXPECT_EQ(run_program(mvinfo, {sample, "-g"}).status, 255);
}

// A linear image of 20 rows of half a degree and 80 columns of a quarter,
// with the 5-degree lines drawn in plane 2 where a producer would put them
// under each reading of the header. The extent is chosen so that each
// wrong reading puts some line more than half a pixel from where the
// convention has it.
constexpr int fixture_rows = 20, fixture_columns = 80;
// Each edge is a whole number of 128ths of a degree, the header's unit, so the casts in drawn_grid
// lose nothing: 40.3125 * 128 = 5160.
constexpr double north = 40.3125, south = 30.3125, west = -80.3125, east = -60.3125;

// The convention takes the header's values as the outer edges of the image, with row 0 north and
// column 0 west. Each other value changes one thing: centres puts the values at the middle of the
// corner pixels, south_up flips the rows, east_to_west flips the columns.
enum class Drawing { convention, centres, south_up, east_to_west };

DatasetDescription drawn_grid(Drawing drawing) {
    DatasetDescription ds = make_dataset(1, fixture_rows, fixture_columns);
    set_attribute_text(ds, "projection_type", "linear");
    set_attribute(ds, "start_latitude", static_cast<int16_t>(south * 128));
    set_attribute(ds, "end_latitude", static_cast<int16_t>(north * 128));
    set_attribute(ds, "start_longitude", static_cast<int16_t>(west * 128));
    set_attribute(ds, "end_longitude", static_cast<int16_t>(east * 128));
    const int R = fixture_rows, C = fixture_columns;
    std::vector<int> rows, columns;
    for (double latitude : {35.0, 40.0}) {
        const double t = (north - latitude) / (north - south);  // from the northern edge
        // Pixel r covers r to r + 1 from the edge, so its centre is at r + 0.5 and an edge-based
        // position loses 0.5. For 40 N, t = 0.03125: the convention gives 0.125 and row 0, centres
        // gives 0.59 and row 1, south_up gives 18.875 and row 19.
        const double row = drawing == Drawing::centres    ? t * (R - 1)
                           : drawing == Drawing::south_up ? (1 - t) * R - 0.5
                                                          : t * R - 0.5;
        rows.push_back(static_cast<int>(std::lround(row)));
    }
    for (double longitude : {-80.0, -75.0, -70.0, -65.0}) {
        const double t = (longitude - west) / (east - west);  // from the western edge
        // For 80 W, t = 0.015625: the convention gives 0.75 and column 1, east_to_west gives 78.25
        // and column 78.
        const double column = drawing == Drawing::centres        ? t * (C - 1)
                              : drawing == Drawing::east_to_west ? (1 - t) * C - 0.5
                                                                 : t * C - 0.5;
        columns.push_back(static_cast<int>(std::lround(column)));
    }
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c) {
            bool line = false;
            for (int row : rows) line = line || row == r;
            for (int column : columns) line = line || column == c;
            set_pixel(ds, r, c, 1000, line ? 2 : 0);
        }
    return ds;
}

TEST(GridCheck, NamesTheReadingThatAGridWasDrawnUnder) {
    // The figures follow from rounding to whole pixels. Under centres, 40 N is drawn in row 1
    // where the convention has 0.125, hence 0.88; read as centres, the worst line is 65 W, at
    // 60.48 but drawn in column 60, hence 0.48. Under east_to_west, column 78 lies nearest to the
    // convention's 60 W at 80.75, hence 2.75.
    const struct {
        Drawing drawing;
        const char* verdict;
        // clang-format off
    } cases[] = {
        {Drawing::convention, "verdict: agrees with the convention: every line within 0.25 pixel of a multiple of 5 degrees\n"},
        {Drawing::centres, "verdict: DISAGREES with the convention: lines up to 0.88 pixels from a multiple of 5 "
                           "degrees; they fit within 0.48 pixel if the header's latitudes and longitudes were the "
                           "centres of the corner pixels\n"},
        {Drawing::south_up, "verdict: DISAGREES with the convention: lines up to 1.12 pixels from a multiple of 5 "
                            "degrees; they fit within 0.25 pixel if row 0 were at the southern edge\n"},
        {Drawing::east_to_west, "verdict: DISAGREES with the convention: lines up to 2.75 pixels from a multiple "
                                "of 5 degrees; they fit within 0.25 pixel if column 0 were at the eastern edge\n"},
    };
    // clang-format on
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verdict);
        ASSERT_TRUE(write_file(dir.file("grid.mvd"), encode_plain(drawn_grid(c.drawing))));
        const ProgramRun run = run_program(mvinfo, {"-g", dir.file("grid.mvd")});
        // A disagreement is a finding, not a failure: the exit status stays 0.
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("// location: linear (EPSG:4326)"), std::string::npos);
        EXPECT_NE(run.out.find("grid check of graphics plane 2: lines every 5 degrees"),
                  std::string::npos);
        EXPECT_NE(run.out.find(c.verdict), std::string::npos) << run.out;
        // Two latitudes and four longitudes are found under every drawing, so a wrong reading
        // moves lines but loses none.
        EXPECT_EQ(line_offsets(run.out).size(), 6u);
    }
}

TEST(GridCheck, DatasetsWithoutGeolocationSayWhy) {
    ScratchDir dir;
    // Equal latitudes leave no height, and a Mercator pole lies at infinity. For the wrap, -254 +
    // 360 = 106 is still west of 192, and -180 + 360 = 180 falls on the start itself.
    const struct {
        const char* projection;
        int16_t end_latitude, start_longitude, end_longitude;  // degrees
        const char* expected;
    } cases[] = {
        {"polar", 45, -80, -60,
         "// location: none (projection polar): no geolocation for this projection\n"
         "//\tthe polar header words fix no polar stereographic grid"},
        {"unmapped", 45, -80, -60,
         "// location: none (projection unmapped): no geolocation for this projection\n"},
        {"mercator", 30, -80, -60,
         "// location: none (projection mercator): header extent cannot be geolocated\n"
         "//\tthe header's extent: latitudes 30 to 30, longitudes -80 to -60 (degrees), 4 rows, 70 "
         "columns\n"},
        {"mercator", 90, -80, -60,
         "// location: none (projection mercator): header extent cannot be geolocated\n"},
        // Ends west of the start, or on it, even after the 360-degree wrap.
        {"linear", 45, 192, -254,
         "// location: none (projection linear): header extent cannot be geolocated\n"
         "//\tthe header's extent: latitudes 30 to 45, longitudes 192 to -254 (degrees), 4 rows, "
         "70 columns\n"},
        {"mercator", 45, 180, -180,
         "// location: none (projection mercator): header extent cannot be geolocated\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        DatasetDescription ds = make_dataset(1, 4, 70);  // 30 N to end_latitude
        set_attribute_text(ds, "projection_type", c.projection);
        // Whole degrees times 128 must fit 16 bits, which limits the table to -256 to 255: -254
        // gives -32512.
        set_attribute(ds, "end_latitude", static_cast<int16_t>(c.end_latitude * 128));
        set_attribute(ds, "start_longitude", static_cast<int16_t>(c.start_longitude * 128));
        set_attribute(ds, "end_longitude", static_cast<int16_t>(c.end_longitude * 128));
        ASSERT_TRUE(write_file(dir.file("scene.mvd"), encode_plain(ds)));
        const ProgramRun run = run_program(mvinfo, {"-g", dir.file("scene.mvd")});
        EXPECT_EQ(run.status, 0);
        EXPECT_NE(run.out.find(c.expected), std::string::npos) << run.out;
        // Without a location nothing derived from one may be printed: no grid check, no pixel size
        // and no number that came out as nan.
        EXPECT_EQ(run.out.find("grid check"), std::string::npos);
        EXPECT_EQ(run.out.find("nan"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("pixel at the centre"), std::string::npos) << run.out;
    }
}

// Which rows of a plane count as drawn lines: counts out of 100 pixels.
TEST(GridCheck, FindsThinLinesOnly) {
    // The cases pin both sides of each limit. A row is drawn at 80 but not at 74, a line may be
    // three rows thick but not four, and a row beside it may be covered up to 50 but not 51. A
    // line at the edge of the plane needs a clear neighbour only on its inner side.
    const struct {
        const char* name;
        std::vector<int> counts;
        std::vector<std::pair<int, int>> lines;
    } cases[] = {
        {"one line", {3, 3, 100, 3, 3}, {{2, 2}}},
        {"at both edges", {100, 2, 2, 2, 80}, {{0, 0}, {4, 4}}},
        {"two rows thick", {0, 90, 100, 0, 0}, {{1, 2}}},
        {"three rows thick", {0, 90, 100, 95, 0}, {{1, 3}}},
        {"four rows: a band", {0, 90, 100, 95, 99, 0}, {}},
        {"a band fading out", {100, 100, 100, 80, 60, 40}, {}},
        {"beside rows half covered", {50, 100, 50}, {{1, 1}}},
        {"beside rows more than half", {51, 100, 0}, {}},
        {"dashed below three quarters", {0, 74, 0}, {}},
        {"empty", {0, 0, 0}, {}},
    };
    for (const auto& c : cases) {
        const std::vector<DrawnLine> found = find_drawn_lines(c.counts, 100);
        std::vector<std::pair<int, int>> got;
        // Both ends are inclusive, so a line one row thick has first equal to last.
        for (const DrawnLine& line : found) got.emplace_back(line.first, line.last);
        EXPECT_EQ(got, c.lines) << c.name;
    }
}

}  // namespace
