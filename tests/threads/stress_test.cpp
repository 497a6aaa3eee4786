// Many threads on the library at once: shared and separate datasets of
// every kind, plain and compressed, random windows of both variables and
// random attributes, with opens and closes going on beside them. Every
// result must equal what one thread reads alone. Run under
// ThreadSanitizer, this is the check that the library needs no lock of
// the caller's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dataset_writer.h"
#include "marivue.h"
#include "test_support.h"

namespace {

constexpr int thread_count = 8;

struct Source {
    std::string path;
    int data_id;
    int rows;
    int columns;
};

DatasetDescription random_dataset(int data_id, int rows, int columns, unsigned seed) {
    DatasetDescription ds = make_dataset(data_id, rows, columns);
    std::mt19937 random(seed);
    int value = 500, graphics = 0;
    for (auto& word : ds.words) {
        if (data_id == 2) {
            // Scan times (hhmm) that the calibration turns into hours.
            word = static_cast<uint16_t>(random() % 24 * 100 + random() % 60);
            continue;
        }
        if (random() % 10 == 0)
            value = static_cast<int>(random() % 4095) - 2047;
        else
            value = std::clamp(value + static_cast<int>(random() % 127) - 63, -2047, 2047);
        if (random() % 37 == 0) graphics = static_cast<int>(random() % 16);
        word = pixel_word(value, graphics);
    }
    for (auto& b : ds.bytes) b = static_cast<uint8_t>(random());
    if (data_id == 2) set_attribute_text(ds, "channel_number", "scan_time");
    set_attribute(ds, "horizontal_shift", static_cast<int16_t>(seed % 5) - 2);
    set_attribute(ds, "vertical_shift", static_cast<int16_t>(seed % 3) - 1);
    return ds;
}

// Everything one thread alone reads from a dataset.
struct Reference {
    std::vector<uint32_t> data;           // variable 0 as float bits
    std::vector<unsigned char> graphics;  // variable 1, where there is one
    std::vector<std::string> attributes;  // each as status and value
};

std::string attribute(int id, int number) {
    char name[32], text[32] = "";
    if (mv_inq_attname(id, 0, number, name) != MV_NOERR) return "no name";
    float value = 0;
    const int as_float = mv_get_att_float(id, 0, name, &value);
    const int as_text = mv_get_att_text(id, 0, name, text);
    return std::to_string(as_float) + " " + std::to_string(std::bit_cast<uint32_t>(value)) + " " +
           std::to_string(as_text) + " " + text;
}

Reference read_alone(const Source& source) {
    Reference ref;
    int id;
    EXPECT_EQ(mv_open(source.path.c_str(), MV_READ, &id), MV_NOERR);
    const std::size_t n = std::size_t(source.rows) * source.columns;
    const uint32_t start[2] = {0, 0};
    const uint32_t count[2] = {uint32_t(source.rows), uint32_t(source.columns)};
    std::vector<float> values(n);
    EXPECT_EQ(mv_get_vara_float(id, 0, start, count, values.data()), MV_NOERR);
    for (float v : values) ref.data.push_back(std::bit_cast<uint32_t>(v));
    if (source.data_id <= 1) {
        ref.graphics.resize(n);
        EXPECT_EQ(mv_get_vara_uchar(id, 1, start, count, ref.graphics.data()), MV_NOERR);
    }
    for (int a = 0; a < MV_NUM_ATTS; ++a) ref.attributes.push_back(attribute(id, a));
    EXPECT_EQ(mv_close(id), MV_NOERR);
    return ref;
}

// One random read of a dataset, checked against the reference: a window
// shows the same shifted pixels as the same place of the whole image.
bool random_read(int id, const Source& source, const Reference& ref, std::mt19937& random) {
    const auto pick = [&](int below) { return static_cast<uint32_t>(random() % below); };
    switch (random() % 3) {
    case 0:
    case 1: {
        const uint32_t start[2] = {pick(source.rows), pick(source.columns)};
        const uint32_t count[2] = {1 + pick(source.rows - int(start[0])),
                                   1 + pick(source.columns - int(start[1]))};
        const bool graphics = source.data_id <= 1 && random() % 2 == 0;
        std::vector<float> values(std::size_t(count[0]) * count[1]);
        std::vector<unsigned char> bytes(values.size());
        const int status = graphics ? mv_get_vara_uchar(id, 1, start, count, bytes.data())
                                    : mv_get_vara_float(id, 0, start, count, values.data());
        if (status != MV_NOERR) return false;
        for (uint32_t i = 0; i < count[0]; ++i)
            for (uint32_t j = 0; j < count[1]; ++j) {
                const std::size_t whole =
                    (start[0] + i) * std::size_t(source.columns) + start[1] + j;
                const std::size_t part = i * std::size_t(count[1]) + j;
                if (graphics ? bytes[part] != ref.graphics[whole]
                             : std::bit_cast<uint32_t>(values[part]) != ref.data[whole])
                    return false;
            }
        return true;
    }
    default: {
        const int number = static_cast<int>(pick(MV_NUM_ATTS));
        return attribute(id, number) == ref.attributes[std::size_t(number)];
    }
    }
}

TEST(Threads, ConcurrentReadsEqualSingleThreadedReads) {
    ScratchDir dir;
    std::vector<Source> sources;
    for (int data_id = 0; data_id <= 3; ++data_id)
        for (int packed = 0; packed <= (data_id <= 1 ? 1 : 0); ++packed) {
            const int rows = 40 + 7 * data_id, columns = 90 - 11 * data_id;
            const DatasetDescription ds = random_dataset(data_id, rows, columns, 10u + data_id);
            const std::string path =
                dir.file("kind" + std::to_string(data_id) + (packed ? ".packed" : ".plain"));
            ASSERT_TRUE(write_file(path, packed ? encode_compressed(ds) : encode_plain(ds)));
            sources.push_back({path, data_id, rows, columns});
        }
    std::vector<Reference> references;
    for (const Source& source : sources) references.push_back(read_alone(source));

    // Datasets every thread shares, opened but not yet read, so that the
    // threads race to the first read of each compressed one, which builds
    // its row index; later reads decode rows side by side.
    std::vector<int> shared;
    for (const Source& source : sources) {
        int id;
        ASSERT_EQ(mv_open(source.path.c_str(), MV_READ, &id), MV_NOERR);
        shared.push_back(id);
    }
    const int descriptors = open_descriptor_count();

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 random(1234u + t);
            for (int round = 0; round < 6; ++round) {
                // A dataset of this thread's own, opened and closed while the
                // others read theirs and the shared ones.
                const std::size_t mine = random() % sources.size();
                int own;
                if (mv_open(sources[mine].path.c_str(), MV_READ, &own) != MV_NOERR) {
                    ++failures;
                    continue;
                }
                for (int op = 0; op < 40; ++op) {
                    const std::size_t s = random() % sources.size();
                    const bool on_own = random() % 3 == 0;
                    const std::size_t which = on_own ? mine : s;
                    if (!random_read(on_own ? own : shared[s], sources[which], references[which],
                                     random))
                        ++failures;
                }
                if (mv_close(own) != MV_NOERR) ++failures;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);

    // Each dataset kept the one descriptor it was opened with.
    EXPECT_EQ(open_descriptor_count(), descriptors);
    for (std::size_t s = 0; s < sources.size(); ++s) {
        EXPECT_EQ(read_alone(sources[s]).data, references[s].data);
        EXPECT_EQ(mv_close(shared[s]), MV_NOERR);
    }
}

}  // namespace

