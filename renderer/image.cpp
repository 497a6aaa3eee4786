// Image composition: size, frames, and the data area with its graphics
// planes, read one row at a time before the image is made.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include <gdfontg.h>

#include "marivue.h"
#include "renderer.h"
#include "rounding.h"
#include "value_cache.h"

namespace {

// Where data row 0, column 0 is drawn.
constexpr int data_origin = 11;

// Data colours of values met before; a miss computes the mapping. NaNs
// (the cache's empty entries among them) take the bad-data colour.
int data_colour(ValueCache<int>& cache, float v, const ValueMapping& mapping,
                const Palette& palette, bool fahrenheit) {
    if (const int* known = cache.find(v)) return *known;
    const int n = static_cast<int>(palette.data.size());
    const int slot = data_colour_slot(v, mapping, n, fahrenheit);
    return cache.store(v, slot < 0 ? palette.bad : palette.data[static_cast<std::size_t>(slot)]);
}

// Whether the data plane reads graphics rows: the dataset has them and
// some plane is to be drawn.
bool draws_graphics(const DataPlane& plane) {
    return plane.graphics_varid >= 0 && (plane.plane_colour_mask | plane.dynamic_plane_mask) != 0;
}

// Reads row r of the plane into pixels as palette indices. Returns 0, or
// the library's code of a failed read with report filled.
int read_row(DataArea& area, ValueCache<int>& colours, int r, unsigned char* pixels,
             Report& report) {
    const DataPlane& plane = area.plane;
    const Palette& palette = *area.palette;
    const uint32_t start[2] = {static_cast<uint32_t>(r), 0};
    const uint32_t count[2] = {1, static_cast<uint32_t>(plane.columns)};
    int status =
        mv_get_vara_float(plane.dataset, plane.data_varid, start, count, area.values.get());
    if (status != MV_NOERR) return fail_library(report, status, plane.variable);
    if (area.graphics) {
        status = mv_get_vara_uchar(plane.dataset, plane.graphics_varid, start, count,
                                   area.graphics.get());
        if (status != MV_NOERR) return fail_library(report, status, "graphics");
    }
    const int n = static_cast<int>(palette.data.size());
    const ValueMapping mapping = value_mapping(n, plane.minimum, plane.maximum);
    for (std::size_t c = 0; c < area.columns; ++c) {
        int colour = data_colour(colours, area.values[c], mapping, palette, plane.fahrenheit);
        if (area.graphics)
            colour = overlay_planes(colour, area.graphics[c], plane.plane_colour_mask,
                                    plane.dynamic_plane_mask, palette);
        pixels[c] = static_cast<unsigned char>(colour);
    }
    ++area.rows_read;
    return STATUS_OK;
}

// Where data row r lies in the image: inside it, where gdImageSetPixel of
// a plain colour on a palette image stores the index in the pixel's row,
// so that a whole row is stored at once, without the per-pixel checks.
unsigned char* image_row(gdImagePtr image, int r) {
    return image->pixels[data_origin + r] + data_origin;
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
    const auto scale =
        static_cast<float>(static_cast<double>(n - 1) / (static_cast<double>(maximum) - minimum));
    const auto offset = static_cast<float>(-(static_cast<double>(scale) * minimum));
    return {scale, offset};
}

int data_colour_slot(float v, const ValueMapping& mapping, int n, bool fahrenheit) {
    if (v == MV_BAD_VALUE) return -1;
    const double u = fahrenheit ? static_cast<double>(v) * 1.8 + 32.0 : static_cast<double>(v);
    const auto x = static_cast<float>(static_cast<double>(mapping.scale) * u + mapping.offset);
    if (std::isnan(x)) return -1;
    const double k = round_half_away(x);
    if (k < 0.0) return -1;
    if (k > n - 1) return n - 1;
    return static_cast<int>(k);
}

int overlay_planes(int colour, unsigned g, uint8_t plane_colour_mask, uint8_t dynamic_plane_mask,
                   const Palette& palette) {
    if ((g & (plane_colour_mask | dynamic_plane_mask)) == 0) return colour;
    // Later planes override earlier ones: plane 2 shows over 3, 1 and 4.
    static constexpr int plane_order[] = {4, 1, 3, 2};
    for (const int p : plane_order) {
        const unsigned bit = 1u << (p - 1);
        if ((g & bit) == 0) continue;
        if (plane_colour_mask & bit) {
            colour = palette.planes[static_cast<std::size_t>(p - 1)];
        } else if (dynamic_plane_mask & bit) {
            const Rgb& rgb = palette.colours[static_cast<std::size_t>(colour)];
            const double luminance = 0.299 * rgb.r + 0.587 * rgb.g + 0.114 * rgb.b;
            colour = luminance >= 127.0 ? palette.black : palette.white;
        }
    }
    return colour;
}

int read_held_rows(const DataPlane& plane, const Palette& palette, DataArea& area, Report& report) {
    area.plane = plane;
    area.palette = &palette;
    if (plane.rows <= 0 || plane.columns <= 0) return STATUS_OK;  // frames and legend only
    area.columns = static_cast<std::size_t>(plane.columns);

    area.values.reset(new (std::nothrow) float[area.columns]);
    if (!area.values)
        return fail(report, STATUS_NO_MEMORY_FOR_DATA_ROW, "malloc",
                    "unable to allocate data memory");
    if (draws_graphics(plane)) {
        area.graphics.reset(new (std::nothrow) unsigned char[area.columns]);
        if (!area.graphics)
            return fail(report, STATUS_NO_MEMORY_FOR_GRAPHICS_ROW, "malloc",
                        "unable to allocate graphics memory");
    }
    // The held rows are the image's memory taken early: the same report
    // as when gd cannot make the image.
    area.held_rows = static_cast<int>(
        std::min<std::size_t>(static_cast<std::size_t>(plane.rows),
                              std::max<std::size_t>(1, held_area_bytes / area.columns)));
    area.held.reset(
        new (std::nothrow) unsigned char[static_cast<std::size_t>(area.held_rows) * area.columns]);
    if (!area.held)
        return fail(report, STATUS_NO_MEMORY_FOR_IMAGE, "gdImageCreate", "can't create image");

    ValueCache<int> colours(palette.bad);
    for (int r = 0; r < area.held_rows; ++r) {
        unsigned char* pixels = area.held.get() + static_cast<std::size_t>(r) * area.columns;
        const int status = read_row(area, colours, r, pixels, report);
        if (status != STATUS_OK) return status;
    }
    return STATUS_OK;
}

int draw_data_area(gdImagePtr image, DataArea& area, Report& report) {
    if (area.columns == 0) return STATUS_OK;  // no data area
    for (int r = 0; r < area.held_rows; ++r)
        std::memcpy(image_row(image, r),
                    area.held.get() + static_cast<std::size_t>(r) * area.columns, area.columns);
    area.held.reset();
    ValueCache<int> colours(area.palette->bad);
    for (int r = area.rows_read; r < area.plane.rows; ++r) {
        const int status = read_row(area, colours, r, image_row(image, r), report);
        if (status != STATUS_OK) return status;
    }
    return STATUS_OK;
}
