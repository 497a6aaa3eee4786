#include "location.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <numbers>

#include "marivue.h"

namespace {

// The sphere of EPSG:3857, for the centre of a mercator image and for
// pixel sizes in kilometres.
constexpr double earth_radius_m = 6378137.0;
constexpr double radian = std::numbers::pi / 180.0;
constexpr double km_per_degree = earth_radius_m / 1000.0 * radian;

constexpr double line_coverage = 0.75;   // of a row that is a line
constexpr double beside_coverage = 0.5;  // at most, of the rows beside it
constexpr int widest_line = 3;           // rows of one line
constexpr int graphics_planes = 4;
// How far from a multiple of the spacing a line may lie, in pixels, when
// it was drawn in the row or column nearest to it.
constexpr double half_pixel = 0.5 + 1e-9;
// Grid spacings tried, widest first; the lines' own spacing is the widest
// of these that they fit.
constexpr double spacings[] = {90, 60, 45,  30,   20,  15,  10,   5,    2.5,
                               2,  1,  0.5, 0.25, 0.2, 0.1, 0.05, 0.02, 0.01};

std::string format(const char* pattern, double a) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, a);
    return text;
}

std::string format(const char* pattern, double a, double b) {
    char text[96];
    std::snprintf(text, sizeof text, pattern, a, b);
    return text;
}

// A coordinate along rows or columns as a function of the position in
// pixels (pixel i's centre at i): through the centres that the library
// gives and the outer edges half a pixel beyond the first and last,
// straight between them.
struct Axis {
    std::vector<double> positions;
    std::vector<double> values;  // monotonic
    int pixels = 0;

    Axis(const std::vector<double>& centres, double first_edge, double last_edge)
        : pixels(static_cast<int>(centres.size())) {
        positions.push_back(-0.5);
        values.push_back(first_edge);
        for (int i = 0; i < pixels; ++i) {
            positions.push_back(i);
            values.push_back(centres[static_cast<std::size_t>(i)]);
        }
        positions.push_back(pixels - 0.5);
        values.push_back(last_edge);
    }

    // Segment k runs from point k to point k + 1; beyond the ends the
    // first and last segments go on.
    static double along(const std::vector<double>& from, const std::vector<double>& to, double x) {
        const bool rising = from.back() > from.front();
        const auto beyond = rising
                                ? std::upper_bound(from.begin(), from.end(), x)
                                : std::upper_bound(from.begin(), from.end(), x, std::greater<>());
        const std::ptrdiff_t last_segment = static_cast<std::ptrdiff_t>(from.size()) - 2;
        const auto k = static_cast<std::size_t>(
            std::clamp<std::ptrdiff_t>(beyond - from.begin() - 1, 0, last_segment));
        const double t = (x - from[k]) / (from[k + 1] - from[k]);
        return to[k] + t * (to[k + 1] - to[k]);
    }
    double value_at(double position) const { return along(positions, values, position); }
    double position_of(double value) const { return along(values, positions, value); }
};

// Ways the producer may have read the header, beside this project's
// convention (the first), and what each does to a position.
struct Reading {
    const char* description;
    bool centres;       // the extent as the centres of the corner pixels
    bool south_up;      // row 0 at the southern edge
    bool east_to_west;  // column 0 at the eastern edge
};
// clang-format off
constexpr Reading readings[] = {
    {"the convention", false, false, false},
    {"the header's latitudes and longitudes were the centres of the corner pixels", true, false, false},
    {"row 0 were at the southern edge", false, true, false},
    {"column 0 were at the eastern edge", false, false, true},
};
// clang-format on

// From a position drawn under a reading to the library's position, and back.
double to_library(double p, int pixels, bool centres, bool reversed) {
    double q = p;
    if (centres) q = pixels > 1 ? p * pixels / (pixels - 1) - 0.5 : 0.0;
    if (reversed) q = pixels - 1 - q;
    return q;
}
double from_library(double q, int pixels, bool centres, bool reversed) {
    if (reversed) q = pixels - 1 - q;
    if (centres) q = pixels > 1 ? (q + 0.5) * (pixels - 1) / pixels : 0.0;
    return q;
}

struct PlaneLines {
    std::vector<DrawnLine> rows;
    std::vector<DrawnLine> columns;
};

double middle(const DrawnLine& line) { return (line.first + line.last) / 2.0; }

struct Offset {
    double coordinate;  // at the line, under the reading
    double multiple;    // the multiple of the spacing nearest to it
    double pixels;      // line position less the multiple's, under the reading
};

