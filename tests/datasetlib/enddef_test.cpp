// mv_enddef checks in a fixed order: the id, then define mode, then both
// dimensions, then the data variable; the first failure is returned and
// leaves the dataset as it was. No call of the interface enters define
// mode, so the cases set the handle's state directly.
#include <gtest/gtest.h>

#include "dataset_writer.h"
#include "internal.h"
#include "marivue.h"
#include "test_support.h"

namespace {

TEST(Enddef, ChecksInOrderAndFailsWithoutChange) {
    struct Case {
        const char* label;
        int16_t define_mode;
        int16_t rows, columns, data_id;  // -1: not defined
        int expected;
    };
    const Case cases[] = {
        {"not in define mode, nothing defined", 0, -1, -1, -1, MV_ENOTINDEFINE},
        {"not in define mode", 0, 2, 3, 1, MV_ENOTINDEFINE},
        {"no rows and no variable", 1, -1, 3, -1, MV_ENODIM},
        {"no columns and no variable", 1, 2, -1, -1, MV_ENODIM},
        {"no dimension at all", 1, -1, -1, 1, MV_ENODIM},
        {"no variable", 1, 2, 3, -1, MV_ENOVAR},
        {"everything defined", 1, 2, 3, 1, MV_NOERR},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = dir.file("ir");
        ASSERT_TRUE(write_file(path, encode_plain(make_dataset(1, 2, 3))));
        int id = -1;
        ASSERT_EQ(mv_open(path.c_str(), MV_WRITE, &id), MV_NOERR);
        Dataset* handle = find_dataset(id);
        ASSERT_NE(handle, nullptr);
        const int16_t rows = handle->rows, columns = handle->columns, data_id = handle->data_id;
        handle->define_mode = c.define_mode;
        handle->rows = c.rows;
        handle->columns = c.columns;
        handle->data_id = c.data_id;

        EXPECT_EQ(mv_enddef(id), c.expected);
        EXPECT_EQ(handle->define_mode, c.expected == MV_NOERR ? 0 : c.define_mode);
        EXPECT_EQ(handle->rows, c.rows);
        EXPECT_EQ(handle->columns, c.columns);
        EXPECT_EQ(handle->data_id, c.data_id);

        // Back to the state the file describes, so that it closes as opened.
        handle->define_mode = 0;
        handle->rows = rows;
        handle->columns = columns;
        handle->data_id = data_id;
        EXPECT_EQ(mv_close(id), MV_NOERR);
    }
    // An id comes first: one that is not open fails whatever else holds.
    for (const int bad : {-1, 0, int{MV_MAX_OPEN} - 1, int{MV_MAX_OPEN}})
        EXPECT_EQ(mv_enddef(bad), MV_EBADID);
}

}  // namespace
