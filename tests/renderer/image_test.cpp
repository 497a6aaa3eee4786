// Rendered images, decoded with gd's own GIF reader: size, palette,
// frames, data pixels, graphics planes, colour bar, ticks and labels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gdfontg.h>

#include "render_fixture.h"
#include "renderer.h"

namespace {

// Slots 0 and 1 are the first two allocated. With -i their colours swap, slot 0 turning white and
// slot 1 black, but the slot numbers stay, so pixel checks against these two constants hold with
// or without that option.
constexpr int background = 0;
constexpr int foreground = 1;

// Palette index of data colour i, the bad colour and plane p with n data colours.
int data_index(int i) { return 2 + i; }
// Data colours fill slots 2 to n + 1. With 245 colours they end at 246 and the bad colour takes
// 247. A check on a rendering made with -c has to pass its own n, because this slot moves with it.
int bad_index(int n = 245) { return n + 2; }
// Planes count from 1, directly after the bad colour: with n = 245, plane 1 is 248 and plane 4 is
// 251. Passing p = 0 would give the bad colour's slot.
int plane_index(int p, int n = 245) { return n + 2 + p; }

// Height is rows + 22. Width is columns + 89 plus 9 pixels for each character of the longest tick
// label: four characters give 512 + 89 + 36 = 637, three give + 116, and "20.000" with its six
// gives + 143. The cloud case needs five because its last tick reads 256.0, one step past the
// maximum of 255.
TEST(Image, SizeFollowsDimensionsAndLongestLabel) {
    struct Case {
        const char* name;
        int data_id, rows, columns;
        std::vector<std::string> options;
        int width, height;
    };
    const Case cases[] = {
        {"512 x 512 infrared", 1, 512, 512, {}, 637, 534},
        {"infrared labels of four characters", 1, 3, wide, {}, wide + 125, 25},
        {"label -10.0 widens by one character", 1, 3, wide, {"-l", "-10"}, wide + 134, 25},
        {"cloud labels up to 256.0", 3, 3, 2 * wide, {}, 2 * wide + 134, 25},
        {"angle with -d 0", 2, 3, wide, {"-d", "0"}, wide + 116, 25},
        {"visible with -d 3", 0, 1, wide, {"-d", "3"}, wide + 143, 23},
        {"no rows: frames and legend only", 0, 0, 4, {}, 129, 22},
        {"no columns: frames and legend only", 1, 3, 0, {}, 125, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const Rendering r = render(dir, make_dataset(c.data_id, c.rows, c.columns), c.options);
        EXPECT_EQ(r.run.status, 0) << r.run.err;
        // The size checks read the decoded image, so a run that produced none has to stop here.
        // The status check before it is not fatal, which leaves the program's error text in the
        // report.
        ASSERT_TRUE(r.image);
        EXPECT_EQ(r.width(), c.width);
        EXPECT_EQ(r.height(), c.height);
    }
}

// Slots run background, foreground, data colours, bad colour, planes 1 to 4, so every slot after
// the data colours shifts with -c. With -c 2 the data colours are 2 and 3, the bad colour is 4 and
// plane 2 is 6. With the default 245, plane 2 is 249, which stays black when no option colours it.
// The black-white map with three colours puts 128 in the middle, and a single colour takes the
// map's first entry.
TEST(Image, PaletteInAllocationOrder) {
    struct Entry {
        int index, r, g, b;
    };
    struct Case {
        std::vector<std::string> options;
        std::vector<Entry> entries;
    };
    // clang-format off
    const Case cases[] = {
        {{"-b", "10,20,30", "-1", "1,2,3", "-4", "4,5,6"},
         {{0, 0, 0, 0}, {1, 255, 255, 255}, {2, 128, 0, 127}, {124, 130, 255, 128},
          {246, 128, 0, 0}, {247, 10, 20, 30}, {248, 1, 2, 3}, {249, 0, 0, 0}, {251, 4, 5, 6},
          {255, 0, 0, 0}}},
        {{"-i"}, {{0, 255, 255, 255}, {1, 0, 0, 0}, {2, 128, 0, 127}, {246, 128, 0, 0}}},
        {{"-c", "2", "-m", "black-white", "-b", "7,7,7", "-2", "9,9,9"},
         {{2, 0, 0, 0}, {3, 255, 255, 255}, {4, 7, 7, 7}, {6, 9, 9, 9}}},
        {{"-c", "3", "-m", "black-white"}, {{2, 0, 0, 0}, {3, 128, 128, 128}, {4, 255, 255, 255}}},
        {{"-c", "1", "-m", "prism", "-b", "9,9,9"}, {{2, 0, 0, 0}, {3, 9, 9, 9}}},
        {{"-m", "belvane"}, {{2, 0, 0, 0}, {2 + 122, 255, 255, 255}, {246, 0, 0, 0}}},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Cases are told apart by their first option, so each one needs at least one: front() on
        // an empty list is undefined.
        SCOPED_TRACE(c.options.front());
        ScratchDir dir;
        const Rendering r = render(dir, make_dataset(1, 2, wide), c.options);
        ASSERT_EQ(r.run.status, 0) << r.run.err;
        ASSERT_TRUE(r.image);
        for (const Entry& e : c.entries) {
            // The three components are compared as one vector, so a failure prints the whole
            // colour instead of a single channel.
            EXPECT_EQ(std::vector<int>({gdImageRed(r.image.get(), e.index),
                                        gdImageGreen(r.image.get(), e.index),
                                        gdImageBlue(r.image.get(), e.index)}),
                      std::vector<int>({e.r, e.g, e.b}))
                << "index " << e.index;
        }
    }
}

// Measured from the left edge, the data frame runs from x = 5 to columns + 16 and the bar's frame
// from columns + 22 to columns + 53, both between y = 5 and rows + 16. Five blank pixels separate
// each frame line from what it encloses, which is why data starts at 11.
TEST(Image, FramesAroundDataAndBar) {
    const int rows = 4, columns = wide;
    ScratchDir dir;
    // Raw value 0 everywhere draws as the bad colour, which is neither background nor foreground,
    // so the edges of the data area can be located exactly.
    const Rendering r = render(dir, filled_dataset(1, rows, columns, 0), {});
    ASSERT_TRUE(r.image) << r.run.err;
    struct Box {
        // Corners are inclusive: the frame line itself lies on these coordinates.
        int x1, y1, x2, y2;
    };
    for (const Box& b :
         {Box{5, 5, columns + 16, rows + 16}, Box{columns + 22, 5, columns + 53, rows + 16}}) {
        for (int x = b.x1; x <= b.x2; ++x) {
            EXPECT_EQ(r.at(x, b.y1), foreground) << x;
            EXPECT_EQ(r.at(x, b.y2), foreground) << x;
            // Frame lines are one pixel thick, so the rows just above and just below have to be
            // background already.
            EXPECT_EQ(r.at(x, b.y1 - 1), background) << x;
            EXPECT_EQ(r.at(x, b.y2 + 1), background) << x;
        }
        for (int y = b.y1; y <= b.y2; ++y) {
            EXPECT_EQ(r.at(b.x1, y), foreground) << y;
            EXPECT_EQ(r.at(b.x2, y), foreground) << y;
            // Only the left side is checked for background. To the right of the bar's frame, at
            // columns + 54, the tick marks begin without a gap, so the same check there would fail
            // on tick rows.
            EXPECT_EQ(r.at(b.x1 - 1, y), background) << y;
        }
    }
    EXPECT_EQ(r.at(6, 6), background);
    EXPECT_EQ(r.at(columns + 23, 6), background);
    // Data fill x = 11 .. columns + 10, y = 11 .. rows + 10; around it, background.
    EXPECT_EQ(r.at(11, 11), bad_index());
    // Together with the pixel at 11, 11 this pins both extreme corners of the data, and the three
    // checks that follow step one pixel outside it.
    EXPECT_EQ(r.at(columns + 10, rows + 10), bad_index());
    EXPECT_EQ(r.at(10, 11), background);
    EXPECT_EQ(r.at(columns + 11, rows + 10), background);
    EXPECT_EQ(r.at(11, rows + 11), background);
}

// A value maps to the nearest of n slots spread over minimum to maximum. For 245 colours over 0 to
// 20 a step is 20 / 244, about 0.082, so -0.04 is less than half a step below and still rounds to
// slot 0, while -0.05 rounds to -1 and counts as bad. Above the maximum the slot is held at n - 1,
// even for 1e30. The value -999.0 is bad even when the range includes it, but -999.5 is ordinary
// data.
TEST(Image, ValuesToDataColours) {
    struct Case {
        float v, minimum, maximum;
        int n;
        // The value is in Celsius and gets converted before mapping, while the limits are already
        // in Fahrenheit: 30 becomes 86 and takes the top slot, 0 becomes 32 and falls below 39.2.
        bool fahrenheit;
        // Slot counted from 0 among the data colours, or -1 where the pixel takes the bad colour.
        int slot;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // clang-format off
    const Case cases[] = {
        {0, 0, 20, 245, false, 0},          {20, 0, 20, 245, false, 244},
        {25, 0, 20, 245, false, 244},       {10, 0, 20, 245, false, 122},
        {-0.04f, 0, 20, 245, false, 0},     {-0.05f, 0, 20, 245, false, -1},
        {-999.0f, 0, 20, 245, false, -1},   {-999.0f, -1000, 0, 245, false, -1},
        {-999.5f, 0, 20, 245, false, -1},   {-999.5f, -1000, 0, 245, false, 0},
        {0, 39.2f, 86, 245, true, -1},      {30, 39.2f, 86, 245, true, 244},
        {4, 4, 30, 1, false, 0},            {1e30f, 0, 1, 245, false, 244},
        {nan, 0, 20, 245, false, -1},
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(
            data_colour_slot(c.v, value_mapping(c.n, c.minimum, c.maximum), c.n, c.fahrenheit),
            c.slot)
            << c.v << " in " << c.minimum << ".." << c.maximum;
}

// Repeats the mapping from file to pixel, so reading, calibration and palette offset are covered
// together with the arithmetic.
TEST(Image, DataPixelsThroughTheLibrary) {
    // Cloud bytes read as exact values; infrared raw 0 is the bad value,
    // 984 is 0 C and 1584 a little over 30 C.
    ScratchDir dir;
    DatasetDescription cloud = make_dataset(3, 1, 2 * wide);
    const uint8_t bytes[] = {0, 1, 10, 20, 25, 255};
    std::copy(std::begin(bytes), std::end(bytes), cloud.bytes.begin());
    // Limits of 0 and 20 give 12.2 slots per unit: byte 1 lands on 12, 10 on 122 and 20 on 244.
    // Bytes 25 and 255 lie above the maximum and keep the top colour.
    const Rendering c = render(dir, cloud, {"-l", "0", "-h", "20"});
    ASSERT_TRUE(c.image) << c.run.err;
    const int expected[] = {0, 12, 122, 244, 244, 244};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(c.at(11 + i, 11), data_index(expected[i])) << i;

    DatasetDescription ir = make_dataset(1, 1, wide);
    set_pixel(ir, 0, 0, 0, 0);
    set_pixel(ir, 0, 1, 984, 0);
    // The default maximum is 30 C, so this pixel is slightly over it and has to be held at colour
    // 244 instead of running on into the bad colour's slot.
    set_pixel(ir, 0, 2, 1584, 0);
    const Rendering celsius = render(dir, ir, {});
    ASSERT_TRUE(celsius.image) << celsius.run.err;
    EXPECT_EQ(celsius.at(11, 11), bad_index());
    EXPECT_EQ(celsius.at(12, 11), bad_index());  // 0 C is below 4 C
    EXPECT_EQ(celsius.at(13, 11), data_index(244));
    // The same file drawn with -f must give the same pixels, because values and default limits are
    // both converted.
    const Rendering fahrenheit = render(dir, ir, {"-f"});
    ASSERT_TRUE(fahrenheit.image) << fahrenheit.run.err;
    EXPECT_EQ(fahrenheit.at(12, 11), bad_index());  // 32 F below 39.2 F
    EXPECT_EQ(fahrenheit.at(13, 11), data_index(244));
}

// Planes cover each other in the order 4, 1, 3, 2, the last one showing. A dynamic plane picks
// black or white against the colour it would cover: light gives black, dark gives white, and the
// switch lies between grey 126 and grey 128. That colour may belong to a lower plane: over white
// data, plane 4 in grey 50 makes a dynamic plane 1 white, where the data alone would have made it
// black.
TEST(Image, GraphicsPlanes) {
    // One row of visible pixels: raw 1 is 0 % (black), 2047 is 99.95 %
    // (white), 0 is bad data.
    struct Pixel {
        // Here a is the raw value and g holds the plane bits, with bit p - 1 for plane p: 9 sets
        // planes 1 and 4, 12 sets planes 3 and 4, 15 sets all four.
        int a, g, index;
    };
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::vector<Pixel> pixels;
    };
    // Four different colours, so that each plane counts as named and can appear.
    const std::vector<std::string> all_coloured = {"-1", "10,0,0", "-2", "20,0,0",
                                                   "-3", "30,0,0", "-4", "40,0,0"};
    // clang-format off
    const Case cases[] = {
        {"where planes meet, 2 then 3 then 1 then 4 shows",
         all_coloured,
         {{1, 0, data_index(0)}, {1, 3, plane_index(2)}, {1, 9, plane_index(1)},
          {1, 5, plane_index(3)}, {1, 6, plane_index(2)}, {1, 12, plane_index(3)},
          {1, 15, plane_index(2)}, {1, 8, plane_index(4)}}},
        {"a plane no option names is ignored",
         {"-1", "10,0,0"},
         {{1, 2, data_index(0)}, {1, 3, plane_index(1)}, {2047, 14, data_index(244)}}},
        {"dynamic over white, black and bad",
         {"-3", "dyn"},
         {{2047, 4, background}, {1, 4, foreground}, {2047, 0, data_index(244)},
          {0, 4, foreground}}},
        {"dynamic with -i keeps black and white", {"-3", "dyn", "-i"},
         {{2047, 4, foreground}, {1, 4, background}}},
        {"dynamic over grey 128", {"-3", "dyn", "-b", "128,128,128"}, {{0, 4, background}}},
        {"dynamic over grey 126", {"-3", "dyn", "-b", "126,126,126"}, {{0, 4, foreground}}},
        {"dynamic judges the plane below it",
         {"-4", "200,200,200", "-1", "dyn"},
         {{1, 9, background}, {2047, 8, plane_index(4)}}},
        {"dynamic judges a dark plane below it", {"-4", "50,50,50", "-1", "dyn"}, {{2047, 9, foreground}}},
        {"a plane in both masks takes its colour", {"-1", "dyn", "-1", "255,0,0"}, {{1, 1, plane_index(1)}}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        // The number of listed pixels, not the image width. The dataset stays wide columns across,
        // and the longest list, eight pixels, has to fit in that.
        const int columns = static_cast<int>(c.pixels.size());
        DatasetDescription ds = make_dataset(0, 1, wide);
        for (int i = 0; i < columns; ++i)
            set_pixel(ds, 0, i, c.pixels[static_cast<std::size_t>(i)].a,
                      c.pixels[static_cast<std::size_t>(i)].g);
        const Rendering r = render(dir, ds, c.options);
        ASSERT_TRUE(r.image) << r.run.err;
        for (int i = 0; i < columns; ++i)
            EXPECT_EQ(r.at(11 + i, 11), c.pixels[static_cast<std::size_t>(i)].index)
                << "pixel " << i;
    }
}

// Line j from the bottom shows data colour j * (n - 1) / (rows - 1), rounded to the nearest. Three
// rows and 245 colours give 0, 122 and 244. With a single row there is no span to divide by, and
// the bar shows colour 0.
TEST(Image, ColourBarRunsBottomToTop) {
    struct Case {
        int rows;
        std::vector<std::string> options;
        std::vector<int> colours;  // data colours, bottom line first
    };
    const Case cases[] = {
        {1, {}, {0}},
        {2, {}, {0, 244}},
        {3, {}, {0, 122, 244}},
        {5, {"-c", "2"}, {0, 0, 1, 1, 1}},  // j = 2 gives 0.5, rounded up
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows);
        ScratchDir dir;
        const int columns = wide;
        const Rendering r = render(dir, make_dataset(1, c.rows, columns), c.options);
        ASSERT_TRUE(r.image) << r.run.err;
        for (std::size_t j = 0; j < c.colours.size(); ++j) {
            // The bottom data row is y = rows + 10, and j counts upwards from it, so the bar lines
            // up with the data rows beside it.
            const int y = c.rows + 10 - static_cast<int>(j);
            // The bar is 20 pixels wide. The first wrong pixel ends the test, which avoids a
            // report for every pixel of a misplaced line.
            for (int x = columns + 28; x <= columns + 47; ++x)
                ASSERT_EQ(r.at(x, y), data_index(c.colours[j])) << "line " << j << " x " << x;
            EXPECT_EQ(r.at(columns + 27, y), background);
            EXPECT_EQ(r.at(columns + 48, y), background);
        }
        // One row above and one row below the bar: it must cover exactly as many lines as there
        // are data rows.
        EXPECT_EQ(r.at(columns + 30, 10), background);
        EXPECT_EQ(r.at(columns + 30, c.rows + 11), background);
    }
}

// Draws into a blank image of the rendering's size what the legend should
// hold, for comparing a region pixel by pixel.
struct Expected {
    Gif image;
    // Allocation order matters: black first and white second gives slots 0 and 1, matching
    // background and foreground, because the comparison works on palette indices and not on
    // colours. The first colour allocated also fills the blank image.
    explicit Expected(const Rendering& r) : image(gdImageCreate(r.width(), r.height())) {
        gdImageColorAllocate(image.get(), 0, 0, 0);
        gdImageColorAllocate(image.get(), 255, 255, 255);
    }
    // Text is taken by value because gd wants a pointer to non-const unsigned characters, and the
    // copy provides a buffer of its own. With up set, the text starts at y and runs towards the
    // top of the image.
    void string(int x, int y, std::string text, bool up, gdFontPtr font = gdFontGetGiant()) {
        auto* s = reinterpret_cast<unsigned char*>(text.data());
        if (up)
            gdImageStringUp(image.get(), font, x, y, s, foreground);
        else
            gdImageString(image.get(), font, x, y, s, foreground);
    }
    // Pixels in x1..x2, y1..y2 where r differs, as "x,y" for a readable failure.
    std::vector<std::string> differences(const Rendering& r, int x1, int y1, int x2, int y2) const {
        // An empty result means the region matches. Both sides are palette indices, so the region
        // must hold nothing but background and foreground.
        std::vector<std::string> out;
        for (int y = y1; y <= y2; ++y)
            for (int x = x1; x <= x2; ++x)
                if (r.at(x, y) != gdImageGetPixel(image.get(), x, y))
                    out.push_back(std::to_string(x) + "," + std::to_string(y));
        return out;
    }
};

// Rebuilds each tick and label from the range and interval, then compares the legend in two ways:
// the tick rows as a list, the labels pixel by pixel. Marks cover columns + 54 to columns + 59,
// and label text starts at columns + 64.
TEST(Image, TickMarksAndLabels) {
    struct Case {
        const char* name;
        int data_id;
        std::vector<std::string> options;
        float minimum, maximum, interval;
        const char* format;
        // Ticks expected, which is the range over the interval, rounded, plus one: 26 / 2 gives
        // 14, 255 / 16 = 15.94 gives 17, and 10 / 4 = 2.5 rounds up and gives 4.
        int count;
        int rows;
    };
    const Case cases[] = {
        {"infrared defaults", 1, {}, 4, 30, 2, "%4.1f", 14, 101},
        {"cloud defaults, the last tick above the bar", 3, {}, 0, 255, 16, "%4.1f", 17, 101},
        {"angle defaults", 2, {}, 0, 90, 5, "%4.1f", 19, 101},
        {"angle with -d 0", 2, {"-d", "0"}, 0, 90, 5, "%3.0f", 19, 101},
        {"interval 4 over 0 to 10", 0, {"-h", "10", "-t", "4"}, 0, 10, 4, "%4.1f", 4, 41},
    };
    for (const Case& c : cases) {
        const int rows = c.rows;
        const int columns = c.data_id == 3 ? 2 * wide : wide;
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const Rendering r = render(dir, make_dataset(c.data_id, rows, columns), c.options);
        ASSERT_TRUE(r.image) << r.run.err;
        Expected expected(r);
        std::vector<int> marks;
        // Scanning one column inside the marks over the full height also catches ticks that should
        // not be there.
        for (int y = 0; y < r.height(); ++y)
            if (r.at(columns + 56, y) == foreground) marks.push_back(y);
        std::vector<int> want;
        const float range = c.maximum - c.minimum;
        for (int i = 0; i < c.count; ++i) {
            // The float result has to stay a float, since the row is cut down to an integer
            // afterwards. For 12 over a range of 10 the fraction is slightly more than 1.2, so 51
            // - 40 * fraction falls just under 3 and the row is 2. Computing in double throughout
            // could move the tick by one pixel.
            const float fraction = static_cast<float>(i * static_cast<double>(c.interval)) / range;
            const int y = static_cast<int>((rows + 10) - static_cast<double>(rows - 1) * fraction);
            // Later ticks lie higher up, at smaller y. Inserting at the front gives the
            // top-to-bottom order in which marks was collected.
            want.insert(want.begin(), y);
            char label[32];
            std::snprintf(label, sizeof label, c.format,
                          c.minimum + i * static_cast<double>(c.interval));
            // The giant font is 15 pixels high, so starting 7 above the tick centres the label on
            // it. A label near the top edge may start at a negative y, where gd clips it in both
            // images.
            expected.string(columns + 64, y - 7, label, false);
            for (int x = columns + 54; x <= columns + 59; ++x) EXPECT_EQ(r.at(x, y), foreground);
            EXPECT_EQ(r.at(columns + 60, y), background);
        }
        EXPECT_EQ(marks, want);
        EXPECT_EQ(want.back(), rows + 10);  // the minimum on the bottom data row
        // Labels: everything between the tick marks and the units column.
        EXPECT_EQ(expected.differences(r, columns + 61, 0, r.width() - 22, r.height() - 1),
                  std::vector<std::string>{});
    }
}

// The label reads upwards in the last 21 columns, centred on the image height. Channel 6 shortens
// the infrared wording to "temperature", and channel 105 turns the ancillary unit from degrees to
// hours.
TEST(Image, UnitsLabelUpTheRightEdge) {
    struct Case {
        int data_id;
        int channel;  // 0: the kind's usual one
        std::vector<std::string> options;
        std::string text;
    };
    // clang-format off
    const Case cases[] = {
        {1, 0, {}, "brightness temperature (\xB0" "C)"},
        {1, 6, {"-f"}, "temperature (\xB0" "F)"},
        {0, 0, {}, "albedo (%)"},
        {2, 105, {}, "hours"},
        {2, 0, {}, "degrees"},
        {3, 0, {}, "byte value"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ScratchDir dir;
        // With 260 rows the image is 282 high, enough for the longest text: 27 characters at 9
        // pixels take 243.
        DatasetDescription ds = make_dataset(c.data_id, 260, c.data_id == 3 ? 2 * wide : wide);
        if (c.channel) set_attribute(ds, "channel_number", static_cast<int16_t>(c.channel));
        const Rendering r = render(dir, ds, c.options);
        ASSERT_TRUE(r.image) << r.run.err;
        Expected expected(r);
        // Bytes equal characters here because the degree sign is the single byte B0. A two-byte
        // encoding would shift the centring.
        const int length = static_cast<int>(c.text.size());
        // Half the text length below the middle, since the text runs upwards from its start:
        // "hours" begins at 141 + 22 = 163.
        expected.string(r.width() - 21, r.height() / 2 + length * 9 / 2, c.text, true);
        EXPECT_EQ(expected.differences(r, r.width() - 21, 0, r.width() - 1, r.height() - 1),
                  std::vector<std::string>{});
        // Two blank regions would also compare as equal, so this makes sure that some text was
        // really drawn.
        int drawn = 0;
        for (int y = 0; y < r.height(); ++y)
            for (int x = r.width() - 21; x <= r.width() - 7; ++x) drawn += r.at(x, y) == foreground;
        EXPECT_GT(drawn, 0);
    }
}

}  // namespace
