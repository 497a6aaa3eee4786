/*
 * Builds the sample datasets in memory and returns them as named file images. For each image size,
 * a grid first gets its row and column centres by a round trip through the dataset library;
 * per-pixel fields or formulas are then evaluated at those centres and stored as counts under a
 * common header. The share of non-zero pixels is recorded last, once the pixels are final, and the
 * description is then encoded. Failures in locating a grid leave as std::runtime_error, which the
 * caller has to catch.
 */
#include "scenes.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "dataset_writer.h"
#include "geography.h"
#include "marivue.h"

namespace {

// These are bit values, joined with | into the graphics argument of set_pixel; they end up in the
// low four bits of a pixel word.
constexpr int graphics_land = 1;       // plane 1
constexpr int graphics_graticule = 2;  // plane 2
constexpr unsigned bad_pixel_seed = 41;

// Counts of the temperature calibration: 0.1-degree steps below -3.15 C,
// 0.05-degree steps from -3.15 to 36.85 C, 0.1-degree steps above.
int temperature_counts(double celsius) {
    // The pieces meet: -3.15 C gives 921 and 36.85 C gives 1721 from either side. The first switch
    // lies at -3.2 because the coarse formula gives 920.5 there, just where rounding passes from
    // 920 to 921. For example, 20 C gives 23.15 / 0.05 + 921 = 1384.
    double counts;
    if (celsius < -3.2)
        counts = (celsius + 95.15) / 0.1 + 1.0;
    else if (celsius <= 36.85)
        counts = (celsius + 3.15) / 0.05 + 921.0;
    else
        counts = (celsius - 36.85) / 0.1 + 1721.0;
    // The lower bound keeps 0 free as the mark of bad data; 2047 is the largest value that eleven
    // bits hold.
    return std::clamp(static_cast<int>(std::lround(counts)), 1, 2047);
}

int albedo_counts(double percent) {
    // Zero percent is count 1, since 0 means bad data, and 10 percent is 204.7 + 1, rounded to
    // 206. At 100 percent the formula reaches 2048, which the clamp brings down to 2047.
    return std::clamp(static_cast<int>(std::lround(percent / 0.04885198175907135 + 1.0)), 1, 2047);
}

int16_t scaled(double value, double divisor) {
    // The product must fit 16 bits: at 128 steps per degree that allows just under 256 degrees, so
    // -80 becomes -10240 without trouble.
    return static_cast<int16_t>(std::lround(value * divisor));
}

// The header that all samples share: the satellite, the Mercator frame of
// the grid and the times of the pass.
DatasetDescription sample_dataset(int data_id, const SceneGrid& grid) {
    // The id also decides the storage that the scene functions fill: words for 0, 1 and 2, bytes
    // for 3.
    DatasetDescription ds = make_dataset(data_id, grid.rows, grid.columns);
    set_attribute_text(ds, "satellite_id", "sorvan-14");
    set_attribute_text(ds, "satellite_type", "afternoon");
    set_attribute_text(ds, "data_set_type", "hrpt");
    set_attribute_text(ds, "projection_type", "mercator");
    // Edges of the grid, not pixel centres, in 1/128 degree: 45 N is stored as 5760.
    set_attribute(ds, "start_latitude", scaled(scene_south(grid), 128));
    set_attribute(ds, "end_latitude", scaled(scene_north, 128));
    set_attribute(ds, "start_longitude", scaled(scene_west, 128));
    set_attribute(ds, "end_longitude", scaled(scene_east, 128));
    // Hundredths of a kilometre.
    set_attribute(ds, "resolution", scaled(pixel_kilometres(grid), 100));
    set_attribute_text(ds, "orbit_type", "ascending");
    set_attribute_text(ds, "orbit_time", "day");
    // Rows and columns count from 1 here, so the end values equal the grid's size.
    set_attribute(ds, "start_row", 1);
    set_attribute(ds, "start_column", 1);
    set_attribute(ds, "end_row", static_cast<int16_t>(grid.rows));
    set_attribute(ds, "end_column", static_cast<int16_t>(grid.columns));
    set_attribute(ds, "orbit_start_year", 1999);
    // Day 312 of 1999 is 8 November, so this has to change together with the month * 100 + day
    // value below it.
    set_attribute(ds, "orbit_start_day", 312);
    set_attribute(ds, "orbit_start_month_day", 1108);
    set_attribute(ds, "orbit_start_hour_minute", 1852);
    set_attribute(ds, "orbit_start_second", 17);
    set_attribute(ds, "orbit_start_millisecond", 340);
    set_attribute(ds, "orbit_end_year", 1999);
    set_attribute(ds, "orbit_end_day", 312);
    set_attribute(ds, "orbit_end_month_day", 1108);
    set_attribute(ds, "orbit_end_hour_minute", 1906);
    set_attribute(ds, "orbit_end_second", 41);
    set_attribute(ds, "orbit_end_millisecond", 905);
    return ds;
}

// A grid whose row and column centres are the dataset library's for the
// samples' header: written to a scratch file, opened (and the file then
// removed), and asked.
SceneGrid located_grid(int rows, int columns) {
    // The centres are still empty when sample_dataset reads this grid, so the header may depend
    // only on its size and extent.
    SceneGrid grid = scene_grid(rows, columns);
    const char* folder = std::getenv("TMPDIR");
    std::string name = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") +
                       "/make_samples.XXXXXX";
    // mkstemp replaces the X's in place, so name holds the real path from here on.
    const int fd = mkstemp(name.data());
    if (fd < 0) throw std::runtime_error("cannot create a scratch file in " + name);
    // Only the reserved name is needed, as write_file and mv_open both work by path.
    close(fd);
    const bool written = write_file(name, encode_plain(sample_dataset(1, grid)));
    int id = -1;
    const int opened = written ? mv_open(name.c_str(), MV_READ, &id) : MV_EACCESS;
    // Removed before the result is checked, so a failed open leaves no file behind either. The
    // calls below use only the id.
    unlink(name.c_str());
    if (opened != MV_NOERR) throw std::runtime_error(name + ": " + mv_strerror(opened));
    // The library writes straight into these vectors, so they must have their full length first.
    grid.latitudes.resize(static_cast<std::size_t>(rows));
    grid.longitudes.resize(static_cast<std::size_t>(columns));
    int status = mv_get_latitudes(id, 0, static_cast<uint32_t>(rows), grid.latitudes.data());
    if (status == MV_NOERR)
        status = mv_get_longitudes(id, 0, static_cast<uint32_t>(columns), grid.longitudes.data());
    // Closed before the status is checked, so that the throw does not leave the dataset open.
    mv_close(id);
    if (status != MV_NOERR)
        throw std::runtime_error(std::string("geolocation: ") + mv_strerror(status));
    return grid;
}

std::size_t index(const SceneGrid& grid, int row, int column) {
    // Row-major, the order of the field vectors and of the dataset's words and bytes. Widening
    // before the multiplication keeps large grids from overflowing int.
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(grid.columns) +
           static_cast<std::size_t>(column);
}

void set_percent_non_zero(DatasetDescription& ds) {
    std::size_t non_zero = 0, total = 0;
    if (ds.pixel_size == 2) {
        // The mask takes the eleven value bits, 4 to 14, so a bad pixel that carries only graphics
        // counts as zero.
        for (const uint16_t word : ds.words) non_zero += (word & 0x7FF0) != 0;
        total = ds.words.size();
    } else {
        for (const uint8_t byte : ds.bytes) non_zero += byte != 0;
        total = ds.bytes.size();
    }
    // An empty dataset gets no attribute and no division by zero. The percentage is cut, not
    // rounded: 999 of 1000 gives 99.
    if (total > 0)
        set_attribute(ds, "percent_non_zero", static_cast<int16_t>(non_zero * 100 / total));
}

// Sea-surface temperature seen through channel 4: land and a few dropped
// pixels and scan-line pieces are bad data; clouds are cold.
DatasetDescription infrared_scene(const SceneGrid& grid, const SceneFields& f) {
    DatasetDescription ds = sample_dataset(1, grid);
    set_attribute_text(ds, "channel_number", "avhrr_ch4");
    set_attribute_text(ds, "nonlinearity_correction", "yes");
    for (int r = 0; r < grid.rows; ++r)
        for (int c = 0; c < grid.columns; ++c) {
            const std::size_t i = index(grid, r, c);
            int graphics = f.graticule[i] ? graphics_graticule : 0;
            int value;
            if (f.land[i]) {
                graphics |= graphics_land;
                // Zero is bad data, a count that temperature_counts cannot return.
                value = 0;
            } else {
                // Skin temperature a little below the bulk, then cloud.
                const double surface = f.sea_celsius[i] - 0.4;
                // Cover mixes linearly from surface to cloud top: a sea of 20.4 C has a skin of 20
                // C, and half cover with a top at -20 C is seen as 0 C, count 984.
                const double seen = surface + (f.cloud_top_celsius[i] - surface) * f.cloud[i];
                value = temperature_counts(seen);
            }
            // Drops about one pixel in a thousand; its graphics bits are kept.
            if (hash_unit(r, c, bad_pixel_seed) < 0.001) value = 0;
            set_pixel(ds, r, c, value, graphics);
        }
    // Two scan lines with pieces lost in reception.
    const int dropped_row = grid.rows * 7 / 10;
    // With 300 rows and 400 columns this is row 210, columns 40 to 171. Passing the word's low
    // four bits back in keeps the graphics while the value becomes 0.
    for (int c = grid.columns / 10; c < grid.columns * 43 / 100; ++c)
        set_pixel(ds, dropped_row, c, 0, ds.words[index(grid, dropped_row, c)] & 0x0F);
    // The shorter piece, columns 40 to 95 at that size, lies one row down, so the grid must have a
    // row after dropped_row.
    for (int c = grid.columns / 10; c < grid.columns * 24 / 100; ++c)
        set_pixel(ds, dropped_row + 1, c, 0, ds.words[index(grid, dropped_row + 1, c)] & 0x0F);
    // Has to follow the dropped pieces, or they would still count as non-zero.
    set_percent_non_zero(ds);
    return ds;
}

// Albedo of channel 1: dark sea, brighter shelf water and land, white
// clouds; the coastline as plane 1 and the graticule as plane 2.
DatasetDescription visible_scene(const SceneGrid& grid, const SceneFields& f) {
    DatasetDescription ds = sample_dataset(0, grid);
    set_attribute_text(ds, "channel_number", "avhrr_ch1");
    set_attribute_text(ds, "sun_normalization", "yes");
    for (int r = 0; r < grid.rows; ++r)
        for (int c = 0; c < grid.columns; ++c) {
            const std::size_t i = index(grid, r, c);
            const LonLat p = pixel_centre(grid, r, c);
            double surface;
            if (f.land[i]) {
                surface = f.land_albedo[i];
            } else {
                // Shelf brightening falls off with distance: 2.8 percent at the coast, about 1.0
                // at 35 km.
                const double turbid = 2.8 * std::exp(-f.coast_km[i] / 35.0);
                // A smooth bright patch centred on 66 W, 35.5 N, adding at most 1.6 percent.
                const double glint = 1.6 * std::exp(-std::pow((p.lon + 66.0) / 5.0, 2) -
                                                    std::pow((p.lat - 35.5) / 3.0, 2));
                surface = 3.2 + turbid + glint + 0.25 * (hash_unit(r, c, 51U) - 0.5);
            }
            // Cover acts twice, brightening the cloud and hiding the surface. At 0.5 the cloud has
            // 54 percent, and over a surface of 4 percent the pixel gets 29.
            const double cloud_albedo = 28.0 + 52.0 * f.cloud[i];
            const double albedo = surface + (cloud_albedo - surface) * f.cloud[i];
            // Only the shore pixels set the land bit here, whereas the infrared scene sets it on
            // all land.
            const int graphics =
                (f.coastline[i] ? graphics_land : 0) | (f.graticule[i] ? graphics_graticule : 0);
            set_pixel(ds, r, c, albedo_counts(albedo), graphics);
        }
    set_percent_non_zero(ds);
    return ds;
}

DatasetDescription ancillary_dataset(const SceneGrid& grid, const char* channel) {
    // Callers store raw numbers directly into words, without set_pixel, so there are no graphics
    // bits.
    DatasetDescription ds = sample_dataset(2, grid);
    set_attribute_text(ds, "channel_number", channel);
    set_attribute_text(ds, "calibration_type", "raw");
    return ds;
}

// Solar zenith angle in 1/128 degree, stored plus one (0 is bad data).
DatasetDescription solar_zenith_scene(const SceneGrid& grid) {
    DatasetDescription ds = ancillary_dataset(grid, "solar_zenith");
    for (int r = 0; r < grid.rows; ++r)
        for (int c = 0; c < grid.columns; ++c) {
            // Each pixel is computed for its own scan time, so the angle follows the pass as well
            // as the position.
            const double zenith =
                solar_zenith_degrees(pixel_centre(grid, r, c), scan_hours(grid, r, c));
            // A zenith of 60 degrees is stored as 7681; even 180 degrees gives 23041, which fits
            // the word.
            ds.words[index(grid, r, c)] = static_cast<uint16_t>(std::lround(zenith * 128.0) + 1);
        }
    set_percent_non_zero(ds);
    return ds;
}

// Scan time as hours * 100 + minutes.
DatasetDescription scan_time_scene(const SceneGrid& grid) {
    DatasetDescription ds = ancillary_dataset(grid, "scan_time");
    for (int r = 0; r < grid.rows; ++r)
        for (int c = 0; c < grid.columns; ++c) {
            const double hours = scan_hours(grid, r, c);
            const int whole = static_cast<int>(hours);
            // Cutting rather than rounding keeps the minutes below 60: 18.875 hours gives 52.5,
            // stored as 1852.
            const int minutes = static_cast<int>((hours - whole) * 60.0);
            ds.words[index(grid, r, c)] = static_cast<uint16_t>(whole * 100 + minutes);
        }
    set_percent_non_zero(ds);
    return ds;
}

// Cloud probability in percent, 0 to 100.
DatasetDescription cloud_scene(const SceneGrid& grid, const SceneFields& f) {
    DatasetDescription ds = sample_dataset(3, grid);
    set_attribute_text(ds, "channel_number", "cloud");
    set_attribute_text(ds, "calibration_type", "raw");
    for (int r = 0; r < grid.rows; ++r)
        for (int c = 0; c < grid.columns; ++c) {
            const std::size_t i = index(grid, r, c);
            // The gain makes cover above about 0.87 a full 100 percent, while the noise gives
            // clear sky up to 4. Cover 0.4 with a hash of 0.5 gives 48.
            const double probability =
                std::clamp(f.cloud[i] * 1.15 + 0.04 * hash_unit(r, c, 61U), 0.0, 1.0);
            ds.bytes[i] = static_cast<uint8_t>(std::lround(probability * 100.0));
        }
    set_percent_non_zero(ds);
    return ds;
}

}  // namespace

