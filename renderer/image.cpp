// Image composition: size, frames, and the data plane with its graphics
// planes, read one row at a time.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>

#include <gdfontg.h>

#include "marivue.h"
#include "renderer.h"

namespace {

// Where data row 0, column 0 is drawn.
constexpr int data_origin = 11;

int fail(Report& report, int status, const char* context, const char* message) {
    report.context = context;
    report.message = message;
    report.usage = false;
    return status;
}

// The data colours of values met before, by the values' bits. Calibrated
// data hold a few thousand distinct values at most, so nearly every pixel
// costs a lookup instead of the mapping's arithmetic; a miss computes it.
constexpr int colour_cache_bits = 12;
constexpr uint32_t empty_key = 0xFFFFFFFF;  // a NaN: no value maps through it

struct CachedColour {
    uint32_t key;  // the value's bits
    int colour;
};
using ColourCache = std::array<CachedColour, std::size_t{1} << colour_cache_bits>;

void clear(ColourCache& cache, int bad_colour) {
    cache.fill({empty_key, bad_colour});  // the colour of every NaN, that one included
}

int data_colour(ColourCache& cache, float v, const ValueMapping& mapping,
                const Palette& palette, bool fahrenheit) {
    const uint32_t key = std::bit_cast<uint32_t>(v);
    CachedColour& entry = cache[(key * 0x9E3779B1u) >> (32 - colour_cache_bits)];
    if (entry.key != key) {
        const int n = static_cast<int>(palette.data.size());
        const int slot = data_colour_slot(v, mapping, n, fahrenheit);
        entry = {key, slot < 0 ? palette.bad : palette.data[static_cast<std::size_t>(slot)]};
    }
    return entry.colour;
}

// Whether the data plane reads graphics rows: the dataset has them and
// some plane is to be drawn.
bool draws_graphics(const DataPlane& plane) {
    return plane.graphics_varid >= 0 && (plane.plane_colour_mask | plane.dynamic_plane_mask) != 0;
}

}  // namespace

int image_width(int columns, int longest_label) {
    const gdFontPtr font = gdFontGetGiant();
    return columns + 74 + font->h + font->w * longest_label;
}

int image_height(int rows) { return rows + 22; }

void draw_frames(gdImagePtr image, int foreground, int rows, int columns) {
    gdImageRectangle(image, 5, 5, columns + 16, rows + 16, foreground);
    gdImageRectangle(image, columns + 22, 5, columns + 53, rows + 16, foreground);
}

ValueMapping value_mapping(int n, float minimum, float maximum) {
    const auto scale = static_cast<float>(static_cast<double>(n - 1) /
                                          (static_cast<double>(maximum) - minimum));
    const auto offset = static_cast<float>(-(static_cast<double>(scale) * minimum));
    return {scale, offset};
}

int data_colour_slot(float v, const ValueMapping& mapping, int n, bool fahrenheit) {
    if (v == MV_BAD_VALUE) return -1;
    const double u = fahrenheit ? static_cast<double>(v) * 1.8 + 32.0 : static_cast<double>(v);
    const auto x = static_cast<float>(static_cast<double>(mapping.scale) * u + mapping.offset);
    if (std::isnan(x)) return -1;
    const double k = x > 0.0f ? std::floor(x + 0.5) : std::ceil(x - 0.5);
    if (k < 0.0) return -1;
    if (k > n - 1) return n - 1;
    return static_cast<int>(k);
}

int overlay_planes(gdImagePtr image, int colour, unsigned g, uint8_t plane_colour_mask,
                   uint8_t dynamic_plane_mask, const Palette& palette) {
    if ((g & (plane_colour_mask | dynamic_plane_mask)) == 0) return colour;
    // Later planes override earlier ones: plane 2 shows over 3, 1 and 4.
    static constexpr int plane_order[] = {4, 1, 3, 2};
    for (const int p : plane_order) {
        const unsigned bit = 1u << (p - 1);
        if ((g & bit) == 0) continue;
        if (plane_colour_mask & bit) {
            colour = palette.planes[static_cast<std::size_t>(p - 1)];
        } else if (dynamic_plane_mask & bit) {
            const double luminance = 0.299 * gdImageRed(image, colour) +
                                     0.587 * gdImageGreen(image, colour) +
                                     0.114 * gdImageBlue(image, colour);
            colour = luminance >= 127.0 ? palette.black : palette.white;
        }
    }
    return colour;
}

