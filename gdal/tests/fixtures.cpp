/*
 * Builds synthetic datasets in memory and returns each as a file name paired with encoded bytes,
 * leaving the writing to the caller. The pixel values are formulas of row and column, so every run
 * yields the same data. Attributes are set on the description before encoding, because the encoded
 * bytes are what a fixture keeps. The grid fixtures instead mark known latitudes and longitudes,
 * using the small projection helpers to find the rows and columns.
 */
#include "fixtures.h"

#include <cmath>
#include <numbers>

DatasetDescription varied(int data_id, int rows, int columns) {
    DatasetDescription ds = make_dataset(data_id, rows, columns);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            // The column enters squared, so the step between neighbouring pixels changes along a
            // row; row 2, column 3 gives 74 + 63 + 1 = 138. The added 1 keeps 0 free to mean a bad
            // pixel.
            const int value = (r * 37 + c * c * 7) % 1500 + 1;
            // Counts pixels through the whole image, so the bad ones drift from row to row: with
            // 130 columns, row 0 has them at 0, 41, 82 and 123, row 1 at 34, 75 and 116.
            const bool bad = (r * columns + c) % 41 == 0;
            // This kind takes no bad pixels from the formula; a 0 here comes only from the wrap at
            // 256.
            if (data_id == 3)
                ds.bytes[std::size_t(r) * columns + c] = static_cast<uint8_t>(value % 256);
            else if (data_id == 2)
                ds.words[std::size_t(r) * columns + c] = static_cast<uint16_t>(bad ? 0 : value * 9);
            else
                set_pixel(ds, r, c, bad ? 0 : value, (c / 3 + r) % 16);
        }
    }
    return ds;
}

std::vector<Fixture> kind_fixtures() {
    std::vector<Fixture> fixtures;
    fixtures.push_back({"infrared.mvd", encode_plain(varied(1, 700, 130))});
    fixtures.push_back({"visible.mvd", encode_plain(varied(0, 40, 80))});
    DatasetDescription shifted = varied(1, 30, 45);
    // Opposite signs and different sizes, so that swapping the two shifts or their directions
    // changes the result.
    set_attribute(shifted, "vertical_shift", 3);
    set_attribute(shifted, "horizontal_shift", -4);
    fixtures.push_back({"infrared_compressed.mvd", encode_compressed(shifted)});
    fixtures.push_back({"visible_compressed.mvd", encode_compressed(varied(0, 33, 71))});
    fixtures.push_back({"angle.mvd", encode_plain(varied(2, 20, 90))});
    DatasetDescription scan_time = varied(2, 20, 90);
    set_attribute_text(scan_time, "channel_number", "scan_time");
    fixtures.push_back({"scan_time.mvd", encode_plain(scan_time)});
    fixtures.push_back({"cloud.mvd", encode_plain(varied(3, 25, 160))});
    DatasetDescription raw = varied(1, 20, 70);
    set_attribute_text(raw, "calibration_type", "raw");
    fixtures.push_back({"raw.mvd", encode_plain(raw)});
    return fixtures;
}

namespace {

constexpr double north = 45, south = 30, west = -80, east = -60;

double mercator_y(double latitude) {
    return std::log(std::tan(std::numbers::pi / 4 + latitude * std::numbers::pi / 360));
}

// The row whose span holds the latitude.
int row_of(double latitude, int rows, bool mercator) {
    // Both forms give a fraction that is 0 at the north edge and 1 at the south edge, since rows
    // run southward.
    const double from_north = mercator ? (mercator_y(north) - mercator_y(latitude)) /
                                             (mercator_y(north) - mercator_y(south))
                                       : (north - latitude) / (north - south);
    // A latitude on the edge between two rows goes to the southern one: linear 40 over 240 rows is
    // 5 / 15 * 240 = row 80, while mercator gives 85.6, row 85. The south edge itself would give
    // rows, one past the last.
    return static_cast<int>(std::floor(from_north * rows));
}

int column_of(double longitude, int columns) {
    return static_cast<int>(std::floor((longitude - west) / (east - west) * columns));
}

}  // namespace

Fixture grid_fixture(const char* projection) {
    const int rows = 240, columns = 320;
    const bool mercator = std::string(projection) == "mercator";
    DatasetDescription ds = make_dataset(1, rows, columns);
    set_attribute_text(ds, "projection_type", projection);
    // The header holds angles in 1/128 degree: 30 becomes 3840 and -80 becomes -10240, both within
    // 16 bits.
    set_attribute(ds, "start_latitude", static_cast<int16_t>(south * 128));
    set_attribute(ds, "end_latitude", static_cast<int16_t>(north * 128));
    set_attribute(ds, "start_longitude", static_cast<int16_t>(west * 128));
    set_attribute(ds, "end_longitude", static_cast<int16_t>(east * 128));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) set_pixel(ds, r, c, 1200 + (r + c) % 100, 0);
    for (const double latitude : {35.0, 40.0}) {
        const int r = row_of(latitude, rows, mercator);
        for (int c = 0; c < columns; ++c) set_pixel(ds, r, c, 1200, 2);
    }
    // Over 320 columns these fall on columns 80, 160 and 240. Crossings with the latitude rows get
    // the same value and plane, so the order of the two loops does not matter.
    for (const double longitude : {-75.0, -70.0, -65.0}) {
        const int c = column_of(longitude, columns);
        for (int r = 0; r < rows; ++r) set_pixel(ds, r, c, 1200, 2);
    }
    return {std::string("grid_") + projection + ".mvd", encode_plain(ds)};
}

std::vector<Fixture> unmapped_fixtures() {
    std::vector<Fixture> fixtures;
    for (const char* projection : {"polar", "unmapped"}) {
        DatasetDescription ds = varied(1, 30, 80);
        set_attribute_text(ds, "projection_type", projection);
        fixtures.push_back({std::string(projection) + ".mvd", encode_plain(ds)});
    }
    return fixtures;
}