namespace {

// Whole windows of a large compressed dataset, each decoded by two threads
// of the library, read by two threads of the caller at once, while the
// index is built by whichever comes first: each equals the plain read.
TEST(Threads, LargeWindowsOfOneCompressedDataset) {
    constexpr int rows = 1100, columns = 1000;
    ScratchDir dir;
    const DatasetDescription ds = random_dataset(1, rows, columns, 77u);
    ASSERT_TRUE(write_file(dir.file("plain"), encode_plain(ds)));
    ASSERT_TRUE(write_file(dir.file("packed"), encode_compressed(ds)));
    const uint32_t start[2] = {0, 0}, count[2] = {rows, columns};
    const std::size_t n = std::size_t{rows} * columns;
    std::vector<float> expected(n);
    int plain, packed;
    ASSERT_EQ(mv_open(dir.file("plain").c_str(), MV_READ, &plain), MV_NOERR);
    ASSERT_EQ(mv_get_vara_float(plain, 0, start, count, expected.data()), MV_NOERR);
    ASSERT_EQ(mv_close(plain), MV_NOERR);
    ASSERT_EQ(mv_open(dir.file("packed").c_str(), MV_READ, &packed), MV_NOERR);
    std::vector<std::vector<float>> got(2, std::vector<float>(n));
    std::vector<int> statuses(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back(
            [&, t] { statuses[t] = mv_get_vara_float(packed, 0, start, count, got[t].data()); });
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 2; ++t) {
        EXPECT_EQ(statuses[t], MV_NOERR);
        EXPECT_TRUE(
            std::equal(got[t].begin(), got[t].end(), expected.begin(), [](float a, float b) {
                return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
            }));
    }
    EXPECT_EQ(mv_close(packed), MV_NOERR);
}

}  // namespace
