// The netCDF floor: writes the classic file that the converter writes
// (dimensions rows and columns, the data variable with 57 + convention
// attributes, the graphics variable) from rows already in memory, one row
// per call, through plain nc_create and netCDF's default fill mode. What
// the converter adds beyond this is its own cost.
// With --tuned it writes as the converter does, through a 1 MiB buffer
// and without prefill: the least that writing this file can cost, and so
// the bound below which no converter can go.
//   netcdf_floor [--tuned] ROWS COLUMNS float|short OUTPUT
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <netcdf.h>

namespace {

void check(int status, const char* what) {
    if (status != NC_NOERR) {
        std::fprintf(stderr, "netcdf_floor: %s: %s\n", what, nc_strerror(status));
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool tuned = argc > 1 && std::strcmp(argv[1], "--tuned") == 0;
    if (tuned) {
        --argc;
        ++argv;
    }
    if (argc != 5) {
        std::fprintf(stderr, "usage: netcdf_floor [--tuned] ROWS COLUMNS float|short OUTPUT\n");
        return 2;
    }
    const std::size_t rows = std::strtoul(argv[1], nullptr, 10);
    const std::size_t columns = std::strtoul(argv[2], nullptr, 10);
    const bool scaled = std::strcmp(argv[3], "short") == 0;
    int nc, dims[2], data, graphics;
    if (tuned) {
        std::size_t buffer_size = std::size_t{1} << 20;
        check(nc__create(argv[4], NC_CLOBBER, 0, &buffer_size, &nc), "nc__create");
        check(nc_set_fill(nc, NC_NOFILL, nullptr), "nc_set_fill");
    } else {
        check(nc_create(argv[4], NC_CLOBBER, &nc), "nc_create");
    }
    check(nc_def_dim(nc, "rows", rows, &dims[0]), "rows");
    check(nc_def_dim(nc, "columns", columns, &dims[1]), "columns");
    check(nc_def_var(nc, "avhrr_ch1", scaled ? NC_SHORT : NC_FLOAT, 2, dims, &data), "data");
    check(nc_def_var(nc, "graphics", NC_BYTE, 2, dims, &graphics), "graphics");
    // The same count and mix of attributes: 15 texts, 37 shorts, 5 floats.
    for (int i = 0; i < 57; ++i) {
        const std::string name = "attribute_" + std::to_string(i);
        if (i < 15) {
            check(nc_put_att_text(nc, data, name.c_str(), 8, "infrared"), "text");
        } else if (i < 52) {
            const short value = static_cast<short>(i);
            check(nc_put_att_short(nc, data, name.c_str(), NC_SHORT, 1, &value), "short");
        } else {
            const float value = static_cast<float>(i) / 128.0f;
            check(nc_put_att_float(nc, data, name.c_str(), NC_FLOAT, 1, &value), "float");
        }
    }
    if (scaled) {
        const short missing = -32768;
        const float scale = 0.01f, offset = 0.0f;
        check(nc_put_att_short(nc, data, "missing_value", NC_SHORT, 1, &missing), "missing");
        check(nc_put_att_float(nc, data, "scale_factor", NC_FLOAT, 1, &scale), "scale");
        check(nc_put_att_float(nc, data, "add_offset", NC_FLOAT, 1, &offset), "offset");
    } else {
        const float missing = -3.4e38f;
        check(nc_put_att_float(nc, data, "missing_value", NC_FLOAT, 1, &missing), "missing");
    }
    check(nc_enddef(nc), "nc_enddef");

    std::vector<float> floats(columns);
    std::vector<short> shorts(columns);
    std::vector<unsigned char> bytes(columns);
    for (std::size_t c = 0; c < columns; ++c) {
        floats[c] = static_cast<float>(c % 1000) * 0.05f;
        shorts[c] = static_cast<short>(c % 1000 * 5);
        bytes[c] = static_cast<unsigned char>(c % 16);
    }
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t start[2] = {r, 0}, count[2] = {1, columns};
        check(scaled ? nc_put_vara_short(nc, data, start, count, shorts.data())
                     : nc_put_vara_float(nc, data, start, count, floats.data()),
              "data row");
    }
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t start[2] = {r, 0}, count[2] = {1, columns};
        check(nc_put_vara_uchar(nc, graphics, start, count, bytes.data()), "graphics row");
    }
    check(nc_close(nc), "nc_close");
    return 0;
}
