// The legend right of the data: tick list, tick marks with labels, the
// units label written upwards, and the colour bar.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "renderer.h"
#include "rounding.h"

namespace {

// Truncation toward zero, held to the int range (gd clips what lies outside).
int truncate_to_int(double x) {
    // The negated test also catches NaN, which fails every comparison; converting NaN or an
    // out-of-range double to int is undefined.
    if (!(x > -1e9)) return -1000000000;
    if (x > 1e9) return 1000000000;
    return static_cast<int>(x);
}

// Takes the text by value because gd wants a writable, zero-terminated byte pointer, which a const
// string would not give.
void draw_string(gdImagePtr image, gdFontPtr font, int x, int y, std::string text, int colour,
                 bool upwards) {
    auto* bytes = reinterpret_cast<unsigned char*>(text.data());
    if (upwards)
        gdImageStringUp(image, font, x, y, bytes, colour);
    else
        gdImageString(image, font, x, y, bytes, colour);
}

}  // namespace

// The width leaves room for two digits, the point and the decimals: 1 decimal gives "%4.1f", which
// prints 4 as " 4.0" and 30 as "30.0".
std::string label_format(int decimals) {
    char format[32];
    std::snprintf(format, sizeof format, "%%%d.%df", decimals + 3, decimals);
    return format;
}

TickResult make_tics(std::vector<Tick>& ticks, float minimum, float maximum, float interval,
                     const char* format) {
    ticks.clear();
    const auto q = static_cast<float>((static_cast<double>(maximum) - minimum) / interval);
    // NaN would pass both range tests below, since its comparisons are false, and reach the cast
    // to int.
    if (std::isnan(q)) return TickResult::too_many;
    const double count = round_half_away(q) + 1.0;
    if (count <= 0.0) return TickResult::empty;
    // Tested while count is still a double, so infinity stops here too and the cast and the resize
    // stay bounded.
    if (count > max_tick_count) return TickResult::too_many;
    const float range = maximum - minimum;

    const int n = static_cast<int>(count);
    ticks.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        Tick& tick = ticks[static_cast<std::size_t>(i)];
        // The position is measured from the minimum, the label from zero. Rounding the count can
        // put the last tick just past the maximum: 0 to 255 by 16 gives 15.94, so 17 ticks, the
        // last at 256 with fraction 1.004.
        const auto t = static_cast<float>(static_cast<double>(i) * interval);
        const double value = static_cast<double>(minimum) + static_cast<double>(i) * interval;
        // snprintf returns the length the whole label needs, so one that does not fit is refused
        // rather than drawn cut off.
        const int length = std::snprintf(tick.label.data(), tick.label.size(), format, value);
        if (length < 0 || length > max_label_length) {
            ticks.clear();
            return TickResult::label_too_long;
        }
        tick.length = length;
        tick.fraction = t / range;
    }
    return TickResult::made;
}

int longest_label(const std::vector<Tick>& ticks) {
    int longest = 0;
    for (const Tick& tick : ticks)
        if (tick.length > longest) longest = tick.length;
    return longest;
}

void draw_ticks(gdImagePtr image, gdFontPtr font, const std::vector<Tick>& ticks, int foreground,
                int rows, int columns) {
    // Must stay the same base line as in draw_colour_bar: fraction 0 then meets the bar's lowest
    // row and fraction 1 its highest, rows - 1 pixels further up.
    const double bottom = image_height(rows) - 12;
    const double span = static_cast<float>(rows - 1);
    for (const Tick& tick : ticks) {
        const int y = truncate_to_int(bottom - span * static_cast<double>(tick.fraction));
        gdImageLine(image, columns + 54, y, columns + 59, y, foreground);
        draw_string(image, font, columns + 64, y - font->h / 2, tick.label.data(), foreground,
                    false);
    }
}

std::string units_label(DataKind kind, const char* variable, bool fahrenheit) {
    switch (kind) {
    case DataKind::infrared: {
        std::string text = fahrenheit ? "temperature ( F)" : "temperature ( C)";
        // Counted from the end, this is the blank between the bracket and the letter: index 13 of
        // 16.
        text[text.size() - 3] = '\xB0';  // the degree sign of gd's ISO 8859 fonts
        if (std::strstr(variable, "sst") == nullptr) text.insert(0, "brightness ");
        return text;
    }
    case DataKind::visible: return "albedo (%)";
    case DataKind::scan_time: return "hours";
    case DataKind::angle: return "degrees";
    case DataKind::cloud: return "byte value";
    }
    return "";
}

void draw_units_label(gdImagePtr image, gdFontPtr font, int foreground, const std::string& text) {
    const int length = static_cast<int>(text.size());
    const int x = gdImageSX(image) - font->h - 6;
    // Upward text starts at its lower end, so it begins half its length below the middle: 10
    // characters of 9 pixels start 45 pixels down.
    const int y = gdImageSY(image) / 2 + (length * font->w) / 2;
    draw_string(image, font, x, y, text, foreground, true);
}

void draw_colour_bar(gdImagePtr image, const std::vector<int>& data_colours, int rows,
                     int columns) {
    const int n = static_cast<int>(data_colours.size());
    const int bottom = image_height(rows) - 12;
    for (int j = 0; j < rows; ++j) {
        int k = 0;  // a single row makes j / (rows - 1) 0 / 0: the low end
        if (rows > 1) {
            // Spreads the n colours over the rows, low end at the bottom. With 5 rows and 3
            // colours the positions 0, 0.5, 1, 1.5 and 2 pick colours 0, 1, 1, 2 and 2. The list
            // must not be empty; scan_options refuses a colour count below 1.
            const auto x = static_cast<float>(static_cast<double>(j) /
                                              static_cast<double>(static_cast<float>(rows - 1)) *
                                              static_cast<double>(static_cast<float>(n - 1)));
            k = static_cast<int>(round_half_away(x));
            if (k < 0) k = 0;
            if (k > n - 1) k = n - 1;
        }
        gdImageLine(image, columns + 28, bottom - j, columns + 47, bottom - j,
                    data_colours[static_cast<std::size_t>(k)]);
    }
}
