// Geolocation of mercator and linear datasets: the image's extent read from
// the header, the latitudes and longitudes of the centres of its rows and
// columns, and the pixel of a point (the convention is set out in
// marivue.h).
//
// Everything here comes from the header that mv_open kept, which no
// operation changes, so any number of threads may ask at once.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "internal.h"

namespace {

// Header words of the extent. The latitudes and longitudes are stored as
// degrees times 128; word / 128.0 is exact in a double.
enum : int16_t {
    OFFSET_PROJECTION_TYPE = 6,
    OFFSET_START_LATITUDE = 8,
    OFFSET_END_LATITUDE = 10,
    OFFSET_START_LONGITUDE = 12,
    OFFSET_END_LONGITUDE = 14,
};
constexpr double degrees_per_unit = 1.0 / 128.0;

// The sphere of EPSG:3857.
constexpr double earth_radius = 6378137.0;
constexpr double radians_per_degree = std::numbers::pi / 180.0;

constexpr const char* mercator_wkt =
    "PROJCS[\"WGS 84 / Pseudo-Mercator\","
    "GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\","
    "SPHEROID[\"WGS 84\",6378137,298.257223563,AUTHORITY[\"EPSG\",\"7030\"]],"
    "AUTHORITY[\"EPSG\",\"6326\"]],"
    "PRIMEM[\"Greenwich\",0,AUTHORITY[\"EPSG\",\"8901\"]],"
    "UNIT[\"degree\",0.0174532925199433,AUTHORITY[\"EPSG\",\"9122\"]],"
    "AUTHORITY[\"EPSG\",\"4326\"]],"
    "PROJECTION[\"Mercator_1SP\"],"
    "PARAMETER[\"central_meridian\",0],PARAMETER[\"scale_factor\",1],"
    "PARAMETER[\"false_easting\",0],PARAMETER[\"false_northing\",0],"
    "UNIT[\"metre\",1,AUTHORITY[\"EPSG\",\"9001\"]],"
    "AXIS[\"Easting\",EAST],AXIS[\"Northing\",NORTH],"
    "EXTENSION[\"PROJ4\",\"+proj=merc +a=6378137 +b=6378137 +lat_ts=0 +lon_0=0 +x_0=0 +y_0=0 "
    "+k=1 +units=m +nadgrids=@null +wktext +no_defs\"],"
    "AUTHORITY[\"EPSG\",\"3857\"]]";
constexpr const char* mercator_proj =
    "+proj=merc +a=6378137 +b=6378137 +lat_ts=0 +lon_0=0 +x_0=0 +y_0=0 +k=1 +units=m "
    "+nadgrids=@null +wktext +no_defs";

constexpr const char* linear_wkt =
    "GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\","
    "SPHEROID[\"WGS 84\",6378137,298.257223563,AUTHORITY[\"EPSG\",\"7030\"]],"
    "AUTHORITY[\"EPSG\",\"6326\"]],"
    "PRIMEM[\"Greenwich\",0,AUTHORITY[\"EPSG\",\"8901\"]],"
    "UNIT[\"degree\",0.0174532925199433,AUTHORITY[\"EPSG\",\"9122\"]],"
    "AXIS[\"Latitude\",NORTH],AXIS[\"Longitude\",EAST],"
    "AUTHORITY[\"EPSG\",\"4326\"]]";
constexpr const char* linear_proj = "+proj=longlat +datum=WGS84 +no_defs";

// The spherical Mercator ordinate of a latitude, on the unit sphere:
// ln tan(pi/4 + phi/2), in the form that keeps its precision near the
// equator.
double mercator_y(double latitude) { return std::asinh(std::tan(latitude * radians_per_degree)); }

// The latitude of a spherical Mercator ordinate on the unit sphere.
double mercator_latitude(double y) { return std::atan(std::sinh(y)) / radians_per_degree; }

// Reads and checks the header's projection and extent into *geo: MV_NOERR,
// MV_EREADATT, MV_ENOGEOLOC or MV_EGEOLOC.
int read_geolocation(const Dataset& ds, mv_geolocation* geo) {
    int16_t projection, start_latitude, end_latitude, start_longitude, end_longitude;
    if (header_word(ds, OFFSET_PROJECTION_TYPE, &projection) != 0 ||
        header_word(ds, OFFSET_START_LATITUDE, &start_latitude) != 0 ||
        header_word(ds, OFFSET_END_LATITUDE, &end_latitude) != 0 ||
        header_word(ds, OFFSET_START_LONGITUDE, &start_longitude) != 0 ||
        header_word(ds, OFFSET_END_LONGITUDE, &end_longitude) != 0)
        return MV_EREADATT;
    if (projection != MV_MERCATOR && projection != MV_LINEAR) return MV_ENOGEOLOC;

    const double first_latitude = start_latitude * degrees_per_unit;
    const double second_latitude = end_latitude * degrees_per_unit;
    const double north = std::max(first_latitude, second_latitude);
    const double south = std::min(first_latitude, second_latitude);
    const double west = start_longitude * degrees_per_unit;
    double east = end_longitude * degrees_per_unit;
    if (east <= west) east += 360.0;  // across 180 degrees
    // The words reach +-256 degrees, so one wrap may still leave the end
    // west of the start (192 to -254) or on it (180 to -180): the degrees
    // after the wrap are what must make a width, not the words.
    if (ds.rows <= 0 || ds.columns <= 0 || north == south || start_longitude == end_longitude ||
        north > 90.0 || south < -90.0 || !(west < east && east <= west + 360.0))
        return MV_EGEOLOC;
    // Mercator reaches the poles only at infinity.
    if (projection == MV_MERCATOR && (north >= 90.0 || south <= -90.0)) return MV_EGEOLOC;

    mv_geolocation g{};
    g.projection = projection;
    g.rows = ds.rows;
    g.columns = ds.columns;
    g.north = north;
    g.south = south;
    g.west = west;
    g.east = east;
    if (projection == MV_MERCATOR) {
        const double scale = earth_radius * radians_per_degree;
        const double top = earth_radius * mercator_y(north);
        const double bottom = earth_radius * mercator_y(south);
        g.geotransform[0] = west * scale;
        g.geotransform[1] = (east - west) * scale / ds.columns;
        g.geotransform[3] = top;
        g.geotransform[5] = (bottom - top) / ds.rows;
        g.epsg = 3857;
        g.crs_wkt = mercator_wkt;
        g.crs_proj = mercator_proj;
    } else {
        g.geotransform[0] = west;
        g.geotransform[1] = (east - west) / ds.columns;
        g.geotransform[3] = north;
        g.geotransform[5] = (south - north) / ds.rows;
        g.epsg = 4326;
        g.crs_wkt = linear_wkt;
        g.crs_proj = linear_proj;
    }
    *geo = g;
    return MV_NOERR;
}

// The checks of the two coordinate reads, in the documented order.
int check_span(int id, uint32_t start, uint32_t count, bool rows, mv_geolocation* geo) {
    const Dataset* ds = find_dataset(id);
    if (ds == nullptr) return MV_EBADID;
    const int status = read_geolocation(*ds, geo);
    if (status != MV_NOERR) return status;
    const int64_t extent = rows ? geo->rows : geo->columns;
    if (int64_t{start} + int64_t{count} > extent) return MV_EINDEX;
    return MV_NOERR;
}

// The fraction of the extent from its first edge to the centre of pixel i.
double centre_fraction(uint32_t i, int pixels) { return (i + 0.5) / pixels; }

// The pixel at a fraction of the extent from its first edge (0 to 1, both
// edges included): the one whose centre is nearest, the later one on the
// line between two, the last one on the far edge.
int pixel_at(double fraction, int pixels) {
    const double position = std::floor(fraction * pixels);
    return position >= pixels ? pixels - 1 : static_cast<int>(position);
}

}  // namespace

