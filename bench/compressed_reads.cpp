// Reads of a compressed dataset through the library, timed:
//   compressed_reads first-row FILE
//     opens FILE, reads one row of the data variable from the middle of
//     the image (the first read of the dataset), closes it; prints the
//     seconds.
//   compressed_reads halves FILE RUNS
//     after a first read, reads the whole data variable by windows of 64
//     rows in one thread, then in two threads that take half the rows
//     each, alternately RUNS times; prints the seconds of each side and
//     the ratio one / two of each pair.
// Uses the public interface only, so that the same program measures an
// older build of the library.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "marivue.h"

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

[[noreturn]] void fail(const char* what, int status) {
    std::fprintf(stderr, "compressed_reads: %s: %s\n", what, mv_strerror(status));
    std::exit(1);
}

void read_rows(int id, uint32_t first, uint32_t end, uint32_t columns) {
    constexpr uint32_t batch = 64;
    std::vector<float> values(std::size_t{batch} * columns);
    for (uint32_t row = first; row < end; row += batch) {
        const uint32_t start[2] = {row, 0};
        const uint32_t count[2] = {end - row < batch ? end - row : batch, columns};
        if (const int status = mv_get_vara_float(id, 0, start, count, values.data()))
            fail("read", status);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: compressed_reads first-row FILE | halves FILE RUNS\n");
        return 2;
    }
    const double begin = now();
    int id;
    if (const int status = mv_open(argv[2], MV_READ, &id)) fail(argv[2], status);
    int rows, columns;
    mv_inq_dim(id, 0, nullptr, &rows);
    mv_inq_dim(id, 1, nullptr, &columns);
    std::vector<float> row(static_cast<std::size_t>(columns));
    const uint32_t start[2] = {static_cast<uint32_t>(rows / 2), 0};
    const uint32_t count[2] = {1, static_cast<uint32_t>(columns)};
    if (const int status = mv_get_vara_float(id, 0, start, count, row.data())) fail("read", status);
    if (std::strcmp(argv[1], "first-row") == 0) {
        mv_close(id);
        std::printf("%.6f\n", now() - begin);
        return 0;
    }
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    const auto r = static_cast<uint32_t>(rows), c = static_cast<uint32_t>(columns);
    for (int run = 0; run < runs; ++run) {
        double t = now();
        read_rows(id, 0, r, c);
        const double one = now() - t;
        t = now();
        std::thread other(read_rows, id, r / 2, r, c);
        read_rows(id, 0, r / 2, c);
        other.join();
        const double two = now() - t;
        std::printf("one %.6f two %.6f ratio %.3f\n", one, two, one / two);
    }
    mv_close(id);
    return 0;
}
