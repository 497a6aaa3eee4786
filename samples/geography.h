// The synthetic western North Atlantic behind the sample scenes: a
// Mercator grid over 80..60 W and about 33.4..45 N, the coast from the
// Carolinas to Nova Scotia, the Gulf Stream with its meanders and rings,
// and the weather of one November afternoon. Everything here is a pure
// function of position (and of fixed seeds), so the samples come out the
// same on every run.
#ifndef MARIVUE_SAMPLES_GEOGRAPHY_H
#define MARIVUE_SAMPLES_GEOGRAPHY_H

#include <vector>

inline constexpr double scene_west = -80.0;
inline constexpr double scene_east = -60.0;
inline constexpr double scene_north = 45.0;

struct LonLat {
    double lon;
    double lat;
};

// A Mercator grid of rows x columns over the scene: square pixels of
// (east - west) / columns degrees of longitude, the first row at the top
// (scene_north), latitude falling row by row. The centres of its rows and
// columns are those that the dataset library gives for the sample's header
// (see scenes.cpp), so that everything drawn lies where readers place it.
struct SceneGrid {
    int rows = 0;
    int columns = 0;
    double pixel_degrees = 0;
    std::vector<double> latitudes;   // of the centre of each row
    std::vector<double> longitudes;  // of the centre of each column
};

// The extent of a grid; its centres are still to be filled in.
SceneGrid scene_grid(int rows, int columns);
// Centre of a pixel.
LonLat pixel_centre(const SceneGrid& grid, int row, int column);
// Latitude of the southern edge of the last row.
double scene_south(const SceneGrid& grid);
// Pixel size in kilometres at the middle of the scene.
double pixel_kilometres(const SceneGrid& grid);

// Per-pixel fields over a grid, row-major.
struct SceneFields {
    std::vector<bool> land;
    std::vector<bool> coastline;      // land pixels next to the sea
    std::vector<bool> graticule;      // the 5-degree latitude/longitude lines inside the scene
    std::vector<double> sea_celsius;  // sea-surface temperature
    std::vector<double> cloud;        // cloud cover 0 (clear) .. 1 (overcast, thick)
    std::vector<double> cloud_top_celsius;
    std::vector<double> land_albedo;  // percent
    std::vector<double> coast_km;     // distance to the nearest coast
};

SceneFields scene_fields(const SceneGrid& grid);

// Scan time of a pixel in hours of the day (UTC) during the pass, and the
// solar zenith angle in degrees there and then.
double scan_hours(const SceneGrid& grid, int row, int column);
double solar_zenith_degrees(LonLat where, double utc_hours);

// A deterministic pseudo-random value in [0, 1) for integer coordinates.
double hash_unit(int x, int y, unsigned seed);

#endif
