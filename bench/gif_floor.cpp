// The GIF floor and its preparation. `decode` turns a GIF into a raw file
// of its palette and colour indices (outside any timed run); `encode`
// makes the same palette image from that raw file and writes it with
// gdImageGif: the least any renderer of that very picture can cost.
//   gif_floor decode IN.gif OUT.raw
//   gif_floor encode IN.raw OUT.gif
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <gd.h>

namespace {

struct RawHeader {
    int32_t width, height, colours;
    uint8_t palette[256][3];
};

int decode(const char* in_path, const char* out_path) {
    std::FILE* in = std::fopen(in_path, "rb");
    if (in == nullptr) return 1;
    gdImagePtr image = gdImageCreateFromGif(in);
    std::fclose(in);
    if (image == nullptr) return 1;
    RawHeader header{};
    header.width = gdImageSX(image);
    header.height = gdImageSY(image);
    header.colours = gdImageColorsTotal(image);
    for (int i = 0; i < header.colours; ++i) {
        header.palette[i][0] = static_cast<uint8_t>(gdImageRed(image, i));
        header.palette[i][1] = static_cast<uint8_t>(gdImageGreen(image, i));
        header.palette[i][2] = static_cast<uint8_t>(gdImageBlue(image, i));
    }
    std::FILE* out = std::fopen(out_path, "wb");
    if (out == nullptr) return 1;
    std::fwrite(&header, sizeof header, 1, out);
    for (int y = 0; y < header.height; ++y)
        std::fwrite(image->pixels[y], 1, static_cast<std::size_t>(header.width), out);
    gdImageDestroy(image);
    return std::fclose(out) == 0 ? 0 : 1;
}

int encode(const char* in_path, const char* out_path) {
    std::FILE* in = std::fopen(in_path, "rb");
    if (in == nullptr) return 1;
    RawHeader header;
    if (std::fread(&header, sizeof header, 1, in) != 1) return 1;
    gdImagePtr image = gdImageCreate(header.width, header.height);
    for (int i = 0; i < header.colours; ++i)
        gdImageColorAllocate(image, header.palette[i][0], header.palette[i][1],
                             header.palette[i][2]);
    for (int y = 0; y < header.height; ++y)
        if (std::fread(image->pixels[y], 1, static_cast<std::size_t>(header.width), in) !=
            static_cast<std::size_t>(header.width))
            return 1;
    std::fclose(in);
    std::FILE* out = std::fopen(out_path, "wb");
    if (out == nullptr) return 1;
    gdImageGif(image, out);
    gdImageDestroy(image);
    return std::fclose(out) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "decode") == 0) return decode(argv[2], argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "encode") == 0) return encode(argv[2], argv[3]);
    std::fprintf(stderr, "usage: gif_floor decode IN.gif OUT.raw | encode IN.raw OUT.gif\n");
    return 2;
}
