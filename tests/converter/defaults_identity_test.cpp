// The converter tunes how it writes (buffer size, no prefill); the file it
// finishes must still be the one that netCDF's defaults give. Each output
// is copied through plain nc_create, with and without the default
// prefill: byte for byte the copy without it, and the copy with it but
// for the bytes that pad a variable out to a 4-byte boundary, which only
// the prefill writes (its fill value there; zeros without it).
#include <gtest/gtest.h>
#include <netcdf.h>

#include <string>
#include <vector>

#include "dataset_writer.h"
#include "fixtures.h"
#include "test_support.h"

namespace {

bool ok(int status) { return status == NC_NOERR; }

// Rewrites source as destination through nc_create with every default but
// the prefill, as asked: same dimensions, variables, attributes and
// values, defined in order.
bool copy_with_defaults(const std::string& source, const std::string& destination, bool prefill) {
    int in, out;
    if (!ok(nc_open(source.c_str(), NC_NOWRITE, &in))) return false;
    if (!ok(nc_create(destination.c_str(), NC_CLOBBER, &out))) return false;
    if (!prefill && !ok(nc_set_fill(out, NC_NOFILL, nullptr))) return false;
    int ndims, nvars;
    nc_inq_ndims(in, &ndims);
    nc_inq_nvars(in, &nvars);
    for (int d = 0; d < ndims; ++d) {
        char name[NC_MAX_NAME + 1];
        std::size_t length;
        int id;
        nc_inq_dim(in, d, name, &length);
        if (!ok(nc_def_dim(out, name, length, &id))) return false;
    }
    for (int v = 0; v < nvars; ++v) {
        char name[NC_MAX_NAME + 1];
        nc_type type;
        int var_ndims, dimids[NC_MAX_VAR_DIMS], natts, id;
        nc_inq_var(in, v, name, &type, &var_ndims, dimids, &natts);
        if (!ok(nc_def_var(out, name, type, var_ndims, dimids, &id))) return false;
        for (int a = 0; a < natts; ++a) {
            char att[NC_MAX_NAME + 1];
            nc_inq_attname(in, v, a, att);
            if (!ok(nc_copy_att(in, v, att, out, id))) return false;
        }
    }
    if (!ok(nc_enddef(out))) return false;
    for (int v = 0; v < nvars; ++v) {
        nc_type type;
        int var_ndims, dimids[NC_MAX_VAR_DIMS];
        nc_inq_var(in, v, nullptr, &type, &var_ndims, dimids, nullptr);
        std::size_t values = 1;
        for (int d = 0; d < var_ndims; ++d) {
            std::size_t length;
            nc_inq_dimlen(in, dimids[d], &length);
            values *= length;
        }
        std::size_t size;
        nc_inq_type(in, type, nullptr, &size);
        std::vector<unsigned char> buffer(values * size + 1);
        if (!ok(nc_get_var(in, v, buffer.data())) || !ok(nc_put_var(out, v, buffer.data())))
            return false;
    }
    return ok(nc_close(out)) && ok(nc_close(in));
}

// Where a and b differ: only in runs of at most 3 bytes, zeros in a.
::testing::AssertionResult differ_only_in_padding(const std::vector<uint8_t>& a,
                                                  const std::vector<uint8_t>& b) {
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
    std::size_t run = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        run = a[i] != b[i] ? run + 1 : 0;
        if (run > 3 || (run > 0 && a[i] != 0))
            return ::testing::AssertionFailure() << "a difference at byte " << i;
    }
    return ::testing::AssertionSuccess();
}

TEST(DefaultsIdentity, FinishedFileEqualsNetcdfDefaults) {
    const struct {
        int data_id;
        int rows, columns;
    } shapes[] = {{1, 3, 141}, {1, 2, 140}, {0, 5, 143}, {0, 1, 1},  {2, 3, 141},
                  {2, 4, 140}, {3, 3, 283}, {3, 2, 282}, {3, 4, 280}};
    ScratchDir dir;
    for (const auto& shape : shapes) {
        DatasetDescription ds = make_dataset(shape.data_id, shape.rows, shape.columns);
        for (int r = 0; r < shape.rows; ++r) {
            for (int c = 0; c < shape.columns; ++c) {
                const std::size_t i = static_cast<std::size_t>(r) * shape.columns + c;
                if (shape.data_id == 3)
                    ds.bytes[i] = static_cast<uint8_t>((r + c) % 100);
                else if (shape.data_id == 2)
                    ds.words[i] = static_cast<uint16_t>(1 + r * 50 + c);
                else
                    ds.words[i] = pixel_word((r * 7 + c) % 1500, c % 16);
            }
        }
        std::vector<std::pair<std::string, std::vector<uint8_t>>> inputs = {
            {"plain", encode_plain(ds)}};
        if (shape.data_id <= 1) inputs.push_back({"compressed", encode_compressed(ds)});
        for (const auto& [form, bytes] : inputs) {
            for (bool scaled : {false, true}) {
                SCOPED_TRACE(std::to_string(shape.data_id) + " " + std::to_string(shape.rows) +
                             "x" + std::to_string(shape.columns) + " " + form +
                             (scaled ? " -i" : ""));
                const std::string input = dir.file("input");
                ASSERT_TRUE(write_file(input, bytes));
                std::vector<std::string> args;
                if (scaled) args.push_back("-i");
                args.insert(args.end(), {input, dir.file("tuned.nc")});
                const ProgramRun run = run_mv2cdf(args, input);
                ASSERT_EQ(run.status, 0) << run.err;
                ASSERT_TRUE(copy_with_defaults(dir.file("tuned.nc"), dir.file("plain.nc"), false));
                ASSERT_TRUE(copy_with_defaults(dir.file("tuned.nc"), dir.file("filled.nc"), true));
                const std::vector<uint8_t> tuned = read_file(dir.file("tuned.nc"));
                EXPECT_EQ(tuned, read_file(dir.file("plain.nc")));
                EXPECT_TRUE(differ_only_in_padding(tuned, read_file(dir.file("filled.nc"))));
            }
        }
    }
}

}  // namespace
