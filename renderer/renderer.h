// The mv2img renderer: one Marivue dataset to one GIF image with a colour
// bar, tick labels, a units label and an optional time stamp.
//
// main() scans the command line into RenderSettings with scan_options,
// runs render_dataset, and hands any failure to print_report, the one
// place that prints. Everything here is callable in-process.
#ifndef MV2IMG_RENDERER_H
#define MV2IMG_RENDERER_H

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gd.h>

#include "colour_maps.h"

// Exit statuses of the program's own failures; the dataset library's
// failures exit with its (positive) error code. The numbers stay as they
// have always been; where one number stands for two failures, each has a
// name of its own.
// clang-format off
enum : int {
    STATUS_OK = 0,
    STATUS_NO_ARGUMENTS = -1,
    STATUS_NO_MEMORY_FOR_DATA_ROW = -1,      // the number of STATUS_NO_ARGUMENTS
    STATUS_BAD_COMMAND_LINE = -2,            // unknown option, missing value or input, bad value
    STATUS_NO_MEMORY_FOR_GRAPHICS_ROW = -2,  // the number of STATUS_BAD_COMMAND_LINE
    STATUS_EMPTY_DATA_RANGE = -3,            // the minimum is not below the maximum
    STATUS_OUTPUT_FAILED = -4,               // output file cannot be created or written
    STATUS_UNKNOWN_DATA_ID = -5,
    STATUS_UNKNOWN_COLOUR_MAP = -6,
    STATUS_BAD_TICK_INTERVAL = -7,           // no tick, too many, or labels too long
    STATUS_NO_MEMORY_FOR_IMAGE = -8,
    STATUS_NEGATIVE_DIMENSION = -9,          // a negative rows or columns length
    STATUS_OUTPUT_IS_INPUT = -10,            // the output is the input file
    STATUS_EXTRA_OPERAND = -11,              // an argument after the input
};
// clang-format on

inline constexpr int max_colour_count = 245;
// Tick labels are held in 32 bytes, so at most 31 characters; the widest
// format "%31.28f" already fills them.
inline constexpr int max_label_length = 31;
inline constexpr int max_decimals = max_label_length - 3;
// More ticks than this cannot be told apart on any image the format allows.
inline constexpr int max_tick_count = 100000;

struct RenderSettings {
    std::array<Rgb, 8> plane_colours{};  // planes 1 to 8 at 0 to 7; unset are 0,0,0
    uint8_t plane_colour_mask = 0;       // bit p-1 for plane p
    uint8_t dynamic_plane_mask = 0;
    int32_t colour_count = max_colour_count;
    Rgb bad_rgb{};
    float minimum = 0.0f;
    bool minimum_given = false;
    float maximum = 0.0f;
    bool maximum_given = false;
    int32_t decimals = 1;
    std::string colour_map;
    bool colour_map_given = false;
    float tick_interval = 0.0f;
    bool tick_interval_given = false;
    bool fahrenheit = false;
    bool invert = false;
    bool stamp = false;
    bool utc = false;
    std::optional<std::string> output_path;  // none: standard output
    std::string input_path;
};

// What print_report shows for a failed run: an error line
// "mv2img: context: message" when message is not empty, then the usage
// text when usage is set.
struct Report {
    std::string context;
    std::string message;
    bool usage = false;
};

// Fills report with a failure and returns status: the one way every part
// of the renderer fails. With usage set, the usage text follows the line.
int fail(Report& report, int status, const char* context, const char* message, bool usage = false);

// fail with the library's message for its error code.
int fail_library(Report& report, int code, const char* context);

// --- Command line (options.cpp) -----------------------------------------

// Scans argv into settings, checking each option's value as it is read.
// Returns 0, or the exit status with report filled: STATUS_NO_ARGUMENTS,
// STATUS_BAD_COMMAND_LINE for an unknown option, a missing value or
// input path, or a value out of range, or STATUS_EXTRA_OPERAND for an
// argument after the input.
int scan_options(int argc, const char* const* argv, RenderSettings& settings, Report& report);

