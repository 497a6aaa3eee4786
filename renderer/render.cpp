// One run of mv2img: describe the dataset (its size, data variable and
// kind), check the request against it, read the picture's data area, make
// and draw the image, and write it.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include <gdfontg.h>
#include <gdfonts.h>

#include "marivue.h"
#include "renderer.h"
#include "staged_output.h"

namespace {

struct KindDefaults {
    DataKind kind;
    float minimum;
    float maximum;
    float fahrenheit_minimum;  // the Celsius defaults converted, for infrared
    float fahrenheit_maximum;
    float tick_interval;
    const char* colour_map;
};

constexpr KindDefaults kind_defaults[] = {
    {DataKind::infrared, 4.0f, 30.0f, 39.2f, 86.0f, 2.0f, "hsl256"},
    {DataKind::visible, 0.0f, 20.0f, 0.0f, 20.0f, 2.0f, "black-white"},
    {DataKind::scan_time, 0.0f, 24.0f, 0.0f, 24.0f, 2.0f, "black-white"},
    {DataKind::angle, 0.0f, 90.0f, 0.0f, 90.0f, 5.0f, "black-white"},
    {DataKind::cloud, 0.0f, 255.0f, 0.0f, 255.0f, 16.0f, "hsl256"},
};

const KindDefaults& defaults_of(DataKind kind) {
    for (const KindDefaults& d : kind_defaults)
        if (d.kind == kind) return d;
    return kind_defaults[0];
}

// Closes the dataset on every early return; the successful path closes
// it itself to report a failure.
struct OpenDataset {
    int id = -1;
    ~OpenDataset() {
        if (id >= 0) mv_close(id);
    }
    int close() {
        const int status = mv_close(id);
        id = -1;
        return status;
    }
};

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct ImageDestroyer {
    void operator()(gdImagePtr image) const { gdImageDestroy(image); }
};
using ImagePtr = std::unique_ptr<gdImage, ImageDestroyer>;

// Length of dimension name; a library failure reports name as context.
int dimension_length(int dataset, const char* name, int* length, Report& report) {
    int dimid = -1;
    int status = mv_inq_dimid(dataset, name, &dimid);
    if (status == MV_NOERR) status = mv_inq_dim(dataset, dimid, nullptr, length);
    if (status != MV_NOERR) return fail_library(report, status, name);
    // A stored length below zero is damage, not a size.
    if (*length < 0)
        return fail(report, STATUS_NEGATIVE_DIMENSION, name, "invalid dimension length");
    return STATUS_OK;
}

// What the dataset tells about itself.
struct DatasetFacts {
    int rows = 0;
    int columns = 0;
    std::array<char, 32> variable{};  // the data variable's name
    int graphics_varid = -1;          // -1: the dataset has no graphics
    DataKind kind = DataKind::infrared;
};

int describe_dataset(int dataset, DatasetFacts& facts, Report& report) {
    int status = dimension_length(dataset, "rows", &facts.rows, report);
    if (status == STATUS_OK) status = dimension_length(dataset, "columns", &facts.columns, report);
    if (status != STATUS_OK) return status;

    status = mv_inq_var(dataset, 0, facts.variable.data(), nullptr, nullptr, nullptr, nullptr);
    if (status != MV_NOERR) return fail_library(report, status, "variable 0");
    if (mv_inq_varid(dataset, "graphics", &facts.graphics_varid) != MV_NOERR)
        facts.graphics_varid = -1;

    char data_id[32] = "";
    status = mv_get_att_text(dataset, 0, "data_id", data_id);
    if (status != MV_NOERR) return fail_library(report, status, "data_id");
    if (!choose_kind(data_id, facts.variable.data(), &facts.kind))
        return fail(report, STATUS_UNKNOWN_DATA_ID, data_id, "unknown data_id");
    return STATUS_OK;
}

// Completes the settings with the kind's defaults and checks what they
// ask for: a data range, a colour map and a tick list that can be drawn.
int check_request(RenderSettings& settings, DataKind kind, const ColourMap*& map,
                  std::vector<Tick>& ticks, Report& report) {
    complete_settings(settings, kind);
    if (!(settings.minimum < settings.maximum))
        return fail(report, STATUS_EMPTY_DATA_RANGE, "min >= max", "invalid data extents");

    map = find_colour_map(settings.colour_map.c_str());
    if (map == nullptr)
        return fail(report, STATUS_UNKNOWN_COLOUR_MAP, settings.colour_map.c_str(),
                    "invalid color map");

    const std::string format = label_format(settings.decimals);
    switch (make_tics(ticks, settings.minimum, settings.maximum, settings.tick_interval,
                      format.c_str())) {
    case TickResult::made: return STATUS_OK;
    case TickResult::empty:
        return fail(report, STATUS_BAD_TICK_INTERVAL, "make_tics", "ticint too large for min, max");
    case TickResult::too_many:
        return fail(report, STATUS_BAD_TICK_INTERVAL, "make_tics", "ticint too small for min, max");
    case TickResult::label_too_long:
        return fail(report, STATUS_BAD_TICK_INTERVAL, "make_tics",
                    "tick labels too long for min, max");
    }
    return STATUS_OK;
}

DataPlane data_plane(int dataset, const DatasetFacts& facts, const RenderSettings& settings) {
    DataPlane plane;
    plane.dataset = dataset;
    plane.data_varid = 0;
    plane.graphics_varid = facts.graphics_varid;
    plane.rows = facts.rows;
    plane.columns = facts.columns;
    plane.minimum = settings.minimum;
    plane.maximum = settings.maximum;
    plane.plane_colour_mask = settings.plane_colour_mask;
    plane.dynamic_plane_mask = settings.dynamic_plane_mask;
    plane.fahrenheit = settings.fahrenheit;
    plane.variable = facts.variable.data();
    return plane;
}

// The image with its frames and legend, the data area still empty. Null
// when gd cannot make it.
ImagePtr compose_image(const DatasetFacts& facts, const RenderSettings& settings,
                       const std::vector<Tick>& ticks, const Palette& palette) {
    ImagePtr image(
        gdImageCreate(image_width(facts.columns, longest_label(ticks)), image_height(facts.rows)));
    if (!image) return image;
    allocate_colours(image.get(), palette);
    draw_frames(image.get(), palette.foreground, facts.rows, facts.columns);
    draw_ticks(image.get(), gdFontGetGiant(), ticks, palette.foreground, facts.rows, facts.columns);
    draw_units_label(image.get(), gdFontGetGiant(), palette.foreground,
                     units_label(facts.kind, facts.variable.data(), settings.fahrenheit));
    draw_colour_bar(image.get(), palette.data, facts.rows, facts.columns);
    return image;
}

// The output file, created at the start of the run under a hidden name
// beside the output, or the output itself when it is written directly
// (an open descriptor, a device); none for standard output. A failure
// names the output, or its folder when that refused the new file, and
// the system's reason.
int open_output(const RenderSettings& settings, StagedOutput& staged, FilePtr& output_file,
                Report& report) {
    if (!settings.output_path) return STATUS_OK;
    int error = stage_output(settings.output_path->c_str(), staged);
    guard_input(staged, settings.input_path.c_str());
    if (error == 0) {
        // The stream writes through its own copy of the descriptor, which
        // keeps the file's open mode: "w" here truncates nothing.
        const int fd = fcntl(staged.fd, F_DUPFD_CLOEXEC, 3);
        if (fd >= 0) output_file.reset(fdopen(fd, "wb"));
        if (!output_file) {
            error = errno;
            if (fd >= 0) close(fd);
        }
    }
    if (error != 0) {
        const std::string context =
            staged.blame_folder ? staged.folder_path : *settings.output_path;
        return fail(report, STATUS_OUTPUT_FAILED, context.c_str(),
                    (std::string("can't create output file: ") + std::strerror(error)).c_str());
    }
    return STATUS_OK;
}

// Writes the image as GIF and closes the output; a short write is a
// failed run, not a finished image.
int write_gif(gdImagePtr image, FilePtr& output_file, const RenderSettings& settings,
              Report& report) {
    std::FILE* out = output_file ? output_file.get() : stdout;
    gdImageGif(image, out);
    bool written = std::fflush(out) == 0 && !std::ferror(out);
    if (output_file) written = std::fclose(output_file.release()) == 0 && written;
    if (!written)
        return fail(report, STATUS_OUTPUT_FAILED,
                    settings.output_path ? settings.output_path->c_str() : "standard output",
                    "can't write output file");
    return STATUS_OK;
}

}  // namespace

