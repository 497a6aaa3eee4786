// Writes the seed corpus of the fuzz targets with the dataset writer:
// every kind, plain and compressed, odd sizes, shifts and graphics.
//   make_corpus DIRECTORY
#include <cstdio>
#include <string>

#include "dataset_writer.h"

namespace {

DatasetDescription patterned(int data_id, int rows, int columns, int shift) {
    DatasetDescription ds = make_dataset(data_id, rows, columns);
    set_attribute(ds, "horizontal_shift", static_cast<int16_t>(shift));
    set_attribute(ds, "vertical_shift", static_cast<int16_t>(-shift));
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            const std::size_t i = static_cast<std::size_t>(r) * columns + c;
            const int value = (r * 37 + c * 11) % 2200 - 60;
            if (ds.pixel_size == 1)
                ds.bytes[i] = static_cast<uint8_t>(value);
            else if (data_id == 2)
                ds.words[i] = static_cast<uint16_t>(value * 7);
            else
                ds.words[i] = pixel_word(value, (r / 2 + c / 3) & 15);
        }
    }
    return ds;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus DIRECTORY\n");
        return 2;
    }
    const std::string dir = argv[1];
    const struct {
        int rows, columns;
    } sizes[] = {{1, 1}, {3, 5}, {7, 20}, {2, 600}, {4, 70}};
    int written = 0;
    for (int data_id = 0; data_id <= 3; ++data_id) {
        for (const auto& size : sizes) {
            for (int shift : {0, 2}) {
                DatasetDescription ds = patterned(data_id, size.rows, size.columns, shift);
                if (data_id == 2) set_attribute(ds, "channel_number", shift ? 105 : 102);
                const std::string stem = dir + "/kind" + std::to_string(data_id) + "_" +
                                         std::to_string(size.rows) + "x" +
                                         std::to_string(size.columns) + "_s" + std::to_string(shift);
                written += write_file(stem + ".plain", encode_plain(ds));
                if (data_id <= 1) written += write_file(stem + ".packed", encode_compressed(ds));
            }
        }
    }
    std::printf("wrote %d seed inputs to %s\n", written, dir.c_str());
    return 0;
}