// Prints report: the error line on standard error, then the usage text
// on standard output. The program's only printing besides the image. A
// context with control characters (a file name holding a newline) is
// printed quoted, so that it stays one line.
void print_report(const Report& report);

// The usage text in its two pieces, printed with "%s%s".
extern const char* const usage_head;
extern const char* const usage_tail;

// --- Data kinds (render.cpp) --------------------------------------------

enum class DataKind { infrared, visible, scan_time, angle, cloud };

// The kind of a dataset from its data_id text and its data variable's
// name; false when the data_id text is none of the four.
bool choose_kind(const char* data_id, const char* variable, DataKind* kind);

// Fills what the command line left open with the kind's defaults.
void complete_settings(RenderSettings& settings, DataKind kind);

// --- Palette (palette.cpp) ----------------------------------------------

struct Palette {
    std::vector<Rgb> colours;  // by palette index, in the order of allocation
    int background = 0;
    int foreground = 1;
    int black = 0;
    int white = 1;
    std::vector<int> data;  // data colours, lowest data first
    int bad = 0;
    std::array<int, 8> planes{};
};

// The map entry that data colour i of n takes: i / (n - 1) x 255 rounded
// half away from zero; entry 0 when n is 1.
int map_entry_for(int i, int n);

// The palette in its fixed order: background, foreground, the n data
// colours, the bad-data colour, the eight plane colours; each index is
// the colour's place in that order (at most 256 colours).
Palette make_palette(bool invert, int n, const ColourMap& map, const Rgb& bad_rgb,
                     const std::array<Rgb, 8>& plane_colours);

// Allocates the palette's colours in a new image, where gd gives each the
// index that the palette holds for it.
void allocate_colours(gdImagePtr image, const Palette& palette);

// --- Image composition (image.cpp) --------------------------------------

// Image width and height for the dataset's size and the widest label.
int image_width(int columns, int longest_label);
int image_height(int rows);

// The two frames: around the data area, then around the colour bar.
void draw_frames(gdImagePtr image, int foreground, int rows, int columns);

// Value mapping constants: scale = (n - 1) / (maximum - minimum) and
// offset = -(scale x minimum), as 32-bit floats.
struct ValueMapping {
    float scale;
    float offset;
};
ValueMapping value_mapping(int n, float minimum, float maximum);

// The data colour (0 to n-1) of value v, or -1 for the bad-data colour:
// the bad value, values more than half a step below the minimum, and
// values that map to no number at all. Values above the maximum take n-1.
int data_colour_slot(float v, const ValueMapping& mapping, int n, bool fahrenheit);

// The colour of a pixel of colour index colour after the graphics planes
// of graphics byte g are laid over it (planes visited 4, 1, 3, 2).
int overlay_planes(int colour, unsigned g, uint8_t plane_colour_mask, uint8_t dynamic_plane_mask,
                   const Palette& palette);

// What the data plane needs besides the image and palette.
struct DataPlane {
    int dataset = -1;
    int data_varid = 0;
    int graphics_varid = -1;  // -1: the dataset has no graphics
    int rows = 0;
    int columns = 0;
    float minimum = 0.0f;
    float maximum = 1.0f;
    uint8_t plane_colour_mask = 0;
    uint8_t dynamic_plane_mask = 0;
    bool fahrenheit = false;
    const char* variable = "";  // data variable's name, for reports
};

// The data area, read one row at a time as palette indices (each pixel's
// data colour with the graphics planes laid over). The first rows are
// held in a buffer of at most held_area_bytes, and the image is made only
// once they are in: a dataset that claims a huge image (a 136-byte file
// may claim 32767 x 32767 pixels) must yield that many real pixels, or
// all of its rows, before the image's memory is taken. The remaining rows
// go straight into the image.
inline constexpr std::size_t held_area_bytes = std::size_t{2} << 20;

struct DataArea {
    DataPlane plane;
    const Palette* palette = nullptr;
    std::size_t columns = 0;
    std::unique_ptr<float[]> values;            // one data row
    std::unique_ptr<unsigned char[]> graphics;  // one graphics row, when planes are drawn
    std::unique_ptr<unsigned char[]> held;      // the rows read before the image
    int held_rows = 0;
    int rows_read = 0;
};

