// Writes the renderer's colour tables as JSON, for the Python package's
// thumbnails: for each kind of data, its default range and colour map, the
// palette's data colours that mv2img draws with (the map sampled to the
// default number of colours), the bad-data colour, and the value mapping
// (scale and offset, as float) that picks a colour for a value. The
// package is given this file at build time, so that its thumbnails take
// their colours from these tables rather than from a copy of them.
//   render_tables OUTPUT.json
#include <cstdio>

#include "renderer.h"

namespace {

struct KindName {
    DataKind kind;
    const char* name;
};

// clang-format off
constexpr KindName kinds[] = {
    {DataKind::infrared, "infrared"}, {DataKind::visible, "visible"},
    {DataKind::scan_time, "scan_time"}, {DataKind::angle, "angle"},
    {DataKind::cloud, "cloud"},
};
// clang-format on

void write_rgb(std::FILE* out, const Rgb& c) { std::fprintf(out, "[%d,%d,%d]", c.r, c.g, c.b); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: render_tables OUTPUT.json\n");
        return 2;
    }
    std::FILE* out = std::fopen(argv[1], "w");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(out, "{\n");
    bool first = true;
    for (const KindName& k : kinds) {
        RenderSettings settings;
        complete_settings(settings, k.kind);
        const ColourMap* map = find_colour_map(settings.colour_map.c_str());
        if (!map) {
            std::fprintf(stderr, "render_tables: no colour map %s\n", settings.colour_map.c_str());
            return 1;
        }
        const Palette palette = make_palette(false, settings.colour_count, *map, settings.bad_rgb,
                                             settings.plane_colours);
        const ValueMapping mapping =
            value_mapping(settings.colour_count, settings.minimum, settings.maximum);
        std::fprintf(out,
                     "%s \"%s\": {\"colour_map\": \"%s\", \"minimum\": %.9g, \"maximum\": %.9g,"
                     " \"scale\": %.9g, \"offset\": %.9g, \"bad\": ",
                     first ? "" : ",\n", k.name, settings.colour_map.c_str(),
                     static_cast<double>(settings.minimum), static_cast<double>(settings.maximum),
                     static_cast<double>(mapping.scale), static_cast<double>(mapping.offset));
        write_rgb(out, palette.colours[static_cast<std::size_t>(palette.bad)]);
        std::fprintf(out, ", \"colours\": [");
        for (std::size_t i = 0; i < palette.data.size(); ++i) {
            if (i) std::fputc(',', out);
            write_rgb(out, palette.colours[static_cast<std::size_t>(palette.data[i])]);
        }
        std::fprintf(out, "]}");
        first = false;
    }
    std::fprintf(out, "\n}\n");
    return std::fclose(out) == 0 ? 0 : 1;
}
