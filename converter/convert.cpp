// The conversion of one dataset into one classic netCDF file: dimensions,
// the data variable with every header attribute, the graphics variable,
// then the data and the graphics streamed one row at a time.
#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <netcdf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "converter.h"
#include "marivue.h"
#include "staged_output.h"

namespace {

// Convention attribute values, by their exact single-precision bits.
constexpr float float_missing_value = std::bit_cast<float>(uint32_t{0xFF7FC99E});  // -3.4e38
constexpr float scale_factor = std::bit_cast<float>(uint32_t{0x3C23D70A});         // 0.01
constexpr float add_offset = 0.0f;
constexpr int16_t short_missing_value = -32768;

// Names and texts of the dataset: the longest name has 23 characters.
constexpr std::size_t name_bytes = 32;
using NameBuffer = std::array<char, name_bytes>;

constexpr char undefined_text[] = "undefined";

int library_failure(int code, const char* context) {
    print_error(mv_strerror(code), context);
    return code;
}

int netcdf_failure(int status, const char* context) {
    print_error(nc_strerror(status), context);
    return status;
}

// The input dataset and the output file, closed on every way out. A
// failed output is aborted unfinished: the hidden file it is written to
// never takes the output's name.
struct OpenFiles {
    int dataset = -1;
    int netcdf = -1;
    OpenFiles() = default;
    OpenFiles(const OpenFiles&) = delete;
    OpenFiles& operator=(const OpenFiles&) = delete;
    ~OpenFiles() {
        if (netcdf >= 0) nc_abort(netcdf);
        if (dataset >= 0) mv_close(dataset);
    }
};

// One window of a whole row, in both libraries' terms.
struct RowWindow {
    std::array<uint32_t, 2> start;
    std::array<uint32_t, 2> count;
    std::array<std::size_t, 2> nc_start;
    std::array<std::size_t, 2> nc_count;
};

RowWindow row_window(int row, int columns) {
    const auto r = static_cast<uint32_t>(row);
    const auto c = static_cast<uint32_t>(columns);
    return {{r, 0}, {1, c}, {r, 0}, {1, c}};
}

// nc_def_dim for a length as the dataset gives it. A negative length is
// an invalid argument; netCDF's size_t would make it a huge size instead,
// refused with a status that varies between netCDF versions.
int define_dimension(int netcdf, const char* name, int length, int* dim) {
    if (length < 0) return NC_EINVAL;
    return nc_def_dim(netcdf, name, static_cast<std::size_t>(length), dim);
}

constexpr std::size_t netcdf_buffer_bytes = std::size_t{1} << 20;

uint64_t padded(uint64_t bytes) { return (bytes + 3) / 4 * 4; }

// netCDF's prefill writes its fill value into the bytes that pad each
// variable out to a 4-byte boundary; without the prefill they stay zero.
// Writes them into the finished file, whose variables lie at its end:
// the data variable, then the graphics variable if there is one.
int write_padding(const char* output, nc_type type, int rows, int columns, bool has_graphics) {
    const uint64_t values = uint64_t(std::max(rows, 0)) * uint64_t(std::max(columns, 0));
    const uint64_t data_bytes = values * (type == NC_SHORT ? 2 : type == NC_BYTE ? 1 : 4);
    const uint64_t data_padding = padded(data_bytes) - data_bytes;
    const uint64_t graphics_padding = has_graphics ? padded(values) - values : 0;
    if (data_padding == 0 && graphics_padding == 0) return NC_NOERR;

    const int fd = open(output, O_WRONLY);
    struct stat file;
    if (fd < 0 || fstat(fd, &file) != 0) return errno;
    const uint64_t size = static_cast<uint64_t>(file.st_size);
    const uint64_t data_end = (has_graphics ? size - padded(values) : size) - data_padding;
    // NC_FILL_SHORT is -32767, big-endian 80 01; NC_FILL_BYTE is -127.
    const unsigned char short_fill[] = {0x80, 0x01, 0x80, 0x01};
    const unsigned char byte_fill[] = {0x81, 0x81, 0x81, 0x81};
    const unsigned char* data_fill = type == NC_SHORT ? short_fill : byte_fill;
    bool written = pwrite(fd, data_fill, data_padding, static_cast<off_t>(data_end)) ==
                   static_cast<ssize_t>(data_padding);
    if (written && graphics_padding != 0)
        written = pwrite(fd, byte_fill, graphics_padding,
                         static_cast<off_t>(size - graphics_padding)) ==
                  static_cast<ssize_t>(graphics_padding);
    const int error = written ? 0 : errno;
    if (close(fd) != 0 && written) return errno;
    return written ? NC_NOERR : error;
}

// Copies the header attributes of the data variable in catalogue order.
int copy_attributes(int dataset, int netcdf, int variable, int attribute_count) {
    for (int i = 0; i < attribute_count; ++i) {
        NameBuffer name{};
        int status = mv_inq_attname(dataset, 0, i, name.data());
        if (status != MV_NOERR) {
            char context[32];
            std::snprintf(context, sizeof context, "attribute %d", i);
            return library_failure(status, context);
        }
        int16_t kind = -1;
        status = mv_inq_att(dataset, 0, name.data(), &kind, nullptr);
        if (status != MV_NOERR) return library_failure(status, name.data());

        if (kind == MV_TEXT) {
            // A code without a text is not worth stopping for.
            NameBuffer text{};
            if (mv_get_att_text(dataset, 0, name.data(), text.data()) != MV_NOERR)
                std::memcpy(text.data(), undefined_text, sizeof undefined_text);
            status = nc_put_att_text(netcdf, variable, name.data(), std::strlen(text.data()),
                                     text.data());
        } else if (kind == MV_SHORT) {
            int16_t value = 0;
            status = mv_get_att_short(dataset, 0, name.data(), &value);
            if (status != MV_NOERR) return library_failure(status, name.data());
            status = nc_put_att_short(netcdf, variable, name.data(), NC_SHORT, 1, &value);
        } else if (kind == MV_FLOAT) {
            float value = 0.0f;
            status = mv_get_att_float(dataset, 0, name.data(), &value);
            if (status != MV_NOERR) return library_failure(status, name.data());
            status = nc_put_att_float(netcdf, variable, name.data(), NC_FLOAT, 1, &value);
        } else {
            continue;
        }
        if (status != NC_NOERR) return netcdf_failure(status, name.data());
    }
    return NC_NOERR;
}

// missing_value, scale_factor and add_offset, as the data type needs.
int put_convention_attributes(int netcdf, int variable, nc_type type) {
    int status = NC_NOERR;
    if (type == NC_SHORT) {
        status = nc_put_att_short(netcdf, variable, "missing_value", NC_SHORT, 1,
                                  &short_missing_value);
        if (status != NC_NOERR) return netcdf_failure(status, "missing_value");
        status = nc_put_att_float(netcdf, variable, "scale_factor", NC_FLOAT, 1, &scale_factor);
        if (status != NC_NOERR) return netcdf_failure(status, "scale_factor");
        status = nc_put_att_float(netcdf, variable, "add_offset", NC_FLOAT, 1, &add_offset);
        if (status != NC_NOERR) return netcdf_failure(status, "add_offset");
    } else if (type == NC_FLOAT) {
        status = nc_put_att_float(netcdf, variable, "missing_value", NC_FLOAT, 1,
                                  &float_missing_value);
        if (status != NC_NOERR) return netcdf_failure(status, "missing_value");
    } else if (type == NC_BYTE) {
        status = nc_put_att_text(netcdf, variable, "_Unsigned", 4, "true");
        if (status != NC_NOERR) return netcdf_failure(status, "_Unsigned");
    }
    return NC_NOERR;
}

// Replaces the bad value by the float missing value. Compared by bits,
// which for -999.0 is the same as comparing the floats, so that the loop
// runs on whole vectors.
void mark_missing(float* values, std::size_t n) {
    constexpr uint32_t bad = std::bit_cast<uint32_t>(MV_BAD_VALUE);
    constexpr uint32_t missing = std::bit_cast<uint32_t>(float_missing_value);
    for (std::size_t i = 0; i < n; ++i) {
        uint32_t bits;
        std::memcpy(&bits, values + i, sizeof bits);
        bits = bits == bad ? missing : bits;
        std::memcpy(values + i, &bits, sizeof bits);
    }
}

// Scaled integers of values met before, by the values' bits: calibrated
// data hold a few thousand distinct values at most, so that nearly every
// pixel is a lookup; a miss computes scale_value.
struct ScaledValue {
    uint32_t key;  // the value's bits
    int16_t scaled;
};
constexpr int scale_cache_bits = 12;
constexpr uint32_t empty_key = 0xFFFFFFFF;  // a NaN, which scales to missing as stored
using ScaleCache = std::array<ScaledValue, std::size_t{1} << scale_cache_bits>;

int16_t cached_scale_value(ScaleCache& cache, float v) {
    const uint32_t key = std::bit_cast<uint32_t>(v);
    ScaledValue& entry = cache[(key * 0x9E3779B1u) >> (32 - scale_cache_bits)];
    if (entry.key != key) entry = {key, scale_value(v)};
    return entry.scaled;
}

// The data pass: every row read as floats, converted for the variable's
// type and written. The buffers hold one row and live for the pass.
int copy_data(int dataset, int netcdf, int variable, nc_type type, const char* name, int rows,
              int columns) {
    const auto n = static_cast<std::size_t>(columns);
    std::unique_ptr<float[]> values(new (std::nothrow) float[n]);
    if (!values) {
        print_error("unable to allocate data memory", "malloc");
        return CONVERTER_ENOMEM_DATA;
    }
    std::unique_ptr<unsigned char[]> bytes;
    if (type == NC_BYTE) {
        bytes.reset(new (std::nothrow) unsigned char[n]);
        if (!bytes) {
            print_error("unable to allocate data memory", "malloc");
            return CONVERTER_ENOMEM_DATA;
        }
    }
    std::unique_ptr<int16_t[]> scaled;
    if (type == NC_SHORT) {
        scaled.reset(new (std::nothrow) int16_t[n]);
        if (!scaled) {
            print_error("unable to allocate data memory", "malloc");
            return CONVERTER_ENOMEM_SHORT;
        }
    }
    ScaleCache scale_cache;
    scale_cache.fill({empty_key, short_missing_value});
    for (int row = 0; row < rows; ++row) {
        const RowWindow window = row_window(row, columns);
        int status = NC_NOERR;
        if (type == NC_BYTE) {
            // Cloud bytes (0 to 255) keep their 8 bits in netCDF's signed
            // byte; the variable's _Unsigned tells readers how to count them.
            status = mv_get_vara_uchar(dataset, 0, window.start.data(), window.count.data(),
                                       bytes.get());
            if (status != MV_NOERR) return library_failure(status, name);
            status = nc_put_vara_schar(netcdf, variable, window.nc_start.data(),
                                       window.nc_count.data(),
                                       reinterpret_cast<const signed char*>(bytes.get()));
            if (status != NC_NOERR) return netcdf_failure(status, name);
            continue;
        }
        status = mv_get_vara_float(dataset, 0, window.start.data(), window.count.data(),
                                   values.get());
        if (status != MV_NOERR) return library_failure(status, name);
        if (type == NC_SHORT) {
            const float* floats = values.get();
            int16_t* out = scaled.get();
            for (std::size_t i = 0; i < n; ++i) out[i] = cached_scale_value(scale_cache, floats[i]);
            status = nc_put_vara_short(netcdf, variable, window.nc_start.data(),
                                       window.nc_count.data(), scaled.get());
        } else {
            mark_missing(values.get(), n);
            status = nc_put_vara_float(netcdf, variable, window.nc_start.data(),
                                       window.nc_count.data(), values.get());
        }
        if (status != NC_NOERR) return netcdf_failure(status, name);
    }
    return NC_NOERR;
}

// The graphics pass: graphics bytes copied row by row.
int copy_graphics(int dataset, int graphics_id, int netcdf, int variable, int rows,
                  int columns) {
    std::unique_ptr<unsigned char[]> bytes(new (std::nothrow)
                                               unsigned char[static_cast<std::size_t>(columns)]);
    if (!bytes) {
        print_error("unable to allocate graphics memory", "malloc");
        return CONVERTER_ENOMEM_GRAPHICS;
    }
    for (int row = 0; row < rows; ++row) {
        const RowWindow window = row_window(row, columns);
        int status = mv_get_vara_uchar(dataset, graphics_id, window.start.data(),
                                       window.count.data(), bytes.get());
        if (status != MV_NOERR) return library_failure(status, "graphics");
        status = nc_put_vara_uchar(netcdf, variable, window.nc_start.data(),
                                   window.nc_count.data(), bytes.get());
        if (status != NC_NOERR) return netcdf_failure(status, "graphics");
    }
    return NC_NOERR;
}

}  // namespace

