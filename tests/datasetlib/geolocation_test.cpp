// Geolocation: the extent, the latitudes of rows and the longitudes of
// columns against formulas written out here, apart from the library's, and
// the headers that cannot be geolocated.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "dataset_writer.h"
#include "internal.h"
#include "marivue.h"
#include "test_support.h"

namespace {

constexpr double tolerance = 1e-6;  // degrees
constexpr double pi = 3.14159265358979323846;
constexpr double radius = 6378137.0;

struct Extent {
    const char* projection;                                               // projection_type text
    double start_latitude, end_latitude, start_longitude, end_longitude;  // degrees
    int rows, columns;
};

int16_t word_of(double degrees) { return static_cast<int16_t>(std::lround(degrees * 128)); }

DatasetDescription dataset_of(const Extent& e) {
    DatasetDescription ds = make_dataset(1, e.rows, e.columns);
    set_word(ds, 0, 0xD5D5);  // magic byte first in either byte order
    EXPECT_TRUE(set_attribute_text(ds, "projection_type", e.projection));
    set_attribute(ds, "start_latitude", word_of(e.start_latitude));
    set_attribute(ds, "end_latitude", word_of(e.end_latitude));
    set_attribute(ds, "start_longitude", word_of(e.start_longitude));
    set_attribute(ds, "end_longitude", word_of(e.end_longitude));
    return ds;
}

struct OpenDataset {
    int id = -1;
    explicit OpenDataset(const std::string& path) {
        EXPECT_EQ(mv_open(path.c_str(), MV_READ, &id), MV_NOERR) << path;
    }
    ~OpenDataset() {
        if (id >= 0) mv_close(id);
    }
};

// --- The convention, written out independently ---------------------------
// Edges: the header's values. Row 0 at the northern edge; column 0 at
// start_longitude, columns east, 360 added to an end not east of the start.
// Row i's centre is i + 1/2 rows from the northern edge, evenly in latitude
// (linear) or in y = ln tan(pi/4 + phi/2) (mercator).

double mercator_y(double latitude) { return std::log(std::tan(pi / 4 + latitude * pi / 360)); }
double latitude_of_y(double y) { return (2 * std::atan(std::exp(y)) - pi / 2) * 180 / pi; }

double expected_north(const Extent& e) { return std::fmax(e.start_latitude, e.end_latitude); }
double expected_south(const Extent& e) { return std::fmin(e.start_latitude, e.end_latitude); }
double expected_east(const Extent& e) {
    return e.end_longitude > e.start_longitude ? e.end_longitude : e.end_longitude + 360;
}

double expected_latitude(const Extent& e, int row) {
    const double n = expected_north(e), s = expected_south(e);
    const double from_north = (row + 0.5) / e.rows;
    if (std::string(e.projection) == "linear") return n - from_north * (n - s);
    return latitude_of_y(mercator_y(n) - from_north * (mercator_y(n) - mercator_y(s)));
}

double expected_longitude(const Extent& e, int column) {
    return e.start_longitude + (column + 0.5) * (expected_east(e) - e.start_longitude) / e.columns;
}

// clang-format off
const Extent good_extents[] = {
    // projection  start lat  end lat  start lon  end lon  rows columns
    {"mercator", 30, 45, -80, -60, 60, 80},         // start south of end
    {"mercator", 45, 30, -80, -60, 60, 80},         // start north of end
    {"linear", 40, 30, -75, -65, 4, 72},            // row centres 38.75 .. 31.25
    {"linear", 30, 40, -75, -65, 5, 70},
    {"mercator", 50, 60, 170, -170, 7, 90},         // across 180
    {"linear", -10.5, 10.5, 179.5, -179.5, 3, 70},  // across 180, on the equator
    {"mercator", -10, -45, 20, 40, 33, 70},         // southern hemisphere
    {"mercator", -60, -75.25, -70, -40.5, 9, 70},   // far south, fractional words
    {"mercator", 10, -10, 0, 1, 2, 70},             // across the equator
    {"linear", -90, 90, -180, 180, 180, 360},       // the whole Earth
    {"linear", 89.9921875, 60.0078125, 10, 11, 8, 70},
    {"mercator", 85.0546875, 84, -1, 1, 1, 70},     // one row
};
// clang-format on

// Checks every row, column and the extent of one open dataset.
void check_dataset(int id, const Extent& e) {
    SCOPED_TRACE(std::string(e.projection) + " " + std::to_string(e.start_latitude) + ".." +
                 std::to_string(e.end_latitude) + " " + std::to_string(e.start_longitude) + ".." +
                 std::to_string(e.end_longitude));
    mv_geolocation geo{};
    ASSERT_EQ(mv_inq_geolocation(id, &geo), MV_NOERR);
    const bool mercator = std::string(e.projection) == "mercator";
    EXPECT_EQ(geo.projection, mercator ? MV_MERCATOR : MV_LINEAR);
    EXPECT_EQ(geo.rows, e.rows);
    EXPECT_EQ(geo.columns, e.columns);
    // Edges come from the words exactly.
    EXPECT_EQ(geo.north, expected_north(e));
    EXPECT_EQ(geo.south, expected_south(e));
    EXPECT_EQ(geo.west, e.start_longitude);
    EXPECT_EQ(geo.east, expected_east(e));
    EXPECT_EQ(geo.epsg, mercator ? 3857 : 4326);
    ASSERT_NE(geo.crs_wkt, nullptr);
    ASSERT_NE(geo.crs_proj, nullptr);
    EXPECT_NE(std::string(geo.crs_wkt).find(mercator ? "\"3857\"]]" : "\"4326\"]]"),
              std::string::npos);

    // The geotransform: north-west corner and pixel size in projected units.
    const double unit = mercator ? radius * pi / 180 : 1.0;
    const double top = mercator ? radius * mercator_y(geo.north) : geo.north;
    const double bottom = mercator ? radius * mercator_y(geo.south) : geo.south;
    const double metre_tolerance = mercator ? 1e-3 : 1e-9;
    EXPECT_NEAR(geo.geotransform[0], e.start_longitude * unit, metre_tolerance);
    EXPECT_NEAR(geo.geotransform[1], (expected_east(e) - e.start_longitude) * unit / e.columns,
                metre_tolerance);
    EXPECT_EQ(geo.geotransform[2], 0.0);
    EXPECT_NEAR(geo.geotransform[3], top, metre_tolerance);
    EXPECT_EQ(geo.geotransform[4], 0.0);
    EXPECT_NEAR(geo.geotransform[5], (bottom - top) / e.rows, metre_tolerance);
    EXPECT_LT(geo.geotransform[5], 0.0);

    std::vector<double> latitudes(static_cast<std::size_t>(e.rows));
    std::vector<double> longitudes(static_cast<std::size_t>(e.columns));
    ASSERT_EQ(mv_get_latitudes(id, 0, static_cast<uint32_t>(e.rows), latitudes.data()), MV_NOERR);
    ASSERT_EQ(mv_get_longitudes(id, 0, static_cast<uint32_t>(e.columns), longitudes.data()),
              MV_NOERR);
    for (int r = 0; r < e.rows; ++r)
        EXPECT_NEAR(latitudes[static_cast<std::size_t>(r)], expected_latitude(e, r), tolerance)
            << "row " << r;
    for (int c = 0; c < e.columns; ++c)
        EXPECT_NEAR(longitudes[static_cast<std::size_t>(c)], expected_longitude(e, c), tolerance)
            << "column " << c;

    // A window gives the same values as the whole.
    if (e.rows > 2) {
        double middle[2];
        ASSERT_EQ(mv_get_latitudes(id, 1, 2, middle), MV_NOERR);
        EXPECT_EQ(middle[0], latitudes[1]);
        EXPECT_EQ(middle[1], latitudes[2]);
    }
    double last;
    ASSERT_EQ(mv_get_longitudes(id, static_cast<uint32_t>(e.columns - 1), 1, &last), MV_NOERR);
    EXPECT_EQ(last, longitudes.back());
}

TEST(Geolocation, RowsAndColumnsOfEachProjectionAndOrder) {
    ScratchDir dir;
    for (const Extent& e : good_extents) {
        ASSERT_TRUE(write_file(dir.file("dataset"), encode_plain(dataset_of(e))));
        OpenDataset open(dir.file("dataset"));
        check_dataset(open.id, e);
    }
}

// The cases must tell the convention from its likely misreadings: the
// header's values taken as the centres of the corner pixels, and row 0 at
// the southern edge. Each (but the one-row case for the first) puts some
// row at least a tenth of a pixel away from where they would.
TEST(Geolocation, CasesTellEdgesFromCentresAndNorthFromSouth) {
    for (const Extent& e : good_extents) {
        const double n = expected_north(e), s = expected_south(e);
        double as_centres = 0, reversed = 0;
        for (int r = 0; r < e.rows; ++r) {
            const double centre = e.rows == 1 ? n : n - r * (n - s) / (e.rows - 1);
            as_centres = std::fmax(as_centres, std::fabs(centre - expected_latitude(e, r)));
            reversed = std::fmax(reversed, std::fabs(expected_latitude(e, e.rows - 1 - r) -
                                                     expected_latitude(e, r)));
        }
        const double row_height = (n - s) / e.rows;
        EXPECT_GT(as_centres, row_height / 10) << e.start_latitude;
        if (e.rows > 1) {
            EXPECT_GT(reversed, row_height / 10) << e.start_latitude;
        }
    }
}

TEST(Geolocation, EitherByteOrderAndCompressedFiles) {
    ScratchDir dir;
    const Extent& e = good_extents[4];  // mercator across 180
    const DatasetDescription ds = dataset_of(e);
    ASSERT_TRUE(write_file(dir.file("big"), encode_plain(ds)));
    ASSERT_TRUE(write_file(dir.file("little"), encode_plain(ds, true)));
    ASSERT_TRUE(write_file(dir.file("compressed"), encode_compressed(ds)));
    {
        OpenDataset open(dir.file("big"));
        check_dataset(open.id, e);
    }
    {
        OpenDataset open(dir.file("compressed"));
        check_dataset(open.id, e);
    }
    ASSERT_NE(byte_order_flag(), ByteOrder::undetermined);
    const ValueSetting other_host(byte_order_flag(),
                                  host_is_big_endian() ? ByteOrder::swap : ByteOrder::no_swap);
    OpenDataset open(dir.file("little"));
    check_dataset(open.id, e);
}

// Both reads see the same grid when many threads ask at once.
TEST(Geolocation, ConcurrentReadsAgree) {
    ScratchDir dir;
    const Extent& e = good_extents[0];
    ASSERT_TRUE(write_file(dir.file("dataset"), encode_plain(dataset_of(e))));
    OpenDataset open(dir.file("dataset"));
    std::vector<double> expected(static_cast<std::size_t>(e.rows));
    ASSERT_EQ(mv_get_latitudes(open.id, 0, static_cast<uint32_t>(e.rows), expected.data()),
              MV_NOERR);
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (std::size_t t = 0; t < mismatches.size(); ++t)
        threads.emplace_back([&, t] {
            std::vector<double> got(expected.size());
            for (int round = 0; round < 200; ++round)
                if (mv_get_latitudes(open.id, 0, static_cast<uint32_t>(e.rows), got.data()) !=
                        MV_NOERR ||
                    got != expected)
                    ++mismatches[t];
        });
    for (auto& thread : threads) thread.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

TEST(Geolocation, HeadersThatCannotBeGeolocated) {
    const struct {
        const char* name;
        Extent extent;
        int16_t projection_code;  // -1: the extent's text
        int status;
        // clang-format off
    } cases[] = {
        {"equal latitudes", {"mercator", 40, 40, -80, -60, 10, 70}, -1, MV_EGEOLOC},
        {"equal longitudes", {"linear", 30, 40, -60, -60, 10, 70}, -1, MV_EGEOLOC},
        {"mercator at 90", {"mercator", 60, 90, -80, -60, 10, 70}, -1, MV_EGEOLOC},
        {"mercator at -90", {"mercator", -90, -60, -80, -60, 10, 70}, -1, MV_EGEOLOC},
        {"mercator beyond 90", {"mercator", 60, 95, -80, -60, 10, 70}, -1, MV_EGEOLOC},
        {"linear beyond -90", {"linear", -90.0078125, 0, -80, -60, 10, 70}, -1, MV_EGEOLOC},
        {"more than 360 degrees", {"linear", 0, 10, -200, 200, 10, 70}, -1, MV_EGEOLOC},
        // The words reach +-256 degrees: one wrap leaves these ends west of
        // or on the start, a negative or zero width.
        {"end west of start after the wrap", {"linear", 0, 10, 192, -254, 10, 70}, -1, MV_EGEOLOC},
        {"mercator end west after the wrap", {"mercator", 0, 10, 250, -120, 10, 70}, -1, MV_EGEOLOC},
        {"no width after the wrap", {"linear", 0, 10, 180, -180, 10, 70}, -1, MV_EGEOLOC},
        {"no width after the wrap, beyond 180", {"mercator", 0, 10, 200, -160, 10, 70}, -1, MV_EGEOLOC},
        {"no rows", {"linear", 30, 40, -80, -60, 0, 70}, -1, MV_EGEOLOC},
        {"negative rows", {"linear", 30, 40, -80, -60, -1, 70}, -1, MV_EGEOLOC},
        {"no columns", {"mercator", 30, 40, -80, -60, 10, 0}, -1, MV_EGEOLOC},
        {"polar", {"polar", 30, 40, -80, -60, 10, 70}, -1, MV_ENOGEOLOC},
        {"unmapped", {"unmapped", 30, 40, -80, -60, 10, 70}, -1, MV_ENOGEOLOC},
        {"no projection text", {"mercator", 30, 40, -80, -60, 10, 70}, 7, MV_ENOGEOLOC},
        {"negative projection", {"linear", 30, 40, -80, -60, 10, 70}, -3, MV_ENOGEOLOC},
        // Extents that stay usable: linear reaches the poles; 360 degrees.
        {"linear at the poles", {"linear", -90, 90, -180, 180, 10, 70}, -1, MV_NOERR},
        {"nearly 360 degrees", {"linear", 0, 10, 10, 9.9921875, 10, 70}, -1, MV_NOERR},
        {"a sliver after the wrap", {"mercator", 0, 10, 200, -159.9921875, 10, 70}, -1, MV_NOERR},
    };
    // clang-format on
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DatasetDescription ds = dataset_of(c.extent);
        if (c.projection_code != -1) set_word(ds, 6, static_cast<uint16_t>(c.projection_code));
        if (c.extent.rows < 0) set_word(ds, 34, static_cast<uint16_t>(c.extent.rows));
        ASSERT_TRUE(write_file(dir.file("dataset"), encode_plain(ds)));
        OpenDataset open(dir.file("dataset"));

        EXPECT_EQ(mv_inq_geolocation(open.id, nullptr), c.status);
        mv_geolocation geo{};
        geo.rows = 12345;
        EXPECT_EQ(mv_inq_geolocation(open.id, &geo), c.status);
        if (c.status != MV_NOERR) {
            EXPECT_EQ(geo.rows, 12345);  // written only on success
        }
        double value = 777;
        EXPECT_EQ(mv_get_latitudes(open.id, 0, 0, &value), c.status);
        EXPECT_EQ(mv_get_longitudes(open.id, 0, 0, &value), c.status);
        EXPECT_EQ(value, 777);
    }
}

// --- The pixel of a point, written out independently ---------------------
// Row k's northern edge lies k rows from the northern edge of the image,
// evenly in latitude or in y; column k's western edge k columns east of
// start_longitude.

double row_edge(const Extent& e, int k) {
    const double n = expected_north(e), s = expected_south(e);
    if (std::string(e.projection) == "linear") return n - k * (n - s) / e.rows;
    return latitude_of_y(mercator_y(n) - k * (mercator_y(n) - mercator_y(s)) / e.rows);
}
double column_edge(const Extent& e, int k) {
    return e.start_longitude + k * (expected_east(e) - e.start_longitude) / e.columns;
}

struct Pixel {
    int status, row, column;
};
Pixel nearest(int id, double latitude, double longitude) {
    Pixel p{-1, -7, -7};
    p.status = mv_nearest_pixel(id, latitude, longitude, &p.row, &p.column);
    return p;
}

// Every pixel's centre, in each turn of the Earth, and points just inside
// each of its edges; the image's own edges and points just beyond them.
TEST(Geolocation, NearestPixelOfCentresAndEdges) {
    ScratchDir dir;
    for (const Extent& e : good_extents) {
        SCOPED_TRACE(std::string(e.projection) + " " + std::to_string(e.start_latitude) + ".." +
                     std::to_string(e.end_latitude) + " " + std::to_string(e.start_longitude) +
                     ".." + std::to_string(e.end_longitude));
        ASSERT_TRUE(write_file(dir.file("dataset"), encode_plain(dataset_of(e))));
        OpenDataset open(dir.file("dataset"));
        const double width = expected_east(e) - e.start_longitude;
        // A fiftieth of a pixel: far more than rounding, far less than the
        // distance at which an other spacing of the rows would show.
        const double inside = 0.02;
        for (int r = 0; r < e.rows; ++r) {
            const double north = row_edge(e, r), south = row_edge(e, r + 1);
            const double lat_in_north = north + inside * (south - north);
            const double lat_in_south = south - inside * (south - north);
            for (int c = 0; c < e.columns; ++c) {
                const double lon = expected_longitude(e, c);
                for (const double turn : {-360.0, 0.0, 360.0}) {
                    const Pixel p = nearest(open.id, expected_latitude(e, r), lon + turn);
                    ASSERT_EQ(p.status, MV_NOERR) << r << "," << c << " turn " << turn;
                    ASSERT_EQ(p.row, r);
                    ASSERT_EQ(p.column, c) << turn;
                }
                const double west = column_edge(e, c), east = column_edge(e, c + 1);
                const double lons[] = {west + inside * (east - west),
                                       east - inside * (east - west)};
                for (const double lat : {lat_in_north, lat_in_south})
                    for (const double l : lons) {
                        const Pixel p = nearest(open.id, lat, l);
                        ASSERT_EQ(p.status, MV_NOERR);
                        ASSERT_EQ(p.row, r) << "latitude " << lat;
                        ASSERT_EQ(p.column, c) << "longitude " << l;
                    }
            }
        }
        // The outer edges hold the first and last pixels; beyond them, none.
        const double n = expected_north(e), s = expected_south(e), w = e.start_longitude;
        const Pixel north_west = nearest(open.id, n, w);
        const Pixel south_east = nearest(open.id, s, expected_east(e));
        EXPECT_EQ(north_west.status, MV_NOERR);
        EXPECT_EQ(north_west.row, 0);
        EXPECT_EQ(north_west.column, 0);
        EXPECT_EQ(south_east.status, MV_NOERR);
        EXPECT_EQ(south_east.row, e.rows - 1);
        EXPECT_EQ(south_east.column, width == 360 ? 0 : e.columns - 1);  // east is west again
        const double beyond = 1e-9;
        EXPECT_EQ(nearest(open.id, n + beyond, w + width / 2).status, MV_EINDEX);
        EXPECT_EQ(nearest(open.id, s - beyond, w + width / 2).status, MV_EINDEX);
        if (width < 360) {
            EXPECT_EQ(nearest(open.id, (n + s) / 2, w - beyond).status, MV_EINDEX);
            EXPECT_EQ(nearest(open.id, (n + s) / 2, expected_east(e) + beyond).status, MV_EINDEX);
            EXPECT_EQ(nearest(open.id, (n + s) / 2, w - beyond - 360).status, MV_EINDEX);
        }
    }
}

TEST(Geolocation, NearestPixelAcross180AndOutside) {
    ScratchDir dir;
    // 170 to 190 (stored as -170): 80 columns of a quarter degree; rows of
    // about 1.4 degrees. (Narrower images overlay the header's last words.)
    const Extent across = {"mercator", 50, 60, 170, -170, 7, 80};
    ASSERT_TRUE(write_file(dir.file("across"), encode_plain(dataset_of(across))));
    OpenDataset open(dir.file("across"));
    const struct {
        double latitude, longitude;
        Pixel expected;
    } cases[] = {
        {59.9, -170, {MV_NOERR, 0, 79}},  // the eastern edge, given west of 180
        {59.9, -170.5, {MV_NOERR, 0, 78}},   {59.9, -179.5, {MV_NOERR, 0, 42}},
        {59.9, 180, {MV_NOERR, 0, 40}},  // the line between two columns
        {59.9, -180, {MV_NOERR, 0, 40}},     {59.9, 179.5, {MV_NOERR, 0, 38}},
        {50.1, 170, {MV_NOERR, 6, 0}},       {50.1, 530, {MV_NOERR, 6, 0}},  // a turn further east
        {55, 169.999, {MV_EINDEX, -7, -7}},  {55, -169.999, {MV_EINDEX, -7, -7}},
        {55, 0, {MV_EINDEX, -7, -7}},        {60.001, 175, {MV_EINDEX, -7, -7}},
        {49.999, 175, {MV_EINDEX, -7, -7}},  {90, 175, {MV_EINDEX, -7, -7}},
        {-90, 175, {MV_EINDEX, -7, -7}},     {100, 175, {MV_EINDEX, -7, -7}},
        {NAN, 175, {MV_EINDEX, -7, -7}},     {55, NAN, {MV_EINDEX, -7, -7}},
        {55, INFINITY, {MV_EINDEX, -7, -7}}, {-INFINITY, 175, {MV_EINDEX, -7, -7}},
    };
    for (const auto& c : cases) {
        const Pixel p = nearest(open.id, c.latitude, c.longitude);
        EXPECT_EQ(p.status, c.expected.status) << c.latitude << ", " << c.longitude;
        EXPECT_EQ(p.row, c.expected.row) << c.latitude << ", " << c.longitude;
        EXPECT_EQ(p.column, c.expected.column) << c.latitude << ", " << c.longitude;
    }

    // Literal lines between pixels: 40 to 30 in four rows of 2.5 degrees,
    // -75 to -65 in 72 columns; a point on a line goes south and east.
    const Extent literal = {"linear", 40, 30, -75, -65, 4, 72};
    ASSERT_TRUE(write_file(dir.file("literal"), encode_plain(dataset_of(literal))));
    OpenDataset plain(dir.file("literal"));
    const Pixel on_lines = nearest(plain.id, 37.5, -70);
    EXPECT_EQ(on_lines.status, MV_NOERR);
    EXPECT_EQ(on_lines.row, 1);
    EXPECT_EQ(on_lines.column, 36);
    EXPECT_EQ(nearest(plain.id, 35, -75).row, 2);
    EXPECT_EQ(nearest(plain.id, 30, -65).row, 3);
    // Either output may be left out.
    int row = -7;
    EXPECT_EQ(mv_nearest_pixel(plain.id, 31, -74, &row, nullptr), MV_NOERR);
    EXPECT_EQ(row, 3);
    EXPECT_EQ(mv_nearest_pixel(plain.id, 31, -74, nullptr, nullptr), MV_NOERR);
}

// The statuses of mv_inq_geolocation come first, even for a point that no
// image holds.
TEST(Geolocation, NearestPixelStatusesInOrder) {
    ScratchDir dir;
    const struct {
        const char* projection;
        double end_longitude;
        int status;
    } cases[] = {
        {"polar", -60, MV_ENOGEOLOC},
        {"unmapped", -60, MV_ENOGEOLOC},
        {"linear", -80, MV_EGEOLOC},  // equal longitudes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.projection);
        const Extent e = {c.projection, 30, 40, -80, c.end_longitude, 10, 70};
        ASSERT_TRUE(write_file(dir.file("dataset"), encode_plain(dataset_of(e))));
        OpenDataset open(dir.file("dataset"));
        EXPECT_EQ(nearest(open.id, 35, -70).status, c.status);
        const Pixel p = nearest(open.id, NAN, NAN);
        EXPECT_EQ(p.status, c.status);
        EXPECT_EQ(p.row, -7);
        EXPECT_EQ(p.column, -7);
    }
    int row;
    for (int bad : {-1, int{MV_MAX_OPEN}, 12345})
        EXPECT_EQ(mv_nearest_pixel(bad, 35, -70, &row, &row), MV_EBADID);
}

TEST(Geolocation, WindowsAndIds) {
    ScratchDir dir;
    const Extent e = {"linear", 40, 30, -75, -65, 4, 72};
    ASSERT_TRUE(write_file(dir.file("dataset"), encode_plain(dataset_of(e))));
    OpenDataset open(dir.file("dataset"));

    // Literal centres of the four rows, 2.5 degrees high.
    double latitudes[4];
    ASSERT_EQ(mv_get_latitudes(open.id, 0, 4, latitudes), MV_NOERR);
    EXPECT_EQ(latitudes[0], 38.75);
    EXPECT_EQ(latitudes[1], 36.25);
    EXPECT_EQ(latitudes[2], 33.75);
    EXPECT_EQ(latitudes[3], 31.25);

    const struct {
        uint32_t start, count;
        int rows_status, columns_status;
    } windows[] = {
        {0, 4, MV_NOERR, MV_NOERR},
        {3, 1, MV_NOERR, MV_NOERR},
        {4, 0, MV_NOERR, MV_NOERR},
        {0, 5, MV_EINDEX, MV_NOERR},
        {4, 1, MV_EINDEX, MV_NOERR},
        {72, 0, MV_EINDEX, MV_NOERR},
        {71, 2, MV_EINDEX, MV_EINDEX},
        {1, 0xFFFFFFFFu, MV_EINDEX, MV_EINDEX},
        {0xFFFFFFFFu, 1, MV_EINDEX, MV_EINDEX},
    };
    for (const auto& w : windows) {
        std::vector<double> out(w.count > 100 ? 1 : w.count + 1, 777.0);
        EXPECT_EQ(mv_get_latitudes(open.id, w.start, w.count, out.data()), w.rows_status)
            << w.start << "+" << w.count;
        if (w.rows_status != MV_NOERR) {
            EXPECT_EQ(out[0], 777.0);
        }
        EXPECT_EQ(mv_get_longitudes(open.id, w.start, w.count, out.data()), w.columns_status)
            << w.start << "+" << w.count;
        EXPECT_EQ(out.back(), 777.0);  // nothing beyond count
    }

    double value;
    for (int bad : {-1, int{MV_MAX_OPEN}, open.id + 1}) {
        EXPECT_EQ(mv_inq_geolocation(bad, nullptr), MV_EBADID);
        EXPECT_EQ(mv_get_latitudes(bad, 0, 1, &value), MV_EBADID);
        EXPECT_EQ(mv_get_longitudes(bad, 0, 1, &value), MV_EBADID);
    }
}

}  // namespace
