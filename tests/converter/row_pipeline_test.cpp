// The row passes on two threads: however far the reader has read ahead,
// the failure reported is the first one of the serial order, and the rows
// before it are written.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <vector>

#include "dataset_writer.h"
#include "fixtures.h"
#include "marivue.h"
#include "row_pipeline.h"

namespace {

constexpr int rows = 8;
constexpr int columns = fixture_columns;
constexpr int cut_row = 2;

TEST(RowPipeline, FirstFailureInRowOrder) {
    const struct {
        const char* label;
        bool bad_variable;  // every write fails, from row 0 on
        PassResult expected;
        // clang-format off
    } cases[] = {
        {"a write fails before a later row cannot be read", true,
         {PassFailure::write, NC_ENOTVAR}},
        {"a row cannot be read", false, {PassFailure::read, MV_EREADDATA}},
    };
    // clang-format on
    ScratchDir dir;
    DatasetDescription ds = make_dataset(1, rows, columns);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) set_pixel(ds, r, c, 900 + r, 0);
    std::vector<uint8_t> bytes = encode_plain(ds);
    bytes.resize(static_cast<std::size_t>(2 * columns) * (1 + cut_row) + 10);
    ASSERT_TRUE(write_file(dir.file("in.dat"), bytes));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        int dataset = -1;
        ASSERT_EQ(mv_open(dir.file("in.dat").c_str(), MV_READ, &dataset), MV_NOERR);
        int nc = -1, dims[2], variable = -1;
        ASSERT_EQ(nc_create(dir.file("out.nc").c_str(), NC_CLOBBER, &nc), NC_NOERR);
        ASSERT_EQ(nc_def_dim(nc, "rows", rows, &dims[0]), NC_NOERR);
        ASSERT_EQ(nc_def_dim(nc, "columns", columns, &dims[1]), NC_NOERR);
        ASSERT_EQ(nc_def_var(nc, "data", NC_FLOAT, 2, dims, &variable), NC_NOERR);
        ASSERT_EQ(nc_enddef(nc), NC_NOERR);

        const RowPass pass{dataset, 0,        nc,   c.bad_variable ? variable + 99 : variable,
                           false,   NC_FLOAT, rows, columns};
        const PassResult result = copy_rows(pass);
        EXPECT_EQ(result.failure, c.expected.failure);
        EXPECT_EQ(result.status, c.expected.status);
        if (!c.bad_variable) {
            // The rows before the cut are in the output, as read.
            for (int r = 0; r < cut_row; ++r) {
                std::vector<float> written(columns), read(columns);
                const std::size_t nc_start[2] = {static_cast<std::size_t>(r), 0};
                const std::size_t nc_count[2] = {1, columns};
                const uint32_t start[2] = {static_cast<uint32_t>(r), 0}, count[2] = {1, columns};
                ASSERT_EQ(nc_get_vara_float(nc, variable, nc_start, nc_count, written.data()),
                          NC_NOERR);
                ASSERT_EQ(mv_get_vara_float(dataset, 0, start, count, read.data()), MV_NOERR);
                EXPECT_EQ(written, read) << "row " << r;
            }
        }
        nc_close(nc);
        mv_close(dataset);
    }
}

}  // namespace
