// Command line of mv2img: option scanning, the usage text, the one way to
// fail and the one routine that prints a failure.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "marivue.h"
#include "renderer.h"
#include "staged_output.h"

// The defaults listed here and in the second half repeat the kind_defaults table of render.cpp, so
// a change to one needs the same change in the other.
const char* const usage_head =
    "usage: mv2img [-# r,g,b | -# dyn] [-c colors] [-b r,g,b] [-l min] [-h max]\n"
    "       [-p fdig] [-m cmap] [-t ticint] [-f] [-i] [-s [-u]] [-o output] input\n"
    "where: -# r,g,b         Specifies the RGB values for graphics plane #\n"
    "                        (# = 1,2,3,4).\n"
    "       -# dyn           Specifies that graphics plane # should be dynamic,\n"
    "                        ie: light on dark, dark on light.\n"
    "       -c colors        Changes the default number of colors in the\n"
    "                        palette (245).\n"
    "       -b r,g,b         Changes the RGB for bad data values (0,0,0).\n"
    "       -l min           Changes the default minimum data value:\n"
    "                           infrared = 4\n"
    "                            visible = 0\n"
    "                              angle = 0\n"
    "                          scan time = 0\n"
    "                              cloud = 0\n"
    "       -h max           Changes the default maximum data value:\n"
    "                           infrared = 30\n"
    "                            visible = 20\n"
    "                              angle = 90\n"
    "                          scan time = 24\n"
    "                              cloud = 255\n";

// Printed directly after usage_head with nothing between them, so the first half has to end with a
// newline.
const char* const usage_tail =
    "       -d dec           Changes the default number of decimal places for tick\n"
    "                        values (1).\n"
    "       -m cmap          Changes the default color map:\n"
    "                           infrared = hsl256\n"
    "                            visible = black-white\n"
    "                              angle = black-white\n"
    "                          scan time = black-white\n"
    "                              cloud = hsl256\n"
    "                        Selections include:\n"
    "                          black-white\n"
    "                          hsl256\n"
    "                          prism\n"
    "       -t ticint        Changes the default scale tick interval:\n"
    "                           infrared = 2\n"
    "                            visible = 2\n"
    "                              angle = 5\n"
    "                          scan time = 2\n"
    "                              cloud = 16\n"
    "       -f               Changes the plot to work in Fahrenheit, default is\n"
    "                        Celsius.\n"
    "       -i               Inverts the default background and foreground colors\n"
    "                        (black, white).\n"
    "       -s               Places a satellite time stamp on the image, default\n"
    "                        is no stamp.\n"
    "       -u               Formats the satellite time stamp in UTC, default is\n"
    "                        the local system time zone.\n"
    "       -o output        Specifies an output file name, default is write\n"
    "                        to standard output.\n"
    "       input            The Marivue dataset to read.\n";

namespace {

// A decimal integer in the manner of atoi (leading blanks, sign, digits
// up to the first other character, 0 without digits), held to the
// int32 range instead of overflowing.
int32_t read_integer(const char* text) {
    errno = 0;
    // strtoll stops at the limits of long long when the digits run on, so the two tests below also
    // hold numbers of any length: 99999999999 becomes INT32_MAX.
    const long long value = std::strtoll(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Text that does not start with a number gives 0, and strtod also accepts "inf" and "nan", so
// callers must test the range themselves.
double read_number(const char* text) { return std::strtod(text, nullptr); }

// One "%d" of scanf: optional blanks and sign, then at least one digit.
bool read_component(const char*& text, int32_t* value) {
    // Looks ahead on a copy, so that text and value stay untouched when no number follows.
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    if (*p == '+' || *p == '-') ++p;
    // strtoll returns 0 both for "0" and for no digits at all; this test tells the two apart.
    if (*p < '0' || *p > '9') return false;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    *value = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
    // Leaves text on the first character after the digits, where read_rgb looks for the comma.
    text = end;
    return true;
}

// Up to three integers as "%d,%d,%d" reads them; components the text does
// not supply are 0, so a later value replaces an earlier one whole.
Rgb read_rgb(const char* text) {
    Rgb rgb;
    int32_t* components[] = {&rgb.r, &rgb.g, &rgb.b};
    // Stops at the first thing that does not fit and keeps what was read: "10,20" gives 10, 20, 0.
    // Blanks may stand before a number but not before a comma, so "10 ,20" gives 10, 0, 0.
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (*text != ',') break;
            ++text;
        }
        if (!read_component(text, components[i])) break;
    }
    return rgb;
}

// The empty message makes print_report skip the error line and print the usage text alone.
int usage_only(Report& report, int status) { return fail(report, status, "", "", true); }

}  // namespace

