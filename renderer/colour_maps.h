// The renderer's built-in colour maps: a constant table of five maps of
// 256 RGB entries each, entry 0 for the low end of the data range.
#ifndef MV2IMG_COLOUR_MAPS_H
#define MV2IMG_COLOUR_MAPS_H

#include <array>
#include <cstdint>

struct Rgb {
    int32_t r = 0;
    int32_t g = 0;
    int32_t b = 0;
};

struct ColourMap {
    const char* name;
    std::array<Rgb, 256> entries;
};

inline constexpr std::size_t colour_map_count = 5;

// In lookup order: "hsl256", "black-white", "prism", "hsl256_tek", "belvane".
extern const std::array<ColourMap, colour_map_count> colour_maps;

// The first map whose name equals name exactly (case-sensitive), or null.
const ColourMap* find_colour_map(const char* name);

#endif