bool choose_kind(const char* data_id, const char* variable, DataKind* kind) {
    if (std::strcmp(data_id, "infrared") == 0)
        *kind = DataKind::infrared;
    else if (std::strcmp(data_id, "visible") == 0)
        *kind = DataKind::visible;
    else if (std::strcmp(data_id, "ancillary") == 0)
        *kind = std::strcmp(variable, "scan_time") == 0 ? DataKind::scan_time : DataKind::angle;
    else if (std::strcmp(data_id, "cloud") == 0)
        *kind = DataKind::cloud;
    else
        return false;
    return true;
}

void complete_settings(RenderSettings& settings, DataKind kind) {
    const KindDefaults& d = defaults_of(kind);
    if (!settings.minimum_given)
        settings.minimum = settings.fahrenheit ? d.fahrenheit_minimum : d.minimum;
    if (!settings.maximum_given)
        settings.maximum = settings.fahrenheit ? d.fahrenheit_maximum : d.maximum;
    if (!settings.tick_interval_given) settings.tick_interval = d.tick_interval;
    if (!settings.colour_map_given) settings.colour_map = d.colour_map;
}

int render_dataset(const RenderSettings& given, Report& report) {
    RenderSettings settings = given;
    const char* input = settings.input_path.c_str();
    // Writing the image would destroy the dataset it is drawn from.
    if (settings.output_path ? is_same_file(input, settings.output_path->c_str())
                             : is_same_file_as_descriptor(input, STDOUT_FILENO))
        return fail(report, STATUS_OUTPUT_IS_INPUT,
                    settings.output_path ? settings.output_path->c_str() : "standard output",
                    "output is the input");
    // Declared before the stream, so that the stream is closed before its
    // hidden file is removed.
    StagedOutput staged;
    OpenDataset dataset;
    int status = mv_open(input, MV_READ, &dataset.id);
    if (status != MV_NOERR) {
        dataset.id = -1;
        return fail_library(report, status, input);
    }
    FilePtr output_file;
    if ((status = open_output(settings, staged, output_file, report)) != STATUS_OK) return status;

    DatasetFacts facts;
    if ((status = describe_dataset(dataset.id, facts, report)) != STATUS_OK) return status;
    const ColourMap* map = nullptr;
    std::vector<Tick> ticks;
    if ((status = check_request(settings, facts.kind, map, ticks, report)) != STATUS_OK)
        return status;

    const Palette palette = make_palette(settings.invert, settings.colour_count, *map,
                                         settings.bad_rgb, settings.plane_colours);
    DataArea area;
    status = read_held_rows(data_plane(dataset.id, facts, settings), palette, area, report);
    if (status != STATUS_OK) return status;
    const ImagePtr image = compose_image(facts, settings, ticks, palette);
    if (!image)
        return fail(report, STATUS_NO_MEMORY_FOR_IMAGE, "gdImageCreate", "can't create image");
    if ((status = draw_data_area(image.get(), area, report)) != STATUS_OK) return status;
    if (settings.stamp) {
        status = draw_stamp(image.get(), gdFontGetSmall(), palette.background, palette.foreground,
                            dataset.id, 0, settings.utc, report);
        if (status != STATUS_OK) return status;
    }

    if ((status = write_gif(image.get(), output_file, settings, report)) != STATUS_OK)
        return status;
    if ((status = dataset.close()) != MV_NOERR) return fail_library(report, status, input);
    if (!settings.output_path) return STATUS_OK;
    const int error = commit_output(staged);
    if (error == staged_output_is_input)
        return fail(report, STATUS_OUTPUT_IS_INPUT, settings.output_path->c_str(),
                    "output is the input");
    if (error != 0)
        return fail(report, STATUS_OUTPUT_FAILED, settings.output_path->c_str(),
                    (std::string("can't create output file: ") + std::strerror(error)).c_str());
    return STATUS_OK;
}
