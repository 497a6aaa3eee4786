// Writes the benchmark datasets with the dataset writer: visible and
// infrared images with graphics, plain and compressed, at the given size.
//   make_bench_data DIRECTORY ROWS COLUMNS
// Files: vis_RxC.plain, vis_RxC.packed, ir_RxC.plain, ir_RxC.packed.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dataset_writer.h"

namespace {

// A smooth field with fine texture and a few bad pixels, so that both the
// value records and the graphics runs look like those of a real scene.
DatasetDescription scene(int data_id, int rows, int columns) {
    DatasetDescription ds = make_dataset(data_id, rows, columns);
    uint32_t noise = 12345;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            noise = noise * 1664525u + 1013904223u;
            const double field =
                std::sin(r * 0.003) * std::cos(c * 0.002) + 0.3 * std::sin((r + c) * 0.01);
            int value = (data_id == 1 ? 1280 : 600) + static_cast<int>(field * 300) +
                        static_cast<int>(noise >> 29) - 4;
            if ((noise >> 8) % 997 == 0) value = 0;
            int graphics = 0;
            if (r % 512 == 0 || c % 512 == 0) graphics |= 2;  // a grid
            if (field > 0.9) graphics |= 1;                   // a "coast"
            set_pixel(ds, r, c, value, graphics);
        }
    }
    return ds;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: make_bench_data DIRECTORY ROWS COLUMNS\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int rows = std::atoi(argv[2]);
    const int columns = std::atoi(argv[3]);
    const std::string size = std::to_string(rows) + "x" + std::to_string(columns);
    for (int data_id : {0, 1}) {
        const DatasetDescription ds = scene(data_id, rows, columns);
        const std::string stem = dir + (data_id == 0 ? "/vis_" : "/ir_") + size;
        if (!write_file(stem + ".plain", encode_plain(ds)) ||
            !write_file(stem + ".packed", encode_compressed(ds))) {
            std::fprintf(stderr, "make_bench_data: cannot write %s\n", stem.c_str());
            return 1;
        }
    }
    return 0;
}
