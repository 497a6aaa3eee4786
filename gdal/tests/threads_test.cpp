// Several datasets read at once through GDAL, each thread with datasets of
// its own (GDAL's rule: a dataset object belongs to one thread at a time),
// several of them on the same file: every read equals the serial one. The
// files are read as plain paths (positioned reads) and from a zip archive
// (a handle with one position, which the library's own threads share
// under the driver's lock: a compressed file of over 1 MiB is read ahead
// and decoded by two threads). Built under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <thread>

#include "fixtures.h"
#include "gdal_support.h"
#include "test_support.h"

namespace {

// Every band of the dataset, whole, as bytes of its own type.
std::vector<std::vector<unsigned char>> read_all(const std::string& path) {
    std::vector<std::vector<unsigned char>> bands;
    const DatasetPtr dataset = open_dataset(path);
    if (!dataset) return bands;
    const int columns = dataset->GetRasterXSize(), rows = dataset->GetRasterYSize();
    for (int b = 1; b <= dataset->GetRasterCount(); ++b) {
        GDALRasterBand* band = dataset->GetRasterBand(b);
        const GDALDataType type = band->GetRasterDataType();
        std::vector<unsigned char> bytes(std::size_t(rows) * columns *
                                         GDALGetDataTypeSizeBytes(type));
        // Strips of a few rows, as a converting program asks for them.
        for (int row = 0; row < rows; row += 7) {
            const int height = std::min(7, rows - row);
            if (band->RasterIO(
                    GF_Read, 0, row, columns, height,
                    bytes.data() + std::size_t(row) * columns * GDALGetDataTypeSizeBytes(type),
                    columns, height, type, 0, 0, nullptr) != CE_None)
                return {};
        }
        bands.push_back(std::move(bytes));
    }
    return bands;
}

TEST(GdalThreads, ConcurrentReadsEqualSerialOnes) {
    const ScratchDir dir;
    std::vector<Fixture> fixtures = kind_fixtures();
    fixtures.push_back({"large_compressed.mvd", encode_compressed(varied(1, 1100, 1000))});
    std::vector<std::string> paths;
    register_drivers();
    const std::string archive = "/vsizip/" + dir.file("scenes.zip");
    for (const Fixture& fixture : fixtures) {
        paths.push_back(dir.file(fixture.name));
        ASSERT_TRUE(write_file(paths.back(), fixture.bytes));
        VSILFILE* member = VSIFOpenL((archive + "/" + fixture.name).c_str(), "wb");
        ASSERT_NE(member, nullptr);
        ASSERT_EQ(VSIFWriteL(fixture.bytes.data(), 1, fixture.bytes.size(), member),
                  fixture.bytes.size());
        ASSERT_EQ(VSIFCloseL(member), 0);
    }
    for (const Fixture& fixture : fixtures) paths.push_back(archive + "/" + fixture.name);
    std::vector<std::vector<std::vector<unsigned char>>> serial;
    for (const std::string& path : paths) {
        serial.push_back(read_all(path));
        ASSERT_FALSE(serial.back().empty()) << path;
    }
    // Two threads a file, each opening its dataset three times over.
    constexpr int threads_per_file = 2, rounds = 3;
    std::vector<int> mismatches(paths.size() * threads_per_file, 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < mismatches.size(); ++i) {
        threads.emplace_back([&, i] {
            const std::size_t file = i % paths.size();
            for (int round = 0; round < rounds; ++round)
                if (read_all(paths[file]) != serial[file]) ++mismatches[i];
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::size_t i = 0; i < mismatches.size(); ++i)
        EXPECT_EQ(mismatches[i], 0) << paths[i % paths.size()];
}

}  // namespace