std::vector<SampleFile> make_sample_files() {
    std::vector<SampleFile> files;
    // The three sizes share one 3:4 shape, so they cover the same area at 0.05, 0.0625 and 0.1
    // degrees per pixel.
    const SceneGrid infrared_grid = located_grid(300, 400);
    // Built once and encoded twice, so that the compressed and plain files hold the same pixels.
    const DatasetDescription infrared = infrared_scene(infrared_grid, scene_fields(infrared_grid));
    files.push_back({"gulf_stream_ir.mvd", encode_compressed(infrared)});
    files.push_back({"gulf_stream_ir_plain.mvd", encode_plain(infrared)});

    const SceneGrid visible_grid = located_grid(240, 320);
    files.push_back({"gulf_stream_vis.mvd",
                     encode_plain(visible_scene(visible_grid, scene_fields(visible_grid)))});

    // One grid serves three datasets, whose pixels therefore match one to one; only the cloud mask
    // needs the scene fields.
    const SceneGrid coarse_grid = located_grid(150, 200);
    files.push_back({"gulf_stream_solzen.mvd", encode_plain(solar_zenith_scene(coarse_grid))});
    files.push_back({"gulf_stream_scantime.mvd", encode_plain(scan_time_scene(coarse_grid))});
    files.push_back({"gulf_stream_cloud.mvd",
                     encode_plain(cloud_scene(coarse_grid, scene_fields(coarse_grid)))});
    return files;
}
