// Helpers of the renderer tests: write a dataset, run mv2img on it, and
// decode the GIF it wrote with gd's own reader.
#ifndef MV2IMG_TEST_RENDER_FIXTURE_H
#define MV2IMG_TEST_RENDER_FIXTURE_H

#include <memory>
#include <string>
#include <vector>

#include <gd.h>

#include "dataset_writer.h"
#include "test_support.h"

struct GifDestroyer {
    void operator()(gdImagePtr image) const { gdImageDestroy(image); }
};
using Gif = std::unique_ptr<gdImage, GifDestroyer>;

inline Gif decode_gif(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return nullptr;
    return Gif(gdImageCreateFromGifPtr(static_cast<int>(bytes.size()),
                                       const_cast<uint8_t*>(bytes.data())));
}

inline std::string mv2img() { return built_program("renderer/mv2img"); }

struct Rendering {
    ProgramRun run;
    std::vector<uint8_t> bytes;  // the -o file
    Gif image;                   // null when nothing decodable was written

    int at(int x, int y) const { return gdImageGetPixel(image.get(), x, y); }
    int width() const { return gdImageSX(image.get()); }
    int height() const { return gdImageSY(image.get()); }
};

// Runs mv2img options... -o out.gif in.dat on ds, in dir.
inline Rendering render(const ScratchDir& dir, const DatasetDescription& ds,
                        std::vector<std::string> options,
                        const std::vector<std::string>& extra_env = {}) {
    write_file(dir.file("in.dat"), encode_plain(ds));
    options.push_back("-o");
    options.push_back(dir.file("out.gif"));
    options.push_back(dir.file("in.dat"));
    Rendering r;
    r.run = run_program(mv2img(), options, extra_env);
    r.bytes = read_file(dir.file("out.gif"));
    r.image = decode_gif(r.bytes);
    return r;
}

// Datasets narrower than this many two-byte pixels (twice as many cloud
// bytes) have their first data row over the last header words, so tests
// that care about the header make them at least this wide.
constexpr int wide = 70;

// A visible or infrared dataset of rows x columns, every pixel of raw
// value a (graphics 0).
inline DatasetDescription filled_dataset(int data_id, int rows, int columns, int a) {
    DatasetDescription ds = make_dataset(data_id, rows, columns);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) set_pixel(ds, r, c, a, 0);
    return ds;
}

#endif
