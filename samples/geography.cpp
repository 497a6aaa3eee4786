#include "geography.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>

namespace {

constexpr double degree = std::numbers::pi / 180.0;
constexpr double km_per_degree = 111.32;
constexpr int day_of_year = 312;  // 8 November

// The mainland from off Georgia round the Carolina capes, the Chesapeake
// and Delaware bays, New York, Cape Cod and the Gulf of Maine to the
// border at Passamaquoddy, closed far outside the scene.
// clang-format off
constexpr LonLat mainland[] = {
    {-82.0, 32.0}, {-80.9, 32.0}, {-80.4, 32.5}, {-79.9, 32.75}, {-79.4, 33.05},
    {-78.9, 33.6}, {-78.55, 33.85}, {-78.0, 33.87}, {-77.75, 34.25}, {-77.3, 34.55},
    {-76.75, 34.7}, {-76.52, 34.6}, {-76.2, 34.85}, {-75.75, 35.1}, {-75.52, 35.24},
    {-75.47, 35.6}, {-75.58, 36.15}, {-75.84, 36.6}, {-75.98, 36.92}, {-76.3, 37.0},
    {-76.33, 37.6}, {-76.4, 38.3}, {-76.5, 38.9}, {-76.4, 39.25}, {-76.1, 39.55},
    {-75.98, 39.35}, {-76.25, 38.8}, {-76.05, 38.3}, {-75.95, 37.8}, {-75.97, 37.2},
    {-75.95, 37.12}, {-75.65, 37.5}, {-75.25, 38.0}, {-75.05, 38.45}, {-75.08, 38.78},
    {-75.3, 38.95}, {-75.5, 39.3}, {-75.56, 39.62}, {-75.3, 39.45}, {-75.0, 39.2},
    {-74.95, 38.93}, {-74.6, 39.3}, {-74.15, 39.7}, {-74.05, 40.1}, {-73.98, 40.45},
    {-74.1, 40.6}, {-74.02, 40.7}, {-73.85, 40.82}, {-73.6, 40.98}, {-73.2, 41.15},
    {-72.9, 41.25}, {-72.3, 41.28}, {-71.9, 41.32}, {-71.45, 41.37}, {-71.1, 41.5},
    {-70.95, 41.55}, {-70.67, 41.53}, {-70.3, 41.62}, {-69.95, 41.67}, {-69.93, 41.9},
    {-70.05, 42.06}, {-70.24, 42.08}, {-70.08, 41.97}, {-70.05, 41.85}, {-70.2, 41.75},
    {-70.5, 41.77}, {-70.6, 41.95}, {-70.7, 42.2}, {-70.95, 42.3}, {-70.85, 42.5},
    {-70.6, 42.65}, {-70.8, 42.85}, {-70.7, 43.1}, {-70.4, 43.45}, {-70.2, 43.65},
    {-69.8, 43.8}, {-69.3, 43.95}, {-68.8, 44.2}, {-68.2, 44.3}, {-67.6, 44.5},
    {-67.2, 44.65}, {-67.0, 44.85}, {-66.95, 45.2}, {-67.0, 46.0}, {-82.0, 46.0},
};
// clang-format on

// Nova Scotia, from the Bay of Fundy shore round Cape Sable to Canso.
// clang-format off
constexpr LonLat nova_scotia[] = {
    {-65.3, 45.3}, {-66.0, 44.7}, {-66.35, 44.25}, {-66.1, 43.8}, {-65.65, 43.42},
    {-65.3, 43.55}, {-64.6, 43.95}, {-64.2, 44.35}, {-63.6, 44.5}, {-62.5, 44.75},
    {-61.5, 45.05}, {-61.0, 45.3}, {-60.5, 45.6}, {-61.0, 46.0}, {-65.3, 46.0},
};
// clang-format on

// clang-format off
constexpr LonLat long_island[] = {
    {-74.04, 40.62}, {-73.95, 40.57}, {-73.5, 40.6}, {-72.8, 40.75}, {-72.2, 40.9},
    {-71.86, 41.07}, {-72.25, 41.16}, {-72.6, 40.98}, {-73.2, 40.92}, {-73.7, 40.87},
    {-73.95, 40.78},
};
// clang-format on

constexpr LonLat marthas_vineyard[] = {
    {-70.83, 41.35},
    {-70.45, 41.35},
    {-70.48, 41.47},
    {-70.78, 41.47},
};

constexpr LonLat nantucket[] = {
    {-70.32, 41.24},
    {-69.96, 41.25},
    {-69.98, 41.32},
    {-70.3, 41.31},
};

// Lake Ontario and the east end of Lake Erie, cut out of the mainland.
// clang-format off
constexpr LonLat lake_ontario[] = {
    {-79.8, 43.28}, {-79.4, 43.63}, {-78.85, 43.87}, {-78.17, 43.96}, {-77.3, 43.92},
    {-77.0, 44.05}, {-76.5, 44.2}, {-76.2, 44.1}, {-76.25, 43.7}, {-76.5, 43.46},
    {-77.6, 43.27}, {-78.7, 43.35}, {-79.06, 43.26},
};
// clang-format on

// clang-format off
constexpr LonLat lake_erie[] = {
    {-80.6, 42.6}, {-80.2, 42.78}, {-79.25, 42.88}, {-78.9, 42.88}, {-79.33, 42.48},
    {-80.08, 42.13}, {-80.6, 41.9},
};
// clang-format on

struct Polygon {
    const LonLat* points;
    int count;
};

constexpr Polygon land_polygons[] = {
    {mainland, static_cast<int>(std::size(mainland))},
    {nova_scotia, static_cast<int>(std::size(nova_scotia))},
    {long_island, static_cast<int>(std::size(long_island))},
    {marthas_vineyard, static_cast<int>(std::size(marthas_vineyard))},
    {nantucket, static_cast<int>(std::size(nantucket))},
};

constexpr Polygon lake_polygons[] = {
    {lake_ontario, static_cast<int>(std::size(lake_ontario))},
    {lake_erie, static_cast<int>(std::size(lake_erie))},
};

// Rings shed by the Stream: warm ones in the slope water to the north,
// cold ones in the Sargasso Sea to the south.
struct Ring {
    LonLat centre;
    double radius_km;
    double core_celsius;
};

// clang-format off
constexpr Ring rings[] = {
    {{-68.6, 40.35}, 62.0, 21.5},
    {{-63.3, 41.55}, 55.0, 20.0},
    {{-66.4, 36.6}, 78.0, 17.0},
    {{-71.6, 35.55}, 60.0, 18.5},
    {{-61.6, 37.9}, 50.0, 18.0},
};
// clang-format on

double smoothstep(double edge0, double edge1, double x) {
    const double t = std::clamp((x - edge0) / (edge1 - edge0), 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

// Kilometres east and north of a reference point, on a local plane.
struct Plane {
    double x;
    double y;
};

Plane to_plane(LonLat p, double reference_lat) {
    return {p.lon * km_per_degree * std::cos(reference_lat * degree), p.lat * km_per_degree};
}

double distance_km(LonLat a, LonLat b) {
    const Plane pa = to_plane(a, (a.lat + b.lat) / 2);
    const Plane pb = to_plane(b, (a.lat + b.lat) / 2);
    return std::hypot(pa.x - pb.x, pa.y - pb.y);
}

struct SegmentDistance {
    double km;
    double side;   // > 0 when the point lies left of the segment's direction
    double along;  // 0..1 position of the nearest point on the segment
};

// Distance from p to the segment a-b on the plane about p; east_scale is
// the length of a degree of longitude there.
SegmentDistance segment_distance(LonLat p, LonLat a, LonLat b, double east_scale) {
    const auto plane = [east_scale](LonLat q) {
        return Plane{q.lon * east_scale, q.lat * km_per_degree};
    };
    const Plane pp = plane(p), pa = plane(a), pb = plane(b);
    const double dx = pb.x - pa.x, dy = pb.y - pa.y;
    const double length2 = dx * dx + dy * dy;
    const double t = length2 > 0
                         ? std::clamp(((pp.x - pa.x) * dx + (pp.y - pa.y) * dy) / length2, 0.0, 1.0)
                         : 0.0;
    const double nx = pa.x + t * dx - pp.x, ny = pa.y + t * dy - pp.y;
    return {std::hypot(nx, ny), dx * (pp.y - pa.y) - dy * (pp.x - pa.x), t};
}

bool inside(const Polygon& polygon, LonLat p) {
    bool in = false;
    for (int i = 0, j = polygon.count - 1; i < polygon.count; j = i++) {
        const LonLat a = polygon.points[i], b = polygon.points[j];
        if ((a.lat > p.lat) != (b.lat > p.lat) &&
            p.lon < (b.lon - a.lon) * (p.lat - a.lat) / (b.lat - a.lat) + a.lon)
            in = !in;
    }
    return in;
}

bool is_lake(LonLat p) {
    for (const Polygon& polygon : lake_polygons)
        if (inside(polygon, p)) return true;
    return false;
}

bool is_land(LonLat p) {
    for (const Polygon& polygon : land_polygons)
        if (inside(polygon, p)) return !is_lake(p);
    return false;
}

// Edges that close a polygon outside the scene are no coast.
bool is_coast_edge(LonLat a, LonLat b) {
    const auto outside = [](LonLat p) { return p.lon <= -81.5 || p.lat >= 45.9; };
    return !(outside(a) || outside(b));
}

double east_km(LonLat p) { return km_per_degree * std::cos(p.lat * degree); }

double coast_distance_km(LonLat p) {
    const double east = east_km(p);
    double best = 1e9;
    for (const std::span<const Polygon> polygons :
         {std::span<const Polygon>(land_polygons), std::span<const Polygon>(lake_polygons)})
        for (const Polygon& polygon : polygons)
            for (int i = 0, j = polygon.count - 1; i < polygon.count; j = i++)
                if (is_coast_edge(polygon.points[j], polygon.points[i]))
                    best = std::min(
                        best, segment_distance(p, polygon.points[j], polygon.points[i], east).km);
    return best;
}

uint32_t mix(uint32_t h) {
    h ^= h >> 16;
    h *= 0x7feb352dU;
    h ^= h >> 15;
    h *= 0x846ca68bU;
    h ^= h >> 16;
    return h;
}

double lattice_value(int x, int y, unsigned seed) { return hash_unit(x, y, seed) * 2.0 - 1.0; }

// Smooth noise in -1..1 with features about one unit across.
double value_noise(double x, double y, unsigned seed) {
    const double fx = std::floor(x), fy = std::floor(y);
    const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
    const double tx = smoothstep(0, 1, x - fx), ty = smoothstep(0, 1, y - fy);
    const double top =
        lattice_value(ix, iy, seed) * (1 - tx) + lattice_value(ix + 1, iy, seed) * tx;
    const double bottom =
        lattice_value(ix, iy + 1, seed) * (1 - tx) + lattice_value(ix + 1, iy + 1, seed) * tx;
    return top * (1 - ty) + bottom * ty;
}

// Fractal noise: octaves of value noise, each twice as fine and half as strong.
double fractal_noise(double x, double y, unsigned seed, int octaves) {
    double sum = 0, amplitude = 1, norm = 0;
    for (int octave = 0; octave < octaves; ++octave) {
        sum += amplitude * value_noise(x, y, seed + 101U * static_cast<unsigned>(octave));
        norm += amplitude;
        amplitude *= 0.5;
        x = x * 2.0 + 17.3;
        y = y * 2.0 - 9.1;
    }
    return sum / norm;
}

// Kilometre coordinates for noise, fixed over the whole scene.
Plane noise_plane(LonLat p) { return to_plane(p, 39.0); }

// The north wall of the Gulf Stream: along the shelf break off the
// Carolinas, leaving the coast at Cape Hatteras, then east-north-east with
// meanders that grow downstream.
std::vector<LonLat> stream_path() {
    std::vector<LonLat> path = {
        {-79.6, 32.3},  {-78.9, 32.85}, {-78.2, 33.45},
        {-77.4, 33.95}, {-76.6, 34.5},  {-75.95, 35.0},
    };
    const double start_lon = -75.55, start_lat = 35.45;
    for (double x = 0.0; start_lon + x <= -58.5; x += 0.05) {
        const double base = start_lat + 4.4 * (1.0 - std::exp(-x / 5.2));
        // Irregular meanders: a slowly drifting phase and a second
        // harmonic that leans the crests downstream.
        const double amplitude = std::min(0.95, 0.07 * x * (1.0 + 0.03 * x));
        const double phase = 2.0 * std::numbers::pi * x / 5.1 + 0.6 * std::sin(x / 2.3) - 0.5;
        const double meander = amplitude * (std::sin(phase) + 0.3 * std::sin(2.0 * phase + 1.1));
        path.push_back({start_lon + x, base + meander});
    }
    return path;
}

struct StreamPosition {
    double signed_km;   // > 0 on the slope-water (left) side
    double downstream;  // 0 at the Carolinas, 1 at the eastern edge
};

StreamPosition stream_position(const std::vector<LonLat>& path, LonLat p) {
    const double east = east_km(p);
    SegmentDistance best{1e9, 0, 0};
    std::size_t best_index = 0;
    for (std::size_t i = 1; i < path.size(); ++i) {
        const SegmentDistance d = segment_distance(p, path[i - 1], path[i], east);
        if (d.km < best.km) {
            best = d;
            best_index = i;
        }
    }
    return {best.side > 0 ? best.km : -best.km, (static_cast<double>(best_index - 1) + best.along) /
                                                    static_cast<double>(path.size() - 1)};
}

double sea_temperature(const std::vector<LonLat>& path, LonLat p, double coast_km) {
    const StreamPosition stream = stream_position(path, p);
    // Water masses: cold shelf water near the coast, slope water beyond
    // the shelf break, the warm Sargasso Sea south of the Stream.
    const double shelf = 21.0 - 1.15 * (p.lat - 33.5);
    const double slope = 23.5 - 1.05 * (p.lat - 33.5);
    const double north_side = shelf + (slope - shelf) * smoothstep(45.0, 140.0, coast_km);
    const double sargasso = 24.6 - 0.22 * (p.lat - 34.0) + 0.03 * (p.lon + 70.0);
    const double core = 26.8 - 2.2 * stream.downstream;
    const double d = stream.signed_km;
    // A broad warm core south of a sharp north wall.
    const double warm_side =
        sargasso + (core - sargasso) * std::exp(-std::pow((d + 30.0) / 48.0, 2));
    const double wall = 1.0 / (1.0 + std::exp(d / 5.0));
    double t = north_side + (warm_side - north_side) * wall;

    for (const Ring& ring : rings) {
        const Plane n = noise_plane(p);
        const double r = distance_km(p, ring.centre) / ring.radius_km *
                         (1.0 + 0.18 * value_noise(n.x / 35.0, n.y / 35.0, 13U));
        const double weight = std::exp(-std::pow(r, 6));
        const double interior =
            ring.core_celsius + (ring.core_celsius > t ? -1.0 : 1.0) * 0.8 * r * r;
        t += (interior - t) * weight;
    }
    // Mesoscale patchiness and small-scale texture.
    const Plane n = noise_plane(p);
    t += 0.9 * fractal_noise(n.x / 140.0, n.y / 140.0, 11U, 3);
    t += 0.25 * fractal_noise(n.x / 18.0, n.y / 18.0, 12U, 2);
    return t;
}

struct Cloud {
    double cover;
    double top_celsius;
};

Cloud cloud_at(LonLat p) {
    const Plane n = noise_plane(p);
    // A cold front lying south-west to north-east across the north-east
    // corner, from the Gulf of Maine to past Cape Sable.
    const LonLat front_a{-64.5, 47.0}, front_b{-56.0, 40.0};
    const SegmentDistance front = segment_distance(p, front_a, front_b, east_km(p));
    const double band = std::exp(-std::pow(front.km / 165.0, 2)) *
                        (0.75 + 0.55 * fractal_noise(n.x / 90.0, n.y / 90.0, 21U, 4));
    // Cloud streets of a cold-air outbreak over the warm water in the
    // south-east, drawn out along the north-westerly wind.
    const double u = (n.x - n.y) / std::numbers::sqrt2, v = (n.x + n.y) / std::numbers::sqrt2;
    const double streets_region = smoothstep(-69.0, -64.0, p.lon) * smoothstep(38.2, 36.0, p.lat);
    const double streets =
        streets_region * (0.5 + 0.45 * fractal_noise(u / 70.0, v / 13.0, 22U, 3) +
                          0.25 * fractal_noise(n.x / 20.0, n.y / 20.0, 26U, 2));
    // Fair-weather cumulus over the land.
    const double cumulus = (0.3 + 0.5 * fractal_noise(n.x / 15.0, n.y / 15.0, 23U, 2)) *
                           smoothstep(36.0, 34.0, p.lat) * smoothstep(-77.0, -78.5, p.lon);
    const double cover_band = smoothstep(0.45, 0.85, band);
    const double cover_streets = smoothstep(0.48, 0.72, streets);
    const double cover_cumulus = smoothstep(0.45, 0.65, cumulus);
    const double cover = std::max({cover_band, cover_streets, cover_cumulus});
    double top = -2.0;
    if (cover == cover_band)
        top = -38.0 + 14.0 * fractal_noise(n.x / 60.0, n.y / 60.0, 24U, 2);
    else if (cover == cover_streets)
        top = -6.0 + 3.0 * fractal_noise(n.x / 30.0, n.y / 30.0, 25U, 2);
    return {cover, top};
}

}  // namespace

double hash_unit(int x, int y, unsigned seed) {
    const uint32_t h = mix(static_cast<uint32_t>(x) * 0x9E3779B1U ^
                           mix(static_cast<uint32_t>(y) + 0x632BE5ABU * seed));
    return static_cast<double>(h >> 8) / static_cast<double>(1U << 24);
}

SceneGrid scene_grid(int rows, int columns) {
    return {rows, columns, (scene_east - scene_west) / columns, {}, {}};
}

namespace {

double mercator_y(double lat) { return std::asinh(std::tan(lat * degree)); }
double mercator_lat(double y) { return std::atan(std::sinh(y)) / degree; }

}  // namespace

LonLat pixel_centre(const SceneGrid& grid, int row, int column) {
    return {grid.longitudes[static_cast<std::size_t>(column)],
            grid.latitudes[static_cast<std::size_t>(row)]};
}

namespace {

// Marks, for each multiple of 5 degrees strictly between the outer edges,
// the row or column whose centre lies nearest to it: the line then lies
// within half a pixel of where it is drawn. centres run either way.
std::vector<bool> five_degree_lines(const std::vector<double>& centres, double first_edge,
                                    double last_edge) {
    std::vector<bool> marked(centres.size(), false);
    const double low = std::min(first_edge, last_edge), high = std::max(first_edge, last_edge);
    for (double line = std::floor(low / 5.0) * 5.0 + 5.0; line < high; line += 5.0) {
        std::size_t nearest = 0;
        for (std::size_t i = 1; i < centres.size(); ++i)
            if (std::fabs(centres[i] - line) < std::fabs(centres[nearest] - line)) nearest = i;
        if (!centres.empty()) marked[nearest] = true;
    }
    return marked;
}

}  // namespace

double scene_south(const SceneGrid& grid) {
    return mercator_lat(mercator_y(scene_north) - grid.rows * grid.pixel_degrees * degree);
}

double pixel_kilometres(const SceneGrid& grid) {
    const double middle = (scene_north + scene_south(grid)) / 2;
    return grid.pixel_degrees * km_per_degree * std::cos(middle * degree);
}

SceneFields scene_fields(const SceneGrid& grid) {
    const std::size_t pixels =
        static_cast<std::size_t>(grid.rows) * static_cast<std::size_t>(grid.columns);
    SceneFields f;
    f.land.assign(pixels, false);
    f.coastline.assign(pixels, false);
    f.graticule.assign(pixels, false);
    f.sea_celsius.assign(pixels, 0.0);
    f.cloud.assign(pixels, 0.0);
    f.cloud_top_celsius.assign(pixels, 0.0);
    f.land_albedo.assign(pixels, 0.0);
    f.coast_km.assign(pixels, 0.0);
    const std::vector<LonLat> path = stream_path();
    const std::vector<bool> parallels =
        five_degree_lines(grid.latitudes, scene_north, scene_south(grid));
    const std::vector<bool> meridians = five_degree_lines(grid.longitudes, scene_west, scene_east);

    for (int r = 0; r < grid.rows; ++r) {
        for (int c = 0; c < grid.columns; ++c) {
            const std::size_t i =
                static_cast<std::size_t>(r) * static_cast<std::size_t>(grid.columns) +
                static_cast<std::size_t>(c);
            const LonLat p = pixel_centre(grid, r, c);
            f.graticule[i] =
                parallels[static_cast<std::size_t>(r)] || meridians[static_cast<std::size_t>(c)];
            f.land[i] = is_land(p);
            f.coast_km[i] = coast_distance_km(p);
            const Plane n = noise_plane(p);
            if (f.land[i]) {
                f.land_albedo[i] = 10.5 + 2.5 * fractal_noise(n.x / 70.0, n.y / 70.0, 31U, 3) +
                                   1.5 * (p.lat - 39.0) / 6.0;
            } else if (is_lake(p)) {
                f.sea_celsius[i] = 9.5 + 0.8 * fractal_noise(n.x / 40.0, n.y / 40.0, 32U, 2);
            } else {
                f.sea_celsius[i] = sea_temperature(path, p, f.coast_km[i]);
            }
            const Cloud cloud = cloud_at(p);
            f.cloud[i] = cloud.cover;
            f.cloud_top_celsius[i] = cloud.top_celsius;
        }
    }
    for (int r = 0; r < grid.rows; ++r)
        for (int c = 0; c < grid.columns; ++c) {
            const std::size_t i =
                static_cast<std::size_t>(r) * static_cast<std::size_t>(grid.columns) +
                static_cast<std::size_t>(c);
            if (!f.land[i]) continue;
            const auto sea = [&](int rr, int cc) {
                return rr >= 0 && rr < grid.rows && cc >= 0 && cc < grid.columns &&
                       !f.land[static_cast<std::size_t>(rr) *
                                   static_cast<std::size_t>(grid.columns) +
                               static_cast<std::size_t>(cc)];
            };
            f.coastline[i] = sea(r - 1, c) || sea(r + 1, c) || sea(r, c - 1) || sea(r, c + 1);
        }
    return f;
}

double scan_hours(const SceneGrid& grid, int row, int column) {
    // An ascending pass: the southern rows first, about 4.3 minutes from
    // the bottom of the scene to the top, scan lines slightly skewed.
    const double from_bottom =
        grid.rows > 1 ? static_cast<double>(grid.rows - 1 - row) / (grid.rows - 1) : 0.0;
    const double across =
        grid.columns > 1 ? static_cast<double>(column) / (grid.columns - 1) - 0.5 : 0.0;
    return 18.0 + 57.0 / 60.0 + (4.3 * from_bottom + 0.4 * across) / 60.0;
}

double solar_zenith_degrees(LonLat where, double utc_hours) {
    const double year_angle = 2.0 * std::numbers::pi / 365.0;
    const double declination = -23.44 * degree * std::cos(year_angle * (day_of_year + 10));
    const double b = year_angle * (day_of_year - 81);
    const double equation_of_time_minutes =
        9.87 * std::sin(2 * b) - 7.53 * std::cos(b) - 1.5 * std::sin(b);
    const double solar_hours = utc_hours + where.lon / 15.0 + equation_of_time_minutes / 60.0;
    const double hour_angle = (solar_hours - 12.0) * 15.0 * degree;
    const double lat = where.lat * degree;
    const double cosine = std::sin(lat) * std::sin(declination) +
                          std::cos(lat) * std::cos(declination) * std::cos(hour_angle);
    return std::acos(std::clamp(cosine, -1.0, 1.0)) / degree;
}
