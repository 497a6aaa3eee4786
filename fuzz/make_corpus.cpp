// Writes the seed corpora of the fuzz targets with the dataset writer:
// every kind, plain and compressed, odd sizes, shifts and graphics.
//   make_corpus CORPUS_DIRECTORY
// fills CORPUS_DIRECTORY/<target> for each target, which must exist.
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "dataset_writer.h"
#include "render_options.h"

namespace {

DatasetDescription patterned(int data_id, int rows, int columns, int vertical, int horizontal) {
    DatasetDescription ds = make_dataset(data_id, rows, columns);
    set_attribute(ds, "horizontal_shift", static_cast<int16_t>(horizontal));
    set_attribute(ds, "vertical_shift", static_cast<int16_t>(vertical));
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

std::string stem(int data_id, int rows, int columns) {
    return "kind" + std::to_string(data_id) + "_" + std::to_string(rows) + "x" +
           std::to_string(columns);
}

// The library's own corpus, as it has always been.
int write_dataset_corpus(const std::string& dir) {
    const struct { int rows, columns; } sizes[] = {{1, 1}, {3, 5}, {7, 20}, {2, 600}, {4, 70}};
    int written = 0;
    for (int data_id = 0; data_id <= 3; ++data_id) {
        for (const auto& size : sizes) {
            for (int shift : {0, 2}) {
                DatasetDescription ds = patterned(data_id, size.rows, size.columns, -shift, shift);
                if (data_id == 2) set_attribute(ds, "channel_number", shift ? 105 : 102);
                const std::string name = dir + "/" + stem(data_id, size.rows, size.columns) + "_s" +
                                         std::to_string(shift);
                written += write_file(name + ".plain", encode_plain(ds));
                if (data_id <= 1) written += write_file(name + ".packed", encode_compressed(ds));
            }
        }
    }
    return written;
}

// Datasets for the programs: every kind and the channels that change how
// they are read or labelled, both calibrations, shifts either way and
// beyond the image, sizes around the 136-byte header and the 1024-byte
// header block, plain and compressed (also for the kinds that are never
// expanded, whose compressed form is read as it stands).
struct Seed {
    std::string name;
    std::vector<uint8_t> bytes;
};

std::vector<Seed> program_seeds() {
    const struct {
        int rows, columns;
    } sizes[] = {{1, 1}, {3, 5}, {7, 20}, {2, 600}, {5, 67}, {1, 513}, {40, 3}};
    const struct { int vertical, horizontal; } shifts[] = {{0, 0}, {2, -3}, {-1, 4}, {9, 0}};
    const int16_t ancillary_channels[] = {101, 102, 103, 104, 105};
    std::vector<Seed> seeds;
    int variant = 0;
    for (int data_id = 0; data_id <= 3; ++data_id) {
        for (const auto& size : sizes) {
            const auto& shift = shifts[variant % 4];
            DatasetDescription ds =
                patterned(data_id, size.rows, size.columns, shift.vertical, shift.horizontal);
            if (data_id == 2) set_attribute(ds, "channel_number", ancillary_channels[variant % 5]);
            if (data_id == 1 && variant % 3 == 1) set_attribute_text(ds, "channel_number", "mcsst");
            if (data_id <= 1 && variant % 2 == 1) set_attribute_text(ds, "calibration_type", "raw");
            const std::string name =
                stem(data_id, size.rows, size.columns) + "_v" + std::to_string(variant);
            seeds.push_back({name + ".plain", encode_plain(ds)});
            if (data_id <= 1 || variant % 3 == 0)
                seeds.push_back({name + ".packed", encode_compressed(ds)});
            ++variant;
        }
    }
    return seeds;
}

int write_convert_corpus(const std::string& dir, const std::vector<Seed>& seeds) {
    int written = 0;
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        // An input of odd length converts to scaled integers: a trailing
        // byte, which the reads never reach, makes every other seed odd.
        std::vector<uint8_t> bytes = seeds[i].bytes;
        if ((bytes.size() % 2 == 1) != (i % 2 == 1)) bytes.push_back(0);
        written += write_file(dir + "/" + seeds[i].name, bytes);
    }
    return written;
}

int write_render_corpus(const std::string& dir, const std::vector<Seed>& seeds) {
    using Options = std::array<uint8_t, render_option_bytes>;
    const Options command_lines[] = {
        {0, 0, 0, 0, 0, 0},  // the kind's defaults
        {opt_fahrenheit | opt_stamp | opt_utc, 0, 0,
         plane_dyn | plane_rgb << 2 | plane_both << 4 | plane_dyn << 6, 0, 2 << 5},
        {opt_invert | opt_map | opt_stamp, 0, 2 << 4 | opt_colours | opt_decimals, plane_rgb, 17,
         1 | 3 << 5},
        {opt_minimum | opt_maximum | opt_tick, 0 | 4 << 4, 1, 0, 0, 0},
        {opt_minimum | opt_maximum | opt_tick | opt_map, 2 | 3 << 4, 12 | 1 << 4 | opt_decimals, 0,
         0, 4},
    };
    int written = 0;
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        const Options& options = command_lines[i % std::size(command_lines)];
        std::vector<uint8_t> bytes = seeds[i].bytes;
        bytes.insert(bytes.begin(), options.begin(), options.end());
        written += write_file(dir + "/" + seeds[i].name, bytes);
    }
    return written;
}

// The GDAL driver's inputs: the programs' seeds, and the projections that
// change what GDAL is told (a linear extent across 180 degrees, polar,
// unmapped) and a compressed file damaged at its first record.
int write_gdal_corpus(const std::string& dir, const std::vector<Seed>& seeds) {
    int written = 0;
    for (const Seed& seed : seeds) written += write_file(dir + "/" + seed.name, seed.bytes);
    for (const char* projection : {"linear", "polar", "unmapped"}) {
        DatasetDescription ds = patterned(1, 6, 30, 0, 0);
        set_attribute_text(ds, "projection_type", projection);
        set_attribute(ds, "start_longitude", 170 * 128);
        set_attribute(ds, "end_longitude", -170 * 128);
        written += write_file(dir + "/" + projection + ".plain", encode_plain(ds));
    }
    std::vector<uint8_t> damaged = encode_compressed(patterned(0, 5, 20, 0, 0));
    damaged[1024] &= 0x7F;
    written += write_file(dir + "/damaged.packed", damaged);
    return written;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus CORPUS_DIRECTORY\n");
        return 2;
    }
    const std::string root = argv[1];
    const std::vector<Seed> seeds = program_seeds();
    const int written = write_dataset_corpus(root + "/fuzz_dataset") +
                        write_convert_corpus(root + "/fuzz_convert", seeds) +
                        write_render_corpus(root + "/fuzz_render", seeds) +
                        write_gdal_corpus(root + "/fuzz_gdal", seeds);
    std::printf("wrote %d seed inputs to %s\n", written, root.c_str());
    return 0;
}
