/*
 * Writes one 3 by 4 scene plain and compressed, opens each by path and reads the middle row back
 * as floats and as graphics bytes, so both encodings must give the same answers.
 */
#include <gtest/gtest.h>

#include "dataset_writer.h"
#include "marivue.h"
#include "test_support.h"

TEST(Smoke, OpensAndReadsPlainAndCompressed) {
    ScratchDir dir;
    DatasetDescription ds = make_dataset(1, 3, 4);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) set_pixel(ds, r, c, 984 + r * 10 + c, (r + c) & 15);
    ASSERT_TRUE(write_file(dir.file("plain"), encode_plain(ds)));
    ASSERT_TRUE(write_file(dir.file("packed"), encode_compressed(ds)));
    for (const char* name : {"plain", "packed"}) {
        int id = -1;
        ASSERT_EQ(mv_open(dir.file(name).c_str(), MV_READ, &id), 0);
        float row[4];
        unsigned char g[4];
        const uint32_t start[2] = {1, 0}, count[2] = {1, 4};
        ASSERT_EQ(mv_get_vara_float(id, 0, start, count, row), 0);
        ASSERT_EQ(mv_get_vara_uchar(id, 1, start, count, g), 0);
        EXPECT_NEAR(row[0], 0.5f, 1e-4);
        // Row 1, column 3 was given graphics (1 + 3) & 15 = 4.
        EXPECT_EQ(g[3], 4);
        ASSERT_EQ(mv_close(id), 0);
    }
}
