// Fuzz target for the dataset library: open the input read-only, then
// read-write, then from memory; walk every inquiry and attribute, ask for
// names that do not exist, geolocate and find the pixels of points, and
// read the rows of both variables in both types. Each run must leave no
// temporary file, no stray file beside the dataset (a rewrite goes through
// a file of its own), and no dataset or descriptor open. A compressed
// dataset is read in place read-only, from its expanded copy read-write,
// and from memory: all must give the same statuses and the same values.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "marivue.h"

namespace {

// Keeps one input's work bounded whatever size its header declares.
constexpr uint64_t max_pixels_read = 1 << 18;

// What the reads gave: statuses and the bits of every value read.
using Trace = std::vector<uint32_t>;

void note_floats(Trace& trace, int status, const std::vector<float>& floats, std::size_t n) {
    trace.push_back(static_cast<uint32_t>(status));
    if (status != 0) return;
    for (std::size_t i = 0; i < n; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &floats[i], sizeof bits);
        trace.push_back(bits);
    }
}

void note_bytes(Trace& trace, int status, const std::vector<unsigned char>& bytes, std::size_t n) {
    trace.push_back(static_cast<uint32_t>(status));
    if (status == 0) trace.insert(trace.end(), bytes.begin(), bytes.begin() + static_cast<long>(n));
}