int mv_inq_geolocation(int id, mv_geolocation* geo) {
    const Dataset* ds = find_dataset(id);
    if (ds == nullptr) return MV_EBADID;
    mv_geolocation found;
    const int status = read_geolocation(*ds, &found);
    if (status == MV_NOERR && geo != nullptr) *geo = found;
    return status;
}

int mv_get_latitudes(int id, uint32_t start, uint32_t count, double* latitudes) {
    mv_geolocation geo;
    const int status = check_span(id, start, count, true, &geo);
    if (status != MV_NOERR) return status;
    if (geo.projection == MV_MERCATOR) {
        const double top = mercator_y(geo.north);
        const double bottom = mercator_y(geo.south);
        for (uint32_t i = 0; i < count; ++i)
            latitudes[i] =
                mercator_latitude(top + (bottom - top) * centre_fraction(start + i, geo.rows));
    } else {
        for (uint32_t i = 0; i < count; ++i)
            latitudes[i] =
                geo.north + (geo.south - geo.north) * centre_fraction(start + i, geo.rows);
    }
    return MV_NOERR;
}

int mv_get_longitudes(int id, uint32_t start, uint32_t count, double* longitudes) {
    mv_geolocation geo;
    const int status = check_span(id, start, count, false, &geo);
    if (status != MV_NOERR) return status;
    for (uint32_t i = 0; i < count; ++i)
        longitudes[i] = geo.west + (geo.east - geo.west) * centre_fraction(start + i, geo.columns);
    return MV_NOERR;
}

int mv_nearest_pixel(int id, double latitude, double longitude, int* row, int* column) {
    const Dataset* ds = find_dataset(id);
    if (ds == nullptr) return MV_EBADID;
    mv_geolocation geo;
    const int status = read_geolocation(*ds, &geo);
    if (status != MV_NOERR) return status;
    // Written so that NaN fails every comparison and so lies outside.
    if (!(latitude <= geo.north && latitude >= geo.south) || !std::isfinite(longitude))
        return MV_EINDEX;
    double from_north = (geo.north - latitude) / (geo.north - geo.south);
    if (geo.projection == MV_MERCATOR) {
        const double top = mercator_y(geo.north);
        from_north = (top - mercator_y(latitude)) / (top - mercator_y(geo.south));
    }
    // The longitude east of the western edge, whichever turn of the Earth
    // it was given in: -170 lies 20 degrees into an image from 170 to 190.
    double from_west = std::fmod(longitude - geo.west, 360.0);
    if (from_west < 0) from_west += 360.0;
    if (from_west >= 360.0) from_west = 0.0;  // a tiny negative rounded up
    const double width = geo.east - geo.west;
    if (from_west > width) return MV_EINDEX;
    const int r = pixel_at(std::clamp(from_north, 0.0, 1.0), geo.rows);
    const int c = pixel_at(from_west / width, geo.columns);
    if (row != nullptr) *row = r;
    if (column != nullptr) *column = c;
    return MV_NOERR;
}
