// Cloud bytes 0 to 255 as the common readers of netCDF see them: the
// variable is netCDF's signed byte with _Unsigned = "true", which
// netCDF4-python and xarray turn into unsigned bytes. The readers run in
// a Python helper beside this file; without them the test is skipped,
// unless MV_REQUIRE_EXTRAS is set (as the test script sets it).
#include <gtest/gtest.h>

#include <cstdlib>

#include "dataset_writer.h"
#include "fixtures.h"

namespace {

TEST(CloudReaders, BytesAboveSignedRangeReadAsUnsigned) {
    const std::vector<int> bytes = {0, 1, 127, 128, 129, 200, 254, 255};
    DatasetDescription ds = make_dataset(3, 2, fixture_columns);
    for (std::size_t i = 0; i < ds.bytes.size(); ++i)
        ds.bytes[i] = static_cast<uint8_t>(bytes[i % bytes.size()]);
    ScratchDir dir;
    ASSERT_TRUE(write_file(dir.file("cloud.dat"), encode_plain(ds)));
    const ProgramRun conversion = run_mv2cdf({dir.file("cloud.dat"), dir.file("cloud.nc")});
    ASSERT_EQ(conversion.status, 0) << conversion.err;

    const ProgramRun run =
        run_program("/usr/bin/python3", {MV_SOURCE_DIR "/tests/converter/cloud_readers.py",
                                         dir.file("cloud.nc"), std::to_string(bytes.size())});
    if (run.status == 77 && std::getenv("MV_REQUIRE_EXTRAS") == nullptr) GTEST_SKIP() << run.err;
    ASSERT_EQ(run.status, 0) << run.err;
    std::string values;
    for (int b : bytes) values += " " + std::to_string(b);
    EXPECT_EQ(run.out, "netCDF4 uint8" + values + "\nxarray uint8" + values + "\n");
}

}  // namespace
