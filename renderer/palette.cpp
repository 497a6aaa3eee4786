// The image palette: background, foreground, data colours sampled from
// the colour map, the bad-data colour and eight plane colours, in that
// order, so that palette indices follow the order of allocation.
#include <cmath>

#include "renderer.h"

int map_entry_for(int i, int n) {
    if (n <= 1) return 0;  // 0 / 0: the one data colour is the map's low end
    const auto x = static_cast<float>(static_cast<double>(i) /
                                      static_cast<double>(static_cast<float>(n - 1)) * 255.0);
    const double k = x > 0.0f ? std::floor(x + 0.5) : std::ceil(x - 0.5);
    return k < 0.0 ? 0 : k > 255.0 ? 255 : static_cast<int>(k);
}

Palette allocate_palette(gdImagePtr image, bool invert, int n, const ColourMap& map,
                         const Rgb& bad_rgb, const std::array<Rgb, 8>& plane_colours) {
    Palette palette;
    const int first = gdImageColorAllocate(image, invert ? 255 : 0, invert ? 255 : 0,
                                           invert ? 255 : 0);
    const int second = gdImageColorAllocate(image, invert ? 0 : 255, invert ? 0 : 255,
                                            invert ? 0 : 255);
    palette.background = first;
    palette.foreground = second;
    palette.black = invert ? second : first;
    palette.white = invert ? first : second;

    palette.data.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const Rgb& c = map.entries[static_cast<std::size_t>(map_entry_for(i, n))];
        palette.data.push_back(gdImageColorAllocate(image, c.r, c.g, c.b));
    }
    palette.bad = gdImageColorAllocate(image, bad_rgb.r, bad_rgb.g, bad_rgb.b);
    for (std::size_t p = 0; p < plane_colours.size(); ++p)
        palette.planes[p] =
            gdImageColorAllocate(image, plane_colours[p].r, plane_colours[p].g, plane_colours[p].b);
    return palette;
}