void walk(int id, Trace& trace) {
    int dimid, length;
    char name[64];
    int rows = 0, columns = 0;
    if (mv_inq_dimid(id, "rows", &dimid) == 0) mv_inq_dim(id, dimid, name, &rows);
    if (mv_inq_dimid(id, "columns", &dimid) == 0) mv_inq_dim(id, dimid, name, &columns);
    mv_inq_dimid(id, "nope", &dimid);
    mv_inq_dim(id, 2, name, &length);

    char var_name[64] = "";
    int16_t type;
    int ndims, dimids[2], natts;
    for (int varid = -1; varid <= 2; ++varid)
        mv_inq_var(id, varid, name, &type, &ndims, dimids, &natts);
    mv_inq_var(id, 0, var_name, nullptr, nullptr, nullptr, nullptr);
    int varid;
    mv_inq_varid(id, var_name, &varid);
    mv_inq_varid(id, "graphics", &varid);
    mv_inq_varid(id, "nope", &varid);

    for (int i = -1; i <= MV_NUM_ATTS; ++i) {
        char att[64] = "nope";
        mv_inq_attname(id, 0, i, att);
        int16_t kind;
        char text[64];
        int16_t short_value;
        float float_value;
        mv_inq_att(id, 0, att, &kind, &length);
        mv_get_att_text(id, 0, att, text);
        mv_get_att_short(id, 0, att, &short_value);
        mv_get_att_float(id, 0, att, &float_value);
        mv_get_att_text(id, 1, att, text);
    }

    // Geolocation: a success gives an extent with a width and a height, and
    // finite coordinates within it for every row and column.
    mv_geolocation geo;
    mv_inq_geolocation(id, nullptr);
    if (mv_inq_geolocation(id, &geo) == 0) {
        if (!(geo.west < geo.east && geo.east <= geo.west + 360) || !(geo.south < geo.north) ||
            !(geo.geotransform[1] > 0) || !(geo.geotransform[5] < 0))
            __builtin_trap();
        std::vector<double> latitudes(static_cast<std::size_t>(geo.rows));
        std::vector<double> longitudes(static_cast<std::size_t>(geo.columns));
        if (mv_get_latitudes(id, 0, static_cast<uint32_t>(geo.rows), latitudes.data()) != 0 ||
            mv_get_longitudes(id, 0, static_cast<uint32_t>(geo.columns), longitudes.data()) != 0)
            __builtin_trap();
        for (const double v : latitudes)
            if (!std::isfinite(v) || v > geo.north || v < geo.south) __builtin_trap();
        for (const double v : longitudes)
            if (!std::isfinite(v) || v < geo.west || v > geo.east) __builtin_trap();
        // The pixel of a centre is that pixel, give or take rounding; the
        // corners are inside, NaN is not.
        const int picks[][2] = {
            {0, 0}, {geo.rows / 2, geo.columns / 2}, {geo.rows - 1, geo.columns - 1}};
        for (const auto& pick : picks) {
            int row = -1, column = -1;
            if (mv_nearest_pixel(id, latitudes[static_cast<std::size_t>(pick[0])],
                                 longitudes[static_cast<std::size_t>(pick[1])], &row,
                                 &column) != 0 ||
                std::abs(row - pick[0]) > 1 || std::abs(column - pick[1]) > 1 || row < 0 ||
                row >= geo.rows || column < 0 || column >= geo.columns)
                __builtin_trap();
        }
        if (mv_nearest_pixel(id, geo.north, geo.west, nullptr, nullptr) != 0 ||
            mv_nearest_pixel(id, geo.south, geo.east, nullptr, nullptr) != 0 ||
            mv_nearest_pixel(id, NAN, geo.west, nullptr, nullptr) != MV_EINDEX)
            __builtin_trap();
    }
    int row, column;
    mv_nearest_pixel(id, 45.0, -70.0, &row, &column);
    double coordinate;
    mv_get_latitudes(id, 0xFFFFFFFFu, 1, &coordinate);
    mv_get_longitudes(id, 1, 0xFFFFFFFFu, &coordinate);

    if (rows <= 0 || columns <= 0) return;
    const uint64_t readable_rows = max_pixels_read / static_cast<uint64_t>(columns);
    const uint32_t row_count = static_cast<uint32_t>(std::min<uint64_t>(rows, readable_rows));
    std::vector<float> floats(static_cast<std::size_t>(columns));
    std::vector<unsigned char> bytes(static_cast<std::size_t>(columns));
    const std::size_t n = static_cast<std::size_t>(columns);
    for (uint32_t r = 0; r < row_count; ++r) {
        const uint32_t start[2] = {r, 0};
        const uint32_t count[2] = {1, static_cast<uint32_t>(columns)};
        const int status = mv_get_vara_float(id, 0, start, count, floats.data());
        note_floats(trace, status, floats, n);
        note_bytes(trace, mv_get_vara_uchar(id, 0, start, count, bytes.data()), bytes, n);
        note_bytes(trace, mv_get_vara_uchar(id, 1, start, count, bytes.data()), bytes, n);
        note_floats(trace, mv_get_vara_float(id, 1, start, count, floats.data()), floats, n);
        if (status != 0) break;
    }
    const uint32_t last[2] = {static_cast<uint32_t>(rows - 1), static_cast<uint32_t>(columns - 1)};
    const uint32_t one[2] = {1, 1};
    note_floats(trace, mv_get_vara_float(id, 0, last, one, floats.data()), floats, 1);
    const uint32_t zero[2] = {0, 0};
    note_floats(trace, mv_get_vara_float(id, 0, zero, zero, floats.data()), floats, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string path = fuzz_input_file(data, size, "dataset");
    const int descriptors = fuzz_open_descriptors();
    Trace traces[2];
    for (int mode : {MV_READ, MV_WRITE}) {
        int id;
        if (mv_open(path.c_str(), mode, &id) != 0) break;
        walk(id, traces[mode]);
        // A failed recompression keeps the dataset open; let it go.
        if (mv_close(id) != 0) mv_abort(id);
        if (mode == MV_READ) fuzz_check_unchanged(path, data, size);
    }
    // Read in place or from the expanded copy, the same results.
    if (!traces[MV_WRITE].empty() && traces[MV_WRITE] != traces[MV_READ]) std::abort();
    // From memory, the same results as from the file.
    Trace in_memory;
    int id;
    if (mv_open_memory("fuzz input", data, size, &id) == 0) {
        walk(id, in_memory);
        if (mv_close(id) != 0) std::abort();
    }
    if (in_memory != traces[MV_READ]) std::abort();
    fuzz_check_no_trace(descriptors, {"dataset"});
    return 0;
}