// Reads the rows held before the image is made. Returns 0, or with report
// filled: the library's code of the first failed read, or
// STATUS_NO_MEMORY_FOR_DATA_ROW, STATUS_NO_MEMORY_FOR_GRAPHICS_ROW or
// STATUS_NO_MEMORY_FOR_IMAGE when a buffer cannot be had.
int read_held_rows(const DataPlane& plane, const Palette& palette, DataArea& area, Report& report);

// Draws the held rows into the image's data rectangle, gives back their
// buffer, and reads the remaining rows into it. Returns 0, or the
// library's code of the first failed read with report filled.
int draw_data_area(gdImagePtr image, DataArea& area, Report& report);

// --- Legend (legend.cpp) ------------------------------------------------

struct Tick {
    int32_t length = 0;  // characters in label
    std::array<char, max_label_length + 1> label{};
    float fraction = 0.0f;  // 0 at the minimum, 1 at the maximum
};

enum class TickResult { made, empty, too_many, label_too_long };

// Builds the tick list from minimum in steps of interval; the count is
// (maximum - minimum) / interval rounded, plus 1. Returns made with the
// list in ticks; otherwise ticks is left empty: empty when the count is
// 0, too_many when it would exceed max_tick_count (or is no number), and
// label_too_long when a label would exceed max_label_length characters.
TickResult make_tics(std::vector<Tick>& ticks, float minimum, float maximum, float interval,
                     const char* label_format);

// The label format "%<decimals+3>.<decimals>f"; decimals 0 to max_decimals.
std::string label_format(int decimals);

// The longest label length over ticks (0 for none).
int longest_label(const std::vector<Tick>& ticks);

void draw_ticks(gdImagePtr image, gdFontPtr font, const std::vector<Tick>& ticks, int foreground,
                int rows, int columns);

// The units label of a kind; infrared carries the degree sign as the
// single byte 0xB0 of gd's built-in fonts.
std::string units_label(DataKind kind, const char* variable, bool fahrenheit);

void draw_units_label(gdImagePtr image, gdFontPtr font, int foreground, const std::string& text);

// The colour bar, data colour 0 at the bottom row, n-1 at the top.
void draw_colour_bar(gdImagePtr image, const std::vector<int>& data_colours, int rows, int columns);

// --- Time stamp (stamp.cpp) ---------------------------------------------

// Seconds since 1970 of an orbit start by the library's rule
// (mv_time_from_words: two-digit years are 1970 to 2069, day 1 is
// 1 January); none for words that name no time.
std::optional<int64_t> orbit_start_seconds(int year, int day, int hour_minute, int second);

// The start time as "%Y/%m/%d %H:%M:%S UTC", or in the local zone as
// "%Y/%m/%d %H:%M:%S %Z"; "unknown time" when the platform cannot convert it.
std::string stamp_time_text(int64_t seconds, bool utc);

// "SATELLITE VARIABLE time": upper case, "_" in the variable as blanks.
std::string stamp_text(const char* satellite, const char* variable, const std::string& time);

// Reads the stamp's attributes and draws the boxed stamp in the lower-left
// corner of the data area. Returns 0, or the library's code with report
// filled.
int draw_stamp(gdImagePtr image, gdFontPtr font, int background, int foreground, int dataset,
               int varid, bool utc, Report& report);

// --- The run (render.cpp) -----------------------------------------------

// Renders settings.input_path as GIF to settings.output_path or standard
// output. Returns 0, or the exit status of the first failure with report
// filled (the library's code, or one of the STATUS_ codes). An output
// file is written under a hidden name beside it and renamed onto it at
// the end, so that it appears whole or not at all; an output that is the
// input file is refused before anything is opened. An output naming an
// open descriptor (/dev/stdout, /dev/fd/N) or a device is written
// directly, in its own open mode. Signal handlers are the program's
// (install_signal_handlers in main); this function installs none.
int render_dataset(const RenderSettings& settings, Report& report);

#endif
