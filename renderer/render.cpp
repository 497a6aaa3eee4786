// One run of mv2img: open the dataset, learn its size and kind, complete
// the settings, build the tick list, draw and write the image.
#include <cstdio>
#include <cstring>
#include <memory>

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

int fail(Report& report, int status, const char* context, const char* message) {
    report.context = context;
    report.message = message;
    report.usage = false;
    return status;
}

int fail_library(Report& report, int status, const char* context) {
    return fail(report, status, context, mv_strerror(status));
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
    if (*length < 0) return fail(report, STATUS_BAD_DIMENSION, name, "invalid dimension length");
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
        return fail(report, STATUS_SAME_FILE,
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
    if (settings.output_path) {
        if (stage_output(settings.output_path->c_str(), staged) == 0)
            output_file.reset(std::fopen(staged.path.c_str(), "wb"));
        if (!output_file)
            return fail(report, STATUS_OUTPUT, settings.output_path->c_str(),
                        "can't create output file");
    }

    int rows = 0;
    int columns = 0;
    if ((status = dimension_length(dataset.id, "rows", &rows, report)) != STATUS_OK) return status;
    if ((status = dimension_length(dataset.id, "columns", &columns, report)) != STATUS_OK)
        return status;

    char variable[32] = "";
    status = mv_inq_var(dataset.id, 0, variable, nullptr, nullptr, nullptr, nullptr);
    if (status != MV_NOERR) return fail_library(report, status, "variable 0");

    int graphics_varid = -1;
    if (mv_inq_varid(dataset.id, "graphics", &graphics_varid) != MV_NOERR) {
        graphics_varid = -1;
        settings.plane_colour_mask = 0;
        settings.dynamic_plane_mask = 0;
    }

    char data_id[32] = "";
    status = mv_get_att_text(dataset.id, 0, "data_id", data_id);
    if (status != MV_NOERR) return fail_library(report, status, "data_id");

    DataKind kind;
    if (!choose_kind(data_id, variable, &kind))
        return fail(report, STATUS_UNKNOWN_DATA_ID, data_id, "unknown data_id");
    complete_settings(settings, kind);

    if (!(settings.minimum < settings.maximum))
        return fail(report, STATUS_BAD_EXTENTS, "min >= max", "invalid data extents");

    const ColourMap* map = find_colour_map(settings.colour_map.c_str());
    if (map == nullptr)
        return fail(report, STATUS_BAD_COLOUR_MAP, settings.colour_map.c_str(),
                    "invalid color map");

    const std::string format = label_format(settings.decimals);
    std::vector<Tick> ticks;
    switch (make_tics(ticks, settings.minimum, settings.maximum, settings.tick_interval,
                      format.c_str())) {
    case TickResult::made: break;
    case TickResult::empty:
        return fail(report, STATUS_TICKS, "make_tics", "ticint too large for min, max");
    case TickResult::too_many:
        return fail(report, STATUS_TICKS, "make_tics", "ticint too small for min, max");
    case TickResult::label_too_long:
        return fail(report, STATUS_TICKS, "make_tics", "tick labels too long for min, max");
    }

    DataPlane plane;
    plane.dataset = dataset.id;
    plane.data_varid = 0;
    plane.graphics_varid = graphics_varid;
    plane.rows = rows;
    plane.columns = columns;
    plane.minimum = settings.minimum;
    plane.maximum = settings.maximum;
    plane.plane_colour_mask = settings.plane_colour_mask;
    plane.dynamic_plane_mask = settings.dynamic_plane_mask;
    plane.fahrenheit = settings.fahrenheit;
    plane.variable = variable;
    if ((status = check_data_plane(plane, report)) != STATUS_OK) return status;

    const ImagePtr image(gdImageCreate(image_width(columns, longest_label(ticks)),
                                       image_height(rows)));
    if (!image) return fail(report, STATUS_IMAGE, "gdImageCreate", "can't create image");

    const Palette palette =
        allocate_palette(image.get(), settings.invert, settings.colour_count, *map,
                         settings.bad_rgb, settings.plane_colours);

    draw_frames(image.get(), palette.foreground, rows, columns);
    draw_ticks(image.get(), gdFontGetGiant(), ticks, palette.foreground, rows, columns);
    draw_units_label(image.get(), gdFontGetGiant(), palette.foreground,
                     units_label(kind, variable, settings.fahrenheit));

    if ((status = draw_data_plane(image.get(), palette, plane, report)) != STATUS_OK) return status;

    draw_colour_bar(image.get(), palette.data, rows, columns);

    if (settings.stamp) {
        status = draw_stamp(image.get(), gdFontGetSmall(), palette.background, palette.foreground,
                            dataset.id, 0, settings.utc, report);
        if (status != STATUS_OK) return status;
    }

    // A short write is a failed run, not a finished image.
    std::FILE* out = output_file ? output_file.get() : stdout;
    gdImageGif(image.get(), out);
    bool written = std::fflush(out) == 0 && !std::ferror(out);
    if (output_file) written = std::fclose(output_file.release()) == 0 && written;
    if (!written)
        return fail(report, STATUS_OUTPUT,
                    settings.output_path ? settings.output_path->c_str() : "standard output",
                    "can't write output file");

    if ((status = dataset.close()) != MV_NOERR) return fail_library(report, status, input);
    if (settings.output_path && commit_output(staged) != 0)
        return fail(report, STATUS_OUTPUT, settings.output_path->c_str(),
                    "can't create output file");
    return STATUS_OK;
}
