// How the library's reads scale with threads: reads of separate datasets
// in two threads against one thread, and two threads reading one dataset
// against the same reads one after the other. Prints medians and ratios;
// the machine may be shared, so only the ratios of one run mean much.
//   thread_scaling DIR [ROWS COLUMNS [RUNS]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "dataset_writer.h"
#include "marivue.h"

namespace {

// Reads every row of the data variable and of the graphics, as the
// programs do; returns a checksum so that nothing is optimised away.
double read_all(int id, int rows, int columns) {
    std::vector<float> values(static_cast<std::size_t>(columns));
    std::vector<unsigned char> graphics(values.size());
    double sum = 0;
    for (int r = 0; r < rows; ++r) {
        const uint32_t start[2] = {static_cast<uint32_t>(r), 0};
        const uint32_t count[2] = {1, static_cast<uint32_t>(columns)};
        if (mv_get_vara_float(id, 0, start, count, values.data()) != MV_NOERR ||
            mv_get_vara_uchar(id, 1, start, count, graphics.data()) != MV_NOERR) {
            std::fprintf(stderr, "thread_scaling: read failed\n");
            std::exit(1);
        }
        sum += values[static_cast<std::size_t>(r % columns)] + graphics[0];
    }
    return sum;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds for each of the ids to be read whole, each in a thread of its own
// (several entries of one id: that dataset read by several threads).
double time_threads(const std::vector<int>& ids, int rows, int columns) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    std::vector<double> sums(ids.size());
    for (std::size_t t = 0; t < ids.size(); ++t)
        threads.emplace_back([&, t] { sums[t] = read_all(ids[t], rows, columns); });
    for (auto& thread : threads) thread.join();
    return seconds_since(start);
}

double time_serial(const std::vector<int>& ids, int rows, int columns) {
    const auto start = std::chrono::steady_clock::now();
    for (int id : ids) read_all(id, rows, columns);
    return seconds_since(start);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int open_dataset(const std::string& path) {
    int id;
    if (mv_open(path.c_str(), MV_READ, &id) != MV_NOERR) {
        std::fprintf(stderr, "thread_scaling: cannot open %s\n", path.c_str());
        std::exit(1);
    }
    return id;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: thread_scaling DIR [ROWS COLUMNS [RUNS]]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int rows = argc > 3 ? std::atoi(argv[2]) : 2048;
    const int columns = argc > 3 ? std::atoi(argv[3]) : 2048;
    const int runs = argc > 4 ? std::atoi(argv[4]) : 7;

    DatasetDescription ds = make_dataset(1, rows, columns);
    for (std::size_t k = 0; k < ds.words.size(); ++k)
        ds.words[k] = pixel_word(static_cast<int>(k * 7 % 2047) + 1, static_cast<int>(k % 16));
    std::printf("%-8s %-34s %10s %10s %8s\n", "form", "case", "one s", "two s", "ratio");
    for (const bool packed : {false, true}) {
        const std::vector<uint8_t> bytes = packed ? encode_compressed(ds) : encode_plain(ds);
        const std::string a = dir + "/scaling_a", b = dir + "/scaling_b";
        if (!write_file(a, bytes) || !write_file(b, bytes)) {
            std::fprintf(stderr, "thread_scaling: cannot write into %s\n", dir.c_str());
            return 1;
        }
        const int id_a = open_dataset(a), id_b = open_dataset(b);
        // Expanded (and the page cache warm) before anything is timed.
        read_all(id_a, rows, columns);
        read_all(id_b, rows, columns);

        std::vector<double> one, separate, serial, shared;
        for (int run = 0; run < runs; ++run) {
            one.push_back(time_threads({id_a}, rows, columns));
            separate.push_back(time_threads({id_a, id_b}, rows, columns));
            serial.push_back(time_serial({id_a, id_a}, rows, columns));
            shared.push_back(time_threads({id_a, id_a}, rows, columns));
        }
        const char* form = packed ? "packed" : "plain";
        // Throughput of two threads over one: twice the work in their time.
        std::printf("%-8s %-34s %10.4f %10.4f %8.2f   (target >= 1.7)\n", form,
                    "separate datasets, throughput", median(one), median(separate),
                    2 * median(one) / median(separate));
        std::printf("%-8s %-34s %10.4f %10.4f %8.2f   (target >= 1.0)\n", form,
                    "one dataset, serial / concurrent", median(serial), median(shared),
                    median(serial) / median(shared));
        mv_close(id_a);
        mv_close(id_b);
    }
    std::printf("cores: %u\n", std::thread::hardware_concurrency());
    return 0;
}
