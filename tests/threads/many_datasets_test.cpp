// 128 threads, each opening, reading and closing datasets of its own, by
// path, descriptor, memory and function, all at once: every open succeeds
// (there is no table to fill), every id is distinct while open, and every
// read equals what one thread reads alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "dataset_writer.h"
#include "marivue.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Serves the bytes behind user as a file. The part given is cut at the end of the vector: with 10
// bytes, offset 8 and n 4 it copies and returns 2. An offset at or past the end gives 0, which
// also keeps the subtraction below from wrapping.
int64_t read_bytes(void* user, void* buffer, size_t n, int64_t offset) {
    const auto* bytes = static_cast<const Bytes*>(user);
    if (offset >= static_cast<int64_t>(bytes->size())) return 0;
    const std::size_t given = std::min(n, bytes->size() - static_cast<std::size_t>(offset));
    std::memcpy(buffer, bytes->data() + offset, given);
    return static_cast<int64_t>(given);
}

TEST(ManyDatasets, HundredsOfThreadsOpenReadAndCloseTheirOwn) {
    constexpr int threads = 128, files = 160, rounds = 6;
    ScratchDir dir;
    std::vector<Bytes> contents;
    std::vector<std::string> paths;
    std::vector<std::vector<float>> expected;
    for (int f = 0; f < files; ++f) {
        DatasetDescription ds = make_dataset(1, 12, 40);
        // Since 31 and 1900 share no factor, the first pixel differs between all 160 files, so a
        // read that lands in the wrong file shows up. Values stay below 1900, inside the 2047 that
        // a pixel word holds.
        for (std::size_t k = 0; k < ds.words.size(); ++k)
            ds.words[k] =
                pixel_word(static_cast<int>((k * 7 + static_cast<std::size_t>(f) * 31) % 1900), 0);
        contents.push_back(f % 2 ? encode_compressed(ds) : encode_plain(ds));
        paths.push_back(dir.file("scene" + std::to_string(f)));
        ASSERT_TRUE(write_file(paths.back(), contents.back()));
        int id;
        ASSERT_EQ(mv_open(paths.back().c_str(), MV_READ, &id), MV_NOERR);
        expected.emplace_back(12 * 40);
        const uint32_t start[2] = {0, 0}, count[2] = {12, 40};
        ASSERT_EQ(mv_get_vara_float(id, 0, start, count, expected.back().data()), MV_NOERR);
        ASSERT_EQ(mv_close(id), MV_NOERR);
    }

    std::atomic<int> failures{0};
    std::mutex ids_lock;
    std::set<int> open_ids;
    std::atomic<bool> duplicate{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is taken by value because the loop goes on changing it while the workers start.
        workers.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                // 7 shares no factor with 160, so the 128 threads use different files within a
                // round. f is odd exactly when t + round is, so path and memory opens meet plain
                // files, descriptor and function opens compressed ones.
                const int f = (t * 7 + round * 13) % files;
                int id = -1, status;
                switch ((t + round) % 4) {
                case 0: status = mv_open(paths[f].c_str(), MV_READ, &id); break;
                case 1: {
                    const int fd = open(paths[f].c_str(), O_RDONLY | O_CLOEXEC);
                    status = mv_open_fd(paths[f].c_str(), fd, &id);
                    // Closed before the first read, so the reads below must succeed without the
                    // caller's descriptor.
                    close(fd);
                    break;
                }
                case 2:
                    status = mv_open_memory("m", contents[f].data(), contents[f].size(), &id);
                    break;
                default: {
                    // The struct ends with this block while the id stays in use; the bytes it
                    // points to last until after the join.
                    const mv_source source{
                        read_bytes, &contents[f], static_cast<int64_t>(contents[f].size()), nullptr,
                        0,          nullptr};
                    status = mv_open_source("f", &source, &id);
                }
                }
                if (status != MV_NOERR) {
                    ++failures;
                    continue;
                }
                {
                    const std::lock_guard<std::mutex> lock(ids_lock);
                    if (!open_ids.insert(id).second) duplicate = true;
                }
                std::vector<float> values(12 * 40);
                const uint32_t start[2] = {0, 0}, count[2] = {12, 40};
                if (mv_get_vara_float(id, 0, start, count, values.data()) != MV_NOERR ||
                    !std::equal(values.begin(), values.end(), expected[f].begin(),
                                [](float a, float b) {
                                    // Bits are compared because a NaN never equals itself as a
                                    // float, while -0 and +0 would pass as equal.
                                    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
                                }))
                    ++failures;
                {
                    const std::lock_guard<std::mutex> lock(ids_lock);
                    // The id leaves the set before mv_close. After the close another thread may be
                    // given the same number, and a stale entry would then count as a duplicate.
                    open_ids.erase(id);
                }
                if (mv_close(id) != MV_NOERR) ++failures;
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(duplicate.load());
    int id;
    ASSERT_EQ(mv_open(paths[0].c_str(), MV_READ, &id), MV_NOERR);
    EXPECT_EQ(id, 0);  // every id given back
    EXPECT_EQ(mv_close(id), MV_NOERR);
}

}  // namespace