// Walks the options up to the first argument without a leading dash, which is the input. n counts
// the arguments left and k is the index of the next one; they move together, so argv[k] exists
// while n is at least 1. For "-f -c 10 in", n goes 4, 3, 1 and k goes 1, 2, 4. Checks that need
// the dataset or several settings at once are left to render_dataset.
int scan_options(int argc, const char* const* argv, RenderSettings& settings, Report& report) {
    int n = argc - 1;
    int k = 1;
    if (n < 1) return usage_only(report, STATUS_NO_ARGUMENTS);

    while (argv[k][0] == '-') {
        const char* option = argv[k];
        const char letter = option[1];
        // strchr also finds the terminating zero of its list, so a lone "-" would count as a known
        // letter without the second test.
        const bool takes_value = std::strchr("1234bcdhlmto", letter) != nullptr && letter != '\0';
        const bool is_flag = std::strchr("fisu", letter) != nullptr && letter != '\0';
        if (!takes_value && !is_flag)
            return fail(report, STATUS_BAD_COMMAND_LINE, option, "invalid option", true);
        // A value needs one more argument after the option; with n at 1, argv[k + 1] would be the
        // null pointer that ends argv.
        if (takes_value && n < 2) return usage_only(report, STATUS_BAD_COMMAND_LINE);

        const char* value = takes_value ? argv[k + 1] : "";
        switch (letter) {
        case '1':
        case '2':
        case '3':
        case '4': {
            const int plane = letter - '0';
            // Plane 1 is bit 0, so plane 3 sets the value 4. The two masks are independent: giving
            // a plane both "dyn" and a colour sets its bit in each.
            const auto bit = static_cast<uint8_t>(1u << (plane - 1));
            if (std::strcmp(value, "dyn") == 0) {
                settings.dynamic_plane_mask |= bit;
            } else {
                settings.plane_colours[plane - 1] = read_rgb(value);
                settings.plane_colour_mask |= bit;
            }
            break;
        }
        case 'b': settings.bad_rgb = read_rgb(value); break;
        case 'c':
            settings.colour_count = read_integer(value);
            // make_palette adds 11 colours to these (background, foreground, bad data and eight
            // planes), so 245 data colours fill the 256 slots of a palette image. Text without
            // digits reads as 0 and is refused here.
            if (settings.colour_count < 1 || settings.colour_count > max_colour_count)
                return fail(report, STATUS_BAD_COMMAND_LINE, value, "invalid number of colors");
            break;
        case 'd':
            // Above max_decimals every label would overflow its 31 characters.
            settings.decimals = read_integer(value);
            if (settings.decimals < 0 || settings.decimals > max_decimals)
                return fail(report, STATUS_BAD_COMMAND_LINE, value,
                            "invalid number of decimal places");
            break;
        case 'h':
            settings.maximum = static_cast<float>(read_number(value));
            // The flag, not the value, tells complete_settings to keep its default out, so an
            // explicit 0 counts as given. Whether the minimum lies below the maximum is checked in
            // check_request, once both are known.
            settings.maximum_given = true;
            break;
        case 'l':
            settings.minimum = static_cast<float>(read_number(value));
            settings.minimum_given = true;
            break;
        case 'm':
            // Only the name is kept; check_request looks it up after the dataset has been opened
            // and described.
            settings.colour_map = value;
            settings.colour_map_given = true;
            break;
        case 't': {
            // Checked before narrowing; an interval with no finite 32-bit
            // value would make every tick position meaningless.
            const double interval = read_number(value);
            settings.tick_interval = static_cast<float>(interval);
            // The first test is written so that NaN fails it; the second refuses values such as
            // 1e39, which are finite as a double but not as a float. A tiny interval that narrows
            // to 0 passes, and make_tics then reports too many ticks.
            if (!(interval > 0.0) || !std::isfinite(settings.tick_interval))
                return fail(report, STATUS_BAD_COMMAND_LINE, value, "invalid tick interval");
            settings.tick_interval_given = true;
            break;
        }
        // A repeated -o replaces the earlier path; with none, the image goes to standard output.
        case 'o': settings.output_path = value; break;
        // Defaults are chosen after the whole scan, so -f works before or after -l and -h, whose
        // values are kept as typed.
        case 'f': settings.fahrenheit = true; break;
        case 'i': settings.invert = true; break;
        case 's': settings.stamp = true; break;
        // Only draw_stamp receives this, so it changes nothing without -s.
        case 'u': settings.utc = true; break;
        default: break;
        }

        const int consumed = takes_value ? 2 : 1;
        n -= consumed;
        k += consumed;
        // At least the input must remain after each option, and the loop test reads argv[k] next.
        if (n < 1) return usage_only(report, STATUS_BAD_COMMAND_LINE);
    }
    settings.input_path = argv[k];
    // A second operand is refused rather than ignored: with a shell
    // pattern such as *.mvd, only the first dataset would be drawn.
    if (n > 1) return fail(report, STATUS_EXTRA_OPERAND, argv[k + 1], "extra operand", true);
    return STATUS_OK;
}

// Only records the failure and hands the status back, so a caller can write "return fail(...)".
// Printing waits for main, after render_dataset has returned and its files and dataset are closed.
// A later call replaces the whole report.
int fail(Report& report, int status, const char* context, const char* message, bool usage) {
    report.context = context;
    report.message = message;
    report.usage = usage;
    return status;
}

// The library's own code becomes the exit status of the program.
int fail_library(Report& report, int code, const char* context) {
    return fail(report, code, context, mv_strerror(code));
}

// The error line goes to stderr and the usage text to standard output. Flushing the first before
// printing the second keeps them in order when both reach the same terminal.
void print_report(const Report& report) {
    if (!report.message.empty()) {
        std::fprintf(stderr, "mv2img: %s: %s\n", printable(report.context).c_str(),
                     report.message.c_str());
        std::fflush(stderr);
    }
    if (report.usage) {
        std::printf("%s%s", usage_head, usage_tail);
        std::fflush(stdout);
    }
}