Offset offset_of(const DrawnLine& line, const Axis& axis, bool centres, bool reversed,
                 double spacing) {
    const double drawn = middle(line);
    const double coordinate = axis.value_at(to_library(drawn, axis.pixels, centres, reversed));
    const double multiple = std::round(coordinate / spacing) * spacing;
    const double at = from_library(axis.position_of(multiple), axis.pixels, centres, reversed);
    return {coordinate, multiple, drawn - at};
}

// The largest offset of any line of a plane, in pixels, under a reading.
double worst_offset(const PlaneLines& lines, const Axis& latitudes, const Axis& longitudes,
                    const Reading& reading, double spacing) {
    double worst = 0;
    for (const DrawnLine& line : lines.rows)
        worst = std::max(
            worst,
            std::fabs(
                offset_of(line, latitudes, reading.centres, reading.south_up, spacing).pixels));
    for (const DrawnLine& line : lines.columns)
        worst = std::max(worst, std::fabs(offset_of(line, longitudes, reading.centres,
                                                    reading.east_to_west, spacing)
                                              .pixels));
    return worst;
}

// The spacing of a plane's lines: the widest tried that is no wider than
// the closest two lines (give or take the two pixels that a reading may
// move them by), no narrower than a quarter of that, and that every line
// fits within a pixel and a half under some reading; failing that, the one
// nearest the closest two lines.
double grid_spacing(const PlaneLines& lines, const Axis& latitudes, const Axis& longitudes) {
    double closest = HUGE_VAL, widest = HUGE_VAL;
    const auto gaps = [&](const std::vector<DrawnLine>& drawn, const Axis& axis) {
        const double pixel = std::fabs(axis.values.back() - axis.values.front()) / axis.pixels;
        for (std::size_t i = 1; i < drawn.size(); ++i) {
            const double gap =
                std::fabs(axis.value_at(middle(drawn[i])) - axis.value_at(middle(drawn[i - 1])));
            closest = std::min(closest, gap);
            widest = std::min(widest, gap + 2 * pixel);
        }
    };
    gaps(lines.rows, latitudes);
    gaps(lines.columns, longitudes);
    for (const double spacing : spacings) {
        if (spacing > widest || (closest != HUGE_VAL && spacing < closest / 4)) continue;
        for (const Reading& reading : readings)
            if (worst_offset(lines, latitudes, longitudes, reading, spacing) <= 1.5) return spacing;
    }
    if (closest == HUGE_VAL) return 1.0;
    double nearest = spacings[0];
    for (const double spacing : spacings)
        if (std::fabs(std::log(spacing / closest)) < std::fabs(std::log(nearest / closest)))
            nearest = spacing;
    return nearest;
}

std::string degrees(double value) { return format("%g", value); }

std::string check_plane(int plane, const PlaneLines& lines, const Axis& latitudes,
                        const Axis& longitudes) {
    const double spacing = grid_spacing(lines, latitudes, longitudes);
    std::string text = "// grid check of graphics plane " + std::to_string(plane) +
                       ": lines every " + degrees(spacing) + " degrees\n";
    const auto describe = [&](const char* what, const char* coordinate, const DrawnLine& line,
                              const Axis& axis) {
        const Offset offset = offset_of(line, axis, false, false, spacing);
        text += std::string("//\t") + what + " " + std::to_string(line.first);
        if (line.last != line.first) text += "-" + std::to_string(line.last);
        text += ": " + std::string(coordinate) + format(" %.6f", offset.coordinate) + ", nearest " +
                degrees(offset.multiple) + format(", %+.2f pixel\n", offset.pixels);
    };
    for (const DrawnLine& line : lines.rows) describe("row", "latitude", line, latitudes);
    for (const DrawnLine& line : lines.columns) describe("column", "longitude", line, longitudes);

    double worst[std::size(readings)];
    for (std::size_t r = 0; r < std::size(readings); ++r)
        worst[r] = worst_offset(lines, latitudes, longitudes, readings[r], spacing);
    std::size_t best = 0;  // the best-fitting other reading
    for (std::size_t r = 1; r < std::size(readings); ++r)
        if (best == 0 || worst[r] < worst[best]) best = r;

    text += "//\tverdict: ";
    if (worst[0] <= half_pixel) {
        text += format(
            "agrees with the convention: every line within %.2f pixel of a multiple of %g degrees",
            worst[0], spacing);
        std::string also;
        for (std::size_t r = 1; r < std::size(readings); ++r)
            if (worst[r] <= half_pixel)
                also += std::string(also.empty() ? "" : "; or if ") + readings[r].description;
        if (!also.empty()) text += " (they would fit as well if " + also + ")";
    } else if (worst[best] <= half_pixel) {
        text += format(
                    "DISAGREES with the convention: lines up to %.2f pixels from a multiple of %g "
                    "degrees;",
                    worst[0], spacing) +
                format(" they fit within %.2f pixel if ", worst[best]) + readings[best].description;
    } else {
        text += format(
                    "DISAGREES with the convention: lines up to %.2f pixels from a multiple of %g "
                    "degrees,",
                    worst[0], spacing) +
                " and under no other reading tried within half a pixel";
    }
    return text + "\n";
}

