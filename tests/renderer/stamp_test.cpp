// The satellite time stamp: its text in UTC and local time, and its box.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include <gdfonts.h>

#include "render_fixture.h"
#include "renderer.h"

namespace {

// These are palette indexes, not colours. The comparisons below are made on indexes, so the
// expected picture must allocate its colours in this order.
constexpr int background = 0;
constexpr int foreground = 1;

TEST(Stamp, TimeTextInUtc) {
    // The day counts from 1 within the year, and hour_minute holds both as decimal digits: 1423 is
    // 14:23. Day 312 of 1999 is 8 November, since January to October take 304 days.
    struct Case {
        int year, day, hour_minute, second;
        const char* text;
    };
    // Two-digit years from 70 belong to the 1900s and those below to the 2000s, so 70 gives 1970
    // and 69 gives 2069. Day 60 tests the leap rule: it is 29 February in 2000 but 1 March in
    // 1900, a century year not divisible by 400.
    const Case cases[] = {
        {1999, 312, 1423, 5, "1999/11/08 14:23:05 UTC"},
        {99, 312, 1423, 5, "1999/11/08 14:23:05 UTC"},
        {70, 1, 0, 0, "1970/01/01 00:00:00 UTC"},
        {69, 1, 0, 0, "2069/01/01 00:00:00 UTC"},
        {0, 1, 0, 0, "2000/01/01 00:00:00 UTC"},
        {2000, 60, 1200, 0, "2000/02/29 12:00:00 UTC"},
        {2000, 366, 2359, 59, "2000/12/31 23:59:59 UTC"},
        {2001, 60, 0, 0, "2001/03/01 00:00:00 UTC"},
        // Outside 1970 to 2099 the calendar still holds.
        {2101, 1, 0, 0, "2101/01/01 00:00:00 UTC"},
        {1968, 60, 0, 0, "1968/02/29 00:00:00 UTC"},
        {1900, 60, 0, 0, "1900/03/01 00:00:00 UTC"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(
            stamp_time_text(*orbit_start_seconds(c.year, c.day, c.hour_minute, c.second), true),
            c.text)
            << c.year << " day " << c.day;
    // From 1970 to the start of 1999 there are 29 * 365 + 7 leap days = 10592 days, and day 312
    // adds 311 more, which makes 10903.
    EXPECT_EQ(orbit_start_seconds(1999, 312, 1423, 5), 10903LL * 86400 + 14 * 3600 + 23 * 60 + 5);
    // A time the platform cannot break into calendar fields.
    EXPECT_EQ(stamp_time_text(std::numeric_limits<int64_t>::max(), true), "unknown time");
    EXPECT_EQ(stamp_time_text(std::numeric_limits<int64_t>::max(), false), "unknown time");
}

TEST(Stamp, TimeTextInLocalZone) {
    // One instant serves all the zones below. Each block sets TZ through an object that restores
    // it at the closing brace, so no zone reaches the next block or another test.
    const int64_t seconds = *orbit_start_seconds(1999, 312, 1423, 5);
    {
        // The number in a TZ value counts hours west of Greenwich, so EST5 turns 14:23 into 09:23.
        const EnvironmentSetting zone("TZ", "EST5");
        EXPECT_EQ(stamp_time_text(seconds, false), "1999/11/08 09:23:05 EST");
        // With UTC asked for, the zone in the environment must have no effect.
        EXPECT_EQ(stamp_time_text(seconds, true), "1999/11/08 14:23:05 UTC");
    }
    {
        const EnvironmentSetting zone("TZ", "UTC0");
        EXPECT_EQ(stamp_time_text(seconds, false), "1999/11/08 14:23:05 UTC");
    }
    {
        // A negative number lies east, so ten hours are added and the date moves on to the 9th.
        const EnvironmentSetting zone("TZ", "ABCDE-10");
        EXPECT_EQ(stamp_time_text(seconds, false), "1999/11/09 00:23:05 ABCDE");
    }
}

TEST(Stamp, TextJoinsSatelliteVariableAndTime) {
    // Satellite and variable are put in capitals and underscores become spaces, while the time is
    // joined on unchanged, as the lower-case t below shows.
    EXPECT_EQ(stamp_text("sorvan-14", "avhrr_ch4", "1999/11/08 14:23:05 UTC"),
              "SORVAN-14 AVHRR CH4 1999/11/08 14:23:05 UTC");
    EXPECT_EQ(stamp_text("sorvan-9", "scan_time", "t"), "SORVAN-9 SCAN TIME t");
    EXPECT_EQ(stamp_text("sorvan-9", "mcsst_split", "t"), "SORVAN-9 MCSST SPLIT t");
}

// The box and text as the stamp should draw them, over a background fill.
std::vector<std::string> stamp_differences(const Rendering& r, const std::string& text,
                                           int box_background, int box_foreground) {
    Gif expected(gdImageCreate(r.width(), r.height()));
    // Index 0 becomes black and index 1 white, in step with the background and foreground
    // constants.
    for (int i = 0; i < 2; ++i) gdImageColorAllocate(expected.get(), 255 * i, 255 * i, 255 * i);
    const int length = static_cast<int>(text.size());
    // Each character is 6 pixels wide, and the box allows for two more than the text has. The UTC
    // stamp has 43 characters, so right is 45 * 6 + 11 = 281; the five-letter zone makes 45 and
    // gives 293, still inside an image of 300 columns.
    const int top = r.height() - 25, bottom = r.height() - 12, right = (length + 2) * 6 + 11;
    gdImageFilledRectangle(expected.get(), 11, top, right, bottom, box_background);
    gdImageRectangle(expected.get(), 11, top, right, bottom, box_foreground);
    // gdImageString takes a pointer to non-const bytes, hence the copy.
    std::string s = text;
    gdImageString(expected.get(), gdFontGetSmall(), 17, top,
                  reinterpret_cast<unsigned char*>(s.data()), box_foreground);
    // Collects the position of each differing pixel, so an empty list means a match and a failure
    // shows where the drawing went wrong.
    std::vector<std::string> out;
    for (int y = top; y <= bottom; ++y)
        for (int x = 11; x <= right; ++x)
            if (r.at(x, y) != gdImageGetPixel(expected.get(), x, y))
                out.push_back(std::to_string(x) + "," + std::to_string(y));
    // Just outside the box the data show.
    if (r.at(right + 1, bottom) == box_background || r.at(11, top - 1) == box_background)
        out.push_back("outside");
    return out;
}

TEST(Stamp, BoxInTheLowerLeftCorner) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> env;
        std::string text;
        int box_background, box_foreground;
    };
    // clang-format off
    const Case cases[] = {
        {"UTC", {"-s", "-u"}, {}, "SORVAN-14 AVHRR CH4 1999/11/08 14:23:05 UTC", background,
         foreground},
        {"UTC inverted", {"-s", "-u", "-i"}, {}, "SORVAN-14 AVHRR CH4 1999/11/08 14:23:05 UTC",
         background, foreground},
        {"local zone of five letters", {"-s"}, {"TZ=ABCDE-10"},
         "SORVAN-14 AVHRR CH4 1999/11/09 00:23:05 ABCDE", background, foreground},
    };
    // clang-format on
    const int rows = 20, columns = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        // Raw 2047 is the top data colour, neither background nor foreground.
        const Rendering r = render(dir, filled_dataset(1, rows, columns, 2047), c.options, c.env);
        // Has to stop the test here, because at() reads through the image pointer.
        ASSERT_TRUE(r.image) << r.run.err;
        // With 20 rows the image is 42 high, so the box runs from y = 42 - 25 = 17 to 42 - 12 =
        // 30.
        EXPECT_EQ(r.at(11, rows - 3), c.box_foreground);   // top left corner
        EXPECT_EQ(r.at(11, rows + 10), c.box_foreground);  // on the last data row
        EXPECT_EQ(stamp_differences(r, c.text, c.box_background, c.box_foreground),
                  std::vector<std::string>{});
    }
}