int draw_data_plane(gdImagePtr image, const Palette& palette, const DataPlane& plane,
                    Report& report) {
    if (plane.rows <= 0 || plane.columns <= 0) return STATUS_OK;  // frames and legend only
    const auto columns = static_cast<std::size_t>(plane.columns);

    const std::unique_ptr<float[]> values(new (std::nothrow) float[columns]);
    if (!values) return fail(report, STATUS_USAGE, "malloc", "unable to allocate data memory");

    const bool with_graphics = draws_graphics(plane);
    std::unique_ptr<unsigned char[]> graphics;
    if (with_graphics) {
        graphics.reset(new (std::nothrow) unsigned char[columns]);
        if (!graphics)
            return fail(report, STATUS_BAD_OPTION, "malloc", "unable to allocate graphics memory");
    }

    const int n = static_cast<int>(palette.data.size());
    const ValueMapping mapping = value_mapping(n, plane.minimum, plane.maximum);
    ColourCache colours;
    clear(colours, palette.bad);
    for (int r = 0; r < plane.rows; ++r) {
        const uint32_t start[2] = {static_cast<uint32_t>(r), 0};
        const uint32_t count[2] = {1, static_cast<uint32_t>(plane.columns)};
        int status = mv_get_vara_float(plane.dataset, plane.data_varid, start, count, values.get());
        if (status != MV_NOERR) return fail(report, status, plane.variable, mv_strerror(status));
        if (with_graphics) {
            status = mv_get_vara_uchar(plane.dataset, plane.graphics_varid, start, count,
                                       graphics.get());
            if (status != MV_NOERR) return fail(report, status, "graphics", mv_strerror(status));
        }
        if (image == nullptr) continue;  // only looking for the first failure
        // The data area lies inside the image, where gdImageSetPixel of a
        // plain colour on a palette image stores the index in its row: the
        // same pixels, without the per-pixel checks.
        unsigned char* pixels = image->pixels[data_origin + r] + data_origin;
        if (with_graphics) {
            for (std::size_t c = 0; c < columns; ++c) {
                const int colour = data_colour(colours, values[c], mapping, palette, plane.fahrenheit);
                pixels[c] = static_cast<unsigned char>(
                    overlay_planes(image, colour, graphics[c], plane.plane_colour_mask,
                                   plane.dynamic_plane_mask, palette));
            }
        } else {
            for (std::size_t c = 0; c < columns; ++c)
                pixels[c] = static_cast<unsigned char>(
                    data_colour(colours, values[c], mapping, palette, plane.fahrenheit));
        }
    }
    return STATUS_OK;
}

int check_data_plane(const DataPlane& plane, Report& report) {
    if (plane.rows <= 0 || plane.columns <= 0) return STATUS_OK;
    const auto columns = static_cast<std::size_t>(plane.columns);
    const std::unique_ptr<float[]> values(new (std::nothrow) float[columns]);
    const std::unique_ptr<unsigned char[]> graphics(new (std::nothrow) unsigned char[columns]);
    if (!values || !graphics) return STATUS_OK;  // the data plane reports it

    // Data rows show image row r - vertical shift: the deepest image row
    // read is the last row's, or, when the shift is negative, the one the
    // image's last row moves up to. Graphics rows are not shifted. (A
    // shift that cannot be read fails the data reads just the same.)
    int16_t shift = 0;
    mv_get_att_short(plane.dataset, plane.data_varid, "vertical_shift", &shift);
    const int data_row = shift < 0 ? std::max(plane.rows - 1 + shift, 0) : plane.rows - 1;
    const uint32_t count[2] = {1, static_cast<uint32_t>(plane.columns)};
    const uint32_t data_start[2] = {static_cast<uint32_t>(data_row), 0};
    const uint32_t graphics_start[2] = {static_cast<uint32_t>(plane.rows - 1), 0};
    if (mv_get_vara_float(plane.dataset, plane.data_varid, data_start, count, values.get()) ==
            MV_NOERR &&
        (!draws_graphics(plane) || mv_get_vara_uchar(plane.dataset, plane.graphics_varid,
                                                     graphics_start, count,
                                                     graphics.get()) == MV_NOERR))
        return STATUS_OK;
    // Some row fails: find the first, as the data plane would meet it.
    return draw_data_plane(nullptr, Palette{}, plane, report);
}