// Counts of each plane's pixels in every row and column, read row by row.
int count_planes(int dataset_id, int rows, int columns, std::vector<std::vector<int>>& row_counts,
                 std::vector<std::vector<int>>& column_counts) {
    row_counts.assign(graphics_planes, std::vector<int>(static_cast<std::size_t>(rows), 0));
    column_counts.assign(graphics_planes, std::vector<int>(static_cast<std::size_t>(columns), 0));
    std::vector<unsigned char> row(static_cast<std::size_t>(columns));
    for (int r = 0; r < rows; ++r) {
        const uint32_t start[2] = {static_cast<uint32_t>(r), 0};
        const uint32_t count[2] = {1, static_cast<uint32_t>(columns)};
        const int status = mv_get_vara_uchar(dataset_id, 1, start, count, row.data());
        if (status != MV_NOERR) return status;
        for (int c = 0; c < columns; ++c)
            for (int p = 0; p < graphics_planes; ++p)
                if ((row[static_cast<std::size_t>(c)] >> p) & 1) {
                    ++row_counts[static_cast<std::size_t>(p)][static_cast<std::size_t>(r)];
                    ++column_counts[static_cast<std::size_t>(p)][static_cast<std::size_t>(c)];
                }
    }
    return MV_NOERR;
}

std::string corner(const char* name, double latitude, double longitude) {
    return std::string("//\t") + name +
           format(": latitude %.6f, longitude %.6f\n", latitude, longitude);
}

// The extent as the header states it, for a dataset that cannot be
// geolocated, so that the reader sees which of its values is at fault.
std::string stated_extent(int dataset_id) {
    static const char* const names[] = {"start_latitude", "end_latitude", "start_longitude",
                                        "end_longitude"};
    float values[std::size(names)];
    for (std::size_t i = 0; i < std::size(names); ++i)
        if (mv_get_att_float(dataset_id, 0, names[i], &values[i]) != MV_NOERR) return "";
    int dimid = -1, rows = 0, columns = 0;
    if (mv_inq_dimid(dataset_id, "rows", &dimid) != MV_NOERR ||
        mv_inq_dim(dataset_id, dimid, nullptr, &rows) != MV_NOERR ||
        mv_inq_dimid(dataset_id, "columns", &dimid) != MV_NOERR ||
        mv_inq_dim(dataset_id, dimid, nullptr, &columns) != MV_NOERR)
        return "";
    return format("//\tthe header's extent: latitudes %g to %g", values[0], values[1]) +
           format(", longitudes %g to %g", values[2], values[3]) + " (degrees), " +
           std::to_string(rows) + " rows, " + std::to_string(columns) + " columns\n";
}

}  // namespace

std::vector<DrawnLine> find_drawn_lines(const std::vector<int>& counts, int length) {
    std::vector<DrawnLine> lines;
    const int n = static_cast<int>(counts.size());
    const auto count = [&counts](int i) {
        return static_cast<double>(counts[static_cast<std::size_t>(i)]);
    };
    for (int i = 0; i < n;) {
        if (count(i) < line_coverage * length) {
            ++i;
            continue;
        }
        int last = i;
        while (last + 1 < n && count(last + 1) >= line_coverage * length) ++last;
        const bool clear_before = i == 0 || count(i - 1) <= beside_coverage * length;
        const bool clear_after = last == n - 1 || count(last + 1) <= beside_coverage * length;
        if (last - i + 1 <= widest_line && clear_before && clear_after) lines.push_back({i, last});
        i = last + 1;
    }
    return lines;
}

