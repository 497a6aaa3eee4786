// fork() while another thread prepares compressed datasets for their
// first read (builds a row index, or expands a copy): the child must
// never hang on work that the parent's thread left unfinished, and reads
// every dataset opened in the parent with the right values.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "dataset_writer.h"
#include "marivue.h"
#include "test_support.h"

namespace {

constexpr int rows = 1000, columns = 1000;

DatasetDescription smooth_scene() {
    DatasetDescription ds = make_dataset(1, rows, columns);
    std::mt19937 random(7);
    int value = 900;
    for (auto& word : ds.words) {
        value = random() % 200 == 0
                    ? static_cast<int>(random() % 2047) + 1
                    : std::clamp(value + static_cast<int>(random() % 9) - 4, 1, 2047);
        word = pixel_word(value, static_cast<int>(random() % 3 == 0));
    }
    return ds;
}

// The first and last rows of both variables, as float bits and bytes.
struct Rows {
    std::vector<uint32_t> values;
    std::vector<unsigned char> graphics;
    bool operator==(const Rows&) const = default;
};

bool read_rows(int id, Rows* out) {
    std::vector<float> row(columns);
    std::vector<unsigned char> bytes(columns);
    for (uint32_t r : {0u, uint32_t{rows / 2}, uint32_t{rows - 1}}) {
        const uint32_t start[2] = {r, 0}, count[2] = {1, columns};
        if (mv_get_vara_float(id, 0, start, count, row.data()) != MV_NOERR ||
            mv_get_vara_uchar(id, 1, start, count, bytes.data()) != MV_NOERR)
            return false;
        for (float f : row) out->values.push_back(std::bit_cast<uint32_t>(f));
        out->graphics.insert(out->graphics.end(), bytes.begin(), bytes.end());
    }
    return true;
}

TEST(Fork, ChildNeverWaitsForWorkOfTheParentsThreads) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's own allocator may be locked by another thread at the
    // fork, and its child then hangs in malloc whatever this library does.
    GTEST_SKIP() << "fork of a threaded process under AddressSanitizer";
#endif
#if defined(__SANITIZE_THREAD__)
    // The child's first read starts the index pass's reading thread, and
    // the thread sanitizer kills a forked child of a threaded process that
    // starts one.
    GTEST_SKIP() << "threads started after a fork under ThreadSanitizer";
#endif
    ScratchDir dir;
    const DatasetDescription ds = smooth_scene();
    ASSERT_TRUE(write_file(dir.file("plain"), encode_plain(ds)));
    const EnvironmentSetting tmpdir("TMPDIR", dir.path());
    Rows expected;
    {
        int id;
        ASSERT_EQ(mv_open(dir.file("plain").c_str(), MV_READ, &id), MV_NOERR);
        ASSERT_TRUE(read_rows(id, &expected));
        ASSERT_EQ(mv_close(id), MV_NOERR);
    }

    // Datasets opened here and first read by the helper thread, one after
    // the other when told to, read-only and for writing in turn; each is
    // forked from at a random moment of its preparation.
    constexpr int datasets = 16;
    std::vector<int> ids(datasets);
    // Each in a file of its own, which mv_close rewrites for writing.
    const std::vector<uint8_t> packed = encode_compressed(ds);
    for (int k = 0; k < datasets; ++k) {
        const std::string path = dir.file("packed" + std::to_string(k));
        ASSERT_TRUE(write_file(path, packed));
        ASSERT_EQ(mv_open(path.c_str(), k % 2 ? MV_WRITE : MV_READ, &ids[k]), MV_NOERR);
    }
    std::atomic<int> next{-1}, done{-1};
    std::thread helper([&] {
        for (int k = 0; k < datasets; ++k) {
            while (next.load() < k) std::this_thread::yield();
            const uint32_t start[2] = {rows / 3, 0}, count[2] = {1, 1};
            float value;
            mv_get_vara_float(ids[k], 0, start, count, &value);
            done = k;
        }
    });

    std::mt19937 random(11);
    int forks_during_work = 0;
    for (int k = 0; k < datasets; ++k) {
        next = k;
        std::this_thread::sleep_for(std::chrono::microseconds(random() % (k % 2 ? 20000 : 3000)));
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            // Exit status 2 where the work was not under way at the fork.
            const bool during = done.load() < k;
            alarm(30);  // a child that hangs dies of SIGALRM
            for (int j = std::max(k - 1, 0); j <= k; ++j) {
                Rows got;
                if (!read_rows(ids[j], &got) || !(got == expected)) _exit(1);
            }
            _exit(during ? 0 : 2);  // no mv_close: the parent's datasets stay as they are
        }
        ASSERT_GE(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status))
            << "child of dataset " << k << " killed by signal " << WTERMSIG(status);
        ASSERT_NE(WEXITSTATUS(status), 1) << "a dataset read wrongly in the child of dataset " << k;
        if (WEXITSTATUS(status) == 0) ++forks_during_work;
        while (done.load() < k) std::this_thread::yield();
    }
    helper.join();
    EXPECT_GT(forks_during_work, datasets / 4);
    for (int id : ids) {
        Rows got;
        EXPECT_TRUE(read_rows(id, &got));
        EXPECT_TRUE(got == expected);
        EXPECT_EQ(mv_close(id), MV_NOERR);
    }
}

}  // namespace
