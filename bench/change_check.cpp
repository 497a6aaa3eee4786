// What the check for a file changed since its open costs a read: the same
// reads of one dataset with the check and without it (the dataset's stamp
// switched off), in alternating pairs, whole 8192² images and one-row
// windows, plain and compressed. Prints medians and the median ratio of
// adjacent pairs; the machine may be shared, so only the ratios mean much.
//   change_check DIR [SIZE [RUNS]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dataset_writer.h"
#include "internal.h"
#include "marivue.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void fail(const char* what) {
    std::fprintf(stderr, "change_check: %s\n", what);
    std::exit(1);
}

// One timed pass: the whole image in one window, or every row in a window
// of its own.
double timed_pass(int id, int size, bool by_rows, std::vector<float>& out) {
    const auto start = std::chrono::steady_clock::now();
    const uint32_t n = static_cast<uint32_t>(size);
    if (!by_rows) {
        const uint32_t first[2] = {0, 0}, count[2] = {n, n};
        if (mv_get_vara_float(id, 0, first, count, out.data()) != MV_NOERR) fail("read failed");
    } else {
        for (uint32_t r = 0; r < n; ++r) {
            const uint32_t first[2] = {r, 0}, count[2] = {1, n};
            if (mv_get_vara_float(id, 0, first, count, out.data()) != MV_NOERR) fail("read failed");
        }
    }
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) fail("usage: change_check DIR [SIZE [RUNS]]");
    const std::string dir = argv[1];
    const int size = argc > 2 ? std::atoi(argv[2]) : 8192;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 7;
    DatasetDescription ds = make_dataset(1, size, size);
    for (std::size_t k = 0; k < ds.words.size(); ++k)
        ds.words[k] =
            pixel_word(static_cast<int>((k / 7 + k % 13) % 1800), static_cast<int>(k % 3));
    const std::string plain = dir + "/change_check_plain.mvd",
                      packed = dir + "/change_check_packed.mvd";
    if (!write_file(plain, encode_plain(ds)) || !write_file(packed, encode_compressed(ds)))
        fail("cannot write the datasets");
    ds = DatasetDescription{};

    std::vector<float> out(static_cast<std::size_t>(size) * static_cast<std::size_t>(size));
    std::printf("%-8s %-22s %12s %12s %8s\n", "form", "reads", "checked s", "unchecked s", "ratio");
    for (const std::string& path : {plain, packed}) {
        int checked, unchecked;
        if (mv_open(path.c_str(), MV_READ, &checked) != MV_NOERR ||
            mv_open(path.c_str(), MV_READ, &unchecked) != MV_NOERR)
            fail("cannot open");
        find_dataset(unchecked)->stamp.watched = false;
        for (const bool by_rows : {false, true}) {
            // A first pass each: the page cache, and the index of the
            // compressed dataset.
            timed_pass(checked, size, by_rows, out);
            timed_pass(unchecked, size, by_rows, out);
            std::vector<double> with, without, ratios;
            for (int run = 0; run < runs; ++run) {
                with.push_back(timed_pass(checked, size, by_rows, out));
                without.push_back(timed_pass(unchecked, size, by_rows, out));
                ratios.push_back(with.back() / without.back());
            }
            std::printf("%-8s %-22s %12.4f %12.4f %8.3f\n", path == plain ? "plain" : "packed",
                        by_rows ? "one-row windows" : "whole image", median(with), median(without),
                        median(ratios));
        }
        mv_close(checked);
        mv_close(unchecked);
    }
    std::remove(plain.c_str());
    std::remove(packed.c_str());
    return 0;
}