int describe_location(int dataset_id, std::string& text, std::string& context) {
    static const char* const projection_names[] = {"unmapped", "mercator", "polar", "linear"};
    text.clear();
    mv_geolocation geo;
    int status = mv_inq_geolocation(dataset_id, &geo);
    if (status == MV_ENOGEOLOC || status == MV_EGEOLOC) {
        char projection[32] = "";
        if (mv_get_att_text(dataset_id, 0, "projection_type", projection) != MV_NOERR)
            std::snprintf(projection, sizeof projection, "unknown");
        text = "// location: none (projection " + std::string(projection) +
               "): " + mv_strerror(status) + "\n";
        if (status == MV_ENOGEOLOC && std::string(projection) == "polar")
            text +=
                "//\tthe polar header words fix no polar stereographic grid: the latitude of\n"
                "//\ttrue scale, the Earth's radius and the grid's origin are missing\n";
        if (status == MV_EGEOLOC) text += stated_extent(dataset_id);
        return MV_NOERR;
    }
    context = "geolocation";
    if (status != MV_NOERR) return status;

    std::vector<double> latitude_centres(static_cast<std::size_t>(geo.rows));
    std::vector<double> longitude_centres(static_cast<std::size_t>(geo.columns));
    status =
        mv_get_latitudes(dataset_id, 0, static_cast<uint32_t>(geo.rows), latitude_centres.data());
    if (status == MV_NOERR)
        status = mv_get_longitudes(dataset_id, 0, static_cast<uint32_t>(geo.columns),
                                   longitude_centres.data());
    if (status != MV_NOERR) return status;
    const Axis latitudes(latitude_centres, geo.north, geo.south);
    const Axis longitudes(longitude_centres, geo.west, geo.east);

    const bool mercator = geo.projection == MV_MERCATOR;
    text = "// location: " + std::string(projection_names[geo.projection]) +
           " (EPSG:" + std::to_string(geo.epsg) +
           "), the header's extent as the image's outer edges,\n" +
           "//\trow 0 at the northern edge, column 0 at the western edge; degrees\n";
    text += corner("north-west corner", geo.north, geo.west);
    text += corner("north-east corner", geo.north, geo.east);
    text += corner("south-west corner", geo.south, geo.west);
    text += corner("south-east corner", geo.south, geo.east);
    // The centre and the pixel's size there from the geotransform, exactly:
    // projected coordinates are straight in rows and columns.
    const double centre_y = geo.geotransform[3] + geo.rows / 2.0 * geo.geotransform[5];
    const double centre_latitude =
        mercator ? std::atan(std::sinh(centre_y / earth_radius_m)) / radian : centre_y;
    text += corner("centre", centre_latitude, (geo.west + geo.east) / 2);
    // Along both axes a Mercator metre is cos(latitude) metres on the sphere.
    const double scale = mercator ? std::cos(centre_latitude * radian) / 1000.0 : km_per_degree;
    const double east_west =
        geo.geotransform[1] * scale * (mercator ? 1.0 : std::cos(centre_latitude * radian));
    const double north_south = -geo.geotransform[5] * scale;
    float resolution = 0;
    context = "resolution";
    status = mv_get_att_float(dataset_id, 0, "resolution", &resolution);
    if (status != MV_NOERR) return status;
    text += format("//\tpixel at the centre: %.2f km east-west, %.2f km north-south", east_west,
                   north_south) +
            format(" (header resolution %.2f km)\n", resolution);

    // The grid check, on every plane that holds lines.
    int varid = -1;
    if (mv_inq_varid(dataset_id, "graphics", &varid) != MV_NOERR) {
        text += "// grid check: no graphics variable\n";
        return MV_NOERR;
    }
    std::vector<std::vector<int>> row_counts, column_counts;
    context = "graphics";
    status = count_planes(dataset_id, geo.rows, geo.columns, row_counts, column_counts);
    if (status != MV_NOERR) return status;
    bool any = false;
    for (int p = 0; p < graphics_planes; ++p) {
        const PlaneLines lines{
            find_drawn_lines(row_counts[static_cast<std::size_t>(p)], geo.columns),
            find_drawn_lines(column_counts[static_cast<std::size_t>(p)], geo.rows)};
        if (lines.rows.empty() && lines.columns.empty()) continue;
        any = true;
        text += check_plane(p + 1, lines, latitudes, longitudes);
    }
    if (!any) text += "// grid check: no graphics plane holds lines along rows or columns\n";
    return MV_NOERR;
}

std::string listing_with_location(const std::string& listing, const std::string& location) {
    const std::size_t brace = listing.rfind('}');
    if (brace == std::string::npos) return listing + location;
    return listing.substr(0, brace) + location + listing.substr(brace);
}