double round_to_integer(float x) {
    const double wide = x;
    return x > 0 ? std::floor(wide + 0.5) : std::ceil(wide - 0.5);
}

int16_t scale_value(float v) {
    const float product = v * 100.0f;  // rounded to single precision first
    // round_to_integer without branches or library calls: x + 0.5 (x - 0.5
    // for x not above 0) truncated toward zero is the floor (the ceiling).
    // copysign gives +0.5 for +0.0 too, which truncates to the same 0.
    const double shifted = double{product} + std::copysign(0.5, double{product});
    // Raw counts above 327.67 (they reach 1023) and angles above 327.67
    // degrees have no 16-bit scaled integer. A wrapped or clamped number
    // would pass for a real measurement, so they are written as missing;
    // so are NaNs and the bad value.
    const bool fits = shifted > -32769.0 && shifted < 32768.0 && v != MV_BAD_VALUE;
    const int rounded = static_cast<int>(fits ? shifted : 0.0);
    return static_cast<int16_t>(fits ? rounded : short_missing_value);
}

int convert_dataset(const char* input, const char* output, bool scaled) {
    // Before anything is opened: writing the output would destroy the input.
    if (is_same_file(input, output)) {
        print_error("output is the input", output);
        return CONVERTER_ESAME_FILE;
    }
    // Declared before the files, so that the netCDF file is closed before
    // its hidden file is removed.
    StagedOutput staged;
    OpenFiles files;
    int status = mv_open(input, MV_READ, &files.dataset);
    if (status != MV_NOERR) return library_failure(status, input);
    const int dataset = files.dataset;

    // The input is opened first, so a bad input never touches the output.
    // The file is written under a hidden name and renamed onto the output
    // at the end, so that a failed run leaves no partial output and an
    // earlier output as it was. Failures name the output as given.
    if ((status = stage_output(output, staged)) != 0) return netcdf_failure(status, output);
    // nc_create is nc__create with netCDF's default buffer size, which
    // writes in 8 KiB blocks; a larger one costs no difference in the file.
    int netcdf = -1;
    std::size_t buffer_size = netcdf_buffer_bytes;
    status = nc__create(staged.path.c_str(), NC_CLOBBER, 0, &buffer_size, &netcdf);
    if (status != NC_NOERR) return netcdf_failure(status, output);
    files.netcdf = netcdf;
    // The passes below write every value of every variable, so a prefill
    // would only write the file twice; the padding is written at the end.
    if ((status = nc_set_fill(netcdf, NC_NOFILL, nullptr)) != NC_NOERR)
        return netcdf_failure(status, output);

    int row_dim = -1;
    int column_dim = -1;
    if ((status = mv_inq_dimid(dataset, "rows", &row_dim)) != MV_NOERR)
        return library_failure(status, "rows");
    if ((status = mv_inq_dimid(dataset, "columns", &column_dim)) != MV_NOERR)
        return library_failure(status, "columns");
    int rows = 0;
    int columns = 0;
    if ((status = mv_inq_dim(dataset, row_dim, nullptr, &rows)) != MV_NOERR)
        return library_failure(status, "rows");
    if ((status = mv_inq_dim(dataset, column_dim, nullptr, &columns)) != MV_NOERR)
        return library_failure(status, "columns");

    std::array<int, 2> dims{};
    if ((status = define_dimension(netcdf, "rows", rows, &dims[0])) != NC_NOERR)
        return netcdf_failure(status, "rows");
    if ((status = define_dimension(netcdf, "columns", columns, &dims[1])) != NC_NOERR)
        return netcdf_failure(status, "columns");

    NameBuffer name{};
    int16_t external_type = -1;
    int attribute_count = 0;
    status = mv_inq_var(dataset, 0, name.data(), &external_type, nullptr, nullptr,
                        &attribute_count);
    if (status != MV_NOERR) return library_failure(status, "variable 0");
    int graphics_id = -1;
    const bool has_graphics = mv_inq_varid(dataset, "graphics", &graphics_id) == MV_NOERR;

    nc_type type = NC_NAT;
    if (external_type == MV_BYTE) {
        type = NC_BYTE;
    } else if (external_type == MV_FLOAT) {
        type = scaled ? NC_SHORT : NC_FLOAT;
    } else {
        print_error("unknown", "variable external type");
        return CONVERTER_ETYPE;
    }

    int data_var = -1;
    if ((status = nc_def_var(netcdf, name.data(), type, 2, dims.data(), &data_var)) != NC_NOERR)
        return netcdf_failure(status, name.data());
    int graphics_var = -1;
    if (has_graphics &&
        (status = nc_def_var(netcdf, "graphics", NC_BYTE, 2, dims.data(), &graphics_var)) !=
            NC_NOERR)
        return netcdf_failure(status, "graphics");

    if ((status = copy_attributes(dataset, netcdf, data_var, attribute_count)) != NC_NOERR)
        return status;
    if ((status = put_convention_attributes(netcdf, data_var, type)) != NC_NOERR) return status;
    if ((status = nc_enddef(netcdf)) != NC_NOERR) return netcdf_failure(status, output);

    status = copy_data(dataset, netcdf, data_var, type, name.data(), rows, columns);
    if (status != NC_NOERR) return status;
    if (has_graphics) {
        status = copy_graphics(dataset, graphics_id, netcdf, graphics_var, rows, columns);
        if (status != NC_NOERR) return status;
    }

    if ((status = mv_close(dataset)) != MV_NOERR) return library_failure(status, input);
    files.dataset = -1;
    if ((status = nc_close(netcdf)) != NC_NOERR) return netcdf_failure(status, output);
    files.netcdf = -1;
    if ((status = write_padding(staged.path.c_str(), type, rows, columns, has_graphics)) !=
        NC_NOERR)
        return netcdf_failure(status, output);
    if ((status = commit_output(staged)) != 0) return netcdf_failure(status, output);
    return 0;
}
