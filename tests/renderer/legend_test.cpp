// The tick list, the label format and the units label.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "renderer.h"

namespace {

// The field width is the number of decimals plus 3, leaving room for two digits and the point: 1
// gives 4.1 and the largest count, 28, gives 31.28. Shorter numbers are padded with blanks on the
// left.
TEST(Legend, LabelFormatFollowsDecimals) {
    EXPECT_EQ(label_format(1), "%4.1f");
    EXPECT_EQ(label_format(0), "%3.0f");
    EXPECT_EQ(label_format(max_decimals), "%31.28f");
}

// The count is the range over the interval, rounded to the nearest, plus one. Rounding up puts the
// last tick beyond the maximum: 10 / 4 gives ticks at 0, 4, 8 and 12, the last at fraction 1.2.
// Rounding down stops short of it: 46.8 / 2 = 23.4 ends at 39.2 + 46 = 85.2.
TEST(Legend, TickLists) {
    struct Case {
        const char* name;
        float minimum, maximum, interval;
        int decimals;
        int count;
        std::string first, last;
        // Distance of the last tick from the minimum as a share of the range, so a value over 1
        // lies above the colour bar.
        float last_fraction;
    };
    const Case cases[] = {
        {"infrared defaults", 4, 30, 2, 1, 14, " 4.0", "30.0", 1.0f},
        {"cloud defaults", 0, 255, 16, 1, 17, " 0.0", "256.0", 256.0f / 255.0f},
        {"angle with -d 0", 0, 90, 5, 0, 19, "  0", " 90", 1.0f},
        {"count rounded down", 0, 10, 3, 1, 4, " 0.0", " 9.0", 0.9f},
        {"count rounded up", 0, 10, 4, 1, 4, " 0.0", "12.0", 1.2f},
        {"interval wider than the range", 0, 1, 5, 1, 1, " 0.0", " 0.0", 0.0f},
        {"negative minimum", -10, 30, 2, 1, 21, "-10.0", "30.0", 1.0f},
        {"Fahrenheit defaults", 39.2f, 86, 2, 1, 24, "39.2", "85.2", 46.0f / 46.8f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Tick> ticks;
        ASSERT_EQ(
            make_tics(ticks, c.minimum, c.maximum, c.interval, label_format(c.decimals).c_str()),
            TickResult::made);
        ASSERT_EQ(static_cast<int>(ticks.size()), c.count);
        EXPECT_EQ(std::string(ticks.front().label.data()), c.first);
        // The length includes the padding blanks: " 4.0" counts as four.
        EXPECT_EQ(ticks.front().length, static_cast<int>(c.first.size()));
        EXPECT_EQ(ticks.front().fraction, 0.0f);
        EXPECT_EQ(std::string(ticks.back().label.data()), c.last);
        EXPECT_FLOAT_EQ(ticks.back().fraction, c.last_fraction);
        for (std::size_t i = 1; i < ticks.size(); ++i)
            EXPECT_GT(ticks[i].fraction, ticks[i - 1].fraction);
    }
    // The second call reuses the filled list on purpose. Had the old ticks been kept, "-10.0"
    // would still make the longest label five characters.
    std::vector<Tick> ticks;
    make_tics(ticks, -10, 30, 2, "%4.1f");
    EXPECT_EQ(longest_label(ticks), 5);
    make_tics(ticks, 4, 30, 2, "%4.1f");
    EXPECT_EQ(longest_label(ticks), 4);
}

TEST(Legend, TickListsRefusedBeforeAnythingLargeIsMade) {
    struct Case {
        const char* name;
        float minimum, maximum, interval;
        const char* format;
        TickResult result;
    };
    const Case cases[] = {
        // Only a quotient that rounds to -1 gives no ticks at all.
        {"count of zero", 10, 0, 10, "%4.1f", TickResult::empty},
        {"interval tiny against the range", 0, 255, 1e-6f, "%4.1f", TickResult::too_many},
        {"interval of zero", 0, 1, 0.0f, "%4.1f", TickResult::too_many},
        {"range of no finite size", 0, 1e38f * 10, 2, "%4.1f", TickResult::too_many},
        {"one tick over the cap", 0, 100000, 1, "%4.1f", TickResult::too_many},
        {"labels over 31 characters", 0, 1e32f, 1e31f, "%4.1f", TickResult::label_too_long},
        {"widest format, value of three digits", 0, 100, 50, "%31.28f", TickResult::label_too_long},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with three entries, so the check for an empty list proves that a refusal clears
        // what the caller passed in.
        std::vector<Tick> ticks(3);
        EXPECT_EQ(make_tics(ticks, c.minimum, c.maximum, c.interval, c.format), c.result);
        EXPECT_TRUE(ticks.empty());
    }
    std::vector<Tick> ticks;
    // The accepted side of both limits: 99999 steps make exactly 100000 ticks, and with 28
    // decimals "10" fills all 31 characters. One step more, or a third digit before the point, is
    // refused in the table.
    EXPECT_EQ(make_tics(ticks, 0, 99999, 1, "%4.1f"), TickResult::made);
    EXPECT_EQ(ticks.size(), 100000u);
    EXPECT_EQ(make_tics(ticks, 0, 10, 5, "%31.28f"), TickResult::made);
    EXPECT_EQ(ticks.back().length, 31);
}

// Only the infrared kind heeds the Fahrenheit flag. Its wording depends on the variable name:
// mcsst and mcsst_split drop "brightness", the upper-case SST does not. The literals are split
// after B0 because C and F are hex digits and would be read as part of the escape.
TEST(Legend, UnitsLabels) {
    struct Case {
        DataKind kind;
        const char* variable;
        bool fahrenheit;
        std::string text;
    };
    // clang-format off
    const Case cases[] = {
        {DataKind::infrared, "avhrr_ch4", false, "brightness temperature (\xB0" "C)"},
        {DataKind::infrared, "avhrr_ch4", true, "brightness temperature (\xB0" "F)"},
        {DataKind::infrared, "mcsst_split", false, "temperature (\xB0" "C)"},
        {DataKind::infrared, "mcsst", true, "temperature (\xB0" "F)"},
        {DataKind::infrared, "SST", false, "brightness temperature (\xB0" "C)"},
        {DataKind::visible, "avhrr_ch1", true, "albedo (%)"},
        {DataKind::scan_time, "scan_time", false, "hours"},
        {DataKind::angle, "sat_zenith", false, "degrees"},
        {DataKind::cloud, "cloud", false, "byte value"},
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(units_label(c.kind, c.variable, c.fahrenheit), c.text) << c.variable;
}

}  // namespace
