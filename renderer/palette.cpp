// The image palette: background, foreground, data colours sampled from
// the colour map, the bad-data colour and eight plane colours, in that
// order, so that palette indices follow the order of allocation.
#include "renderer.h"
#include "rounding.h"

namespace {

// Appends colour to the palette and returns its index.
int add(Palette& palette, const Rgb& colour) {
    palette.colours.push_back(colour);
    return static_cast<int>(palette.colours.size()) - 1;
}

}  // namespace

int map_entry_for(int i, int n) {
    if (n <= 1) return 0;  // 0 / 0: the one data colour is the map's low end
    const auto x = static_cast<float>(static_cast<double>(i) /
                                      static_cast<double>(static_cast<float>(n - 1)) * 255.0);
    const double k = round_half_away(x);
    return k < 0.0 ? 0 : k > 255.0 ? 255 : static_cast<int>(k);
}

Palette make_palette(bool invert, int n, const ColourMap& map, const Rgb& bad_rgb,
                     const std::array<Rgb, 8>& plane_colours) {
    constexpr Rgb black{0, 0, 0};
    constexpr Rgb white{255, 255, 255};
    Palette palette;
    palette.colours.reserve(static_cast<std::size_t>(n) + 11);
    palette.background = add(palette, invert ? white : black);
    palette.foreground = add(palette, invert ? black : white);
    palette.black = invert ? palette.foreground : palette.background;
    palette.white = invert ? palette.background : palette.foreground;

    palette.data.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        palette.data.push_back(
            add(palette, map.entries[static_cast<std::size_t>(map_entry_for(i, n))]));
    palette.bad = add(palette, bad_rgb);
    for (std::size_t p = 0; p < plane_colours.size(); ++p)
        palette.planes[p] = add(palette, plane_colours[p]);
    return palette;
}

void allocate_colours(gdImagePtr image, const Palette& palette) {
    // A new palette image hands out its 256 slots in order.
    for (const Rgb& c : palette.colours) gdImageColorAllocate(image, c.r, c.g, c.b);
}