// Words that name no time give no invented date.
TEST(Stamp, WordsThatNameNoTime) {
    struct Case {
        int year, day, hour_minute, second;
    };
    // In turn: day 0 (year 0 alone would mean 2000), a negative year, hour 24, day 366 of a year
    // with 365 days, and second 61.
    const Case cases[] = {{0, 0, 0, 0},
                          {-5, 312, 1423, 5},
                          {1999, 312, 2405, 0},
                          {1999, 366, 0, 0},
                          {1999, 312, 1423, 61}};
    for (const Case& c : cases)
        EXPECT_EQ(orbit_start_seconds(c.year, c.day, c.hour_minute, c.second), std::nullopt)
            << c.year << " day " << c.day << " " << c.hour_minute;
    // The same through the whole program: a bad hour still yields an image and a stamp, with fixed
    // words in place of the time.
    ScratchDir dir;
    DatasetDescription ds = filled_dataset(1, 20, 300, 2047);
    set_attribute(ds, "orbit_start_hour_minute", 2405);
    const Rendering r = render(dir, ds, {"-s", "-u"});
    ASSERT_TRUE(r.image) << r.run.err;
    EXPECT_EQ(stamp_differences(r, "SORVAN-14 AVHRR CH4 unknown time", background, foreground),
              std::vector<std::string>{});
}

TEST(Stamp, UtcWithoutStampDrawsNothing) {
    ScratchDir dir;
    const DatasetDescription ds = filled_dataset(1, 20, 300, 2047);
    const std::vector<uint8_t> plain = render(dir, ds, {}).bytes;
    // Without this check, runs that wrote nothing would compare equal below and the test would
    // pass.
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(render(dir, ds, {"-u"}).bytes, plain);
    // Shows that a stamp does change the bytes, so the equality above means something.
    EXPECT_NE(render(dir, ds, {"-s", "-u"}).bytes, plain);
}

}  // namespace
