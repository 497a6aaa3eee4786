// The conversion of one dataset into one classic netCDF file: dimensions,
// the data variable with every header attribute, the graphics variable,
// then the data and the graphics streamed one row at a time.
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <netcdf.h>

#include "attributes.h"
#include "converter.h"
#include "marivue.h"
#include "row_pipeline.h"
#include "rounding.h"
#include "staged_output.h"

namespace {

// Convention attribute values, by their exact single-precision bits.
constexpr float scale_factor = std::bit_cast<float>(uint32_t{0x3C23D70A});  // 0.01
constexpr float add_offset = 0.0f;

// Names and texts of the dataset: the longest name has 23 characters.
constexpr std::size_t name_bytes = 32;
using NameBuffer = std::array<char, name_bytes>;

// The one error line of a failed run. It is printed only once both files
// are closed and the hidden file is gone, so that a signal such as SIGPIPE
// while it is printed finds nothing left to remove.
struct ErrorLine {
    std::string context;
    std::string message;
};

int failure(ErrorLine& line, int status, const char* context, const char* message) {
    line = {context, message};
    return status;
}

int library_failure(ErrorLine& line, int code, const char* context) {
    return failure(line, code, context, mv_strerror(code));
}

int netcdf_failure(ErrorLine& line, int status, const char* context) {
    return failure(line, status, context, nc_strerror(status));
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

// nc_def_dim for a length as the dataset gives it. A negative length is
// an invalid argument; netCDF's size_t would make it a huge size instead,
// refused with a status that varies between netCDF versions.
int define_dimension(int netcdf, const char* name, int length, int* dim) {
    if (length < 0) return NC_EINVAL;
    return nc_def_dim(netcdf, name, static_cast<std::size_t>(length), dim);
}

constexpr std::size_t netcdf_buffer_bytes = std::size_t{1} << 20;

// Copies the header attributes of the data variable in catalogue order;
// a text whose code has none is written as "undefined".
int copy_attributes(ErrorLine& line, int dataset, int netcdf, int variable, int attribute_count) {
    for (int i = 0; i < attribute_count; ++i) {
        Attribute attribute;
        std::string context;
        int status = read_attribute(dataset, 0, i, attribute, context);
        if (status != MV_NOERR) return library_failure(line, status, context.c_str());
        const char* name = attribute.name.c_str();
        switch (attribute.kind) {
        case MV_TEXT:
            status = nc_put_att_text(netcdf, variable, name, attribute.text.size(),
                                     attribute.text.c_str());
            break;
        case MV_SHORT:
            status = nc_put_att_short(netcdf, variable, name, NC_SHORT, 1, &attribute.short_value);
            break;
        case MV_FLOAT:
            status = nc_put_att_float(netcdf, variable, name, NC_FLOAT, 1, &attribute.float_value);
            break;
        default: continue;
        }
        if (status != NC_NOERR) return netcdf_failure(line, status, name);
    }
    return NC_NOERR;
}

// missing_value, scale_factor and add_offset, as the data type needs.
int put_convention_attributes(ErrorLine& line, int netcdf, int variable, nc_type type) {
    int status = NC_NOERR;
    if (type == NC_SHORT) {
        status =
            nc_put_att_short(netcdf, variable, "missing_value", NC_SHORT, 1, &short_missing_value);
        if (status != NC_NOERR) return netcdf_failure(line, status, "missing_value");
        status = nc_put_att_float(netcdf, variable, "scale_factor", NC_FLOAT, 1, &scale_factor);
        if (status != NC_NOERR) return netcdf_failure(line, status, "scale_factor");
        status = nc_put_att_float(netcdf, variable, "add_offset", NC_FLOAT, 1, &add_offset);
        if (status != NC_NOERR) return netcdf_failure(line, status, "add_offset");
    } else if (type == NC_FLOAT) {
        status =
            nc_put_att_float(netcdf, variable, "missing_value", NC_FLOAT, 1, &float_missing_value);
        if (status != NC_NOERR) return netcdf_failure(line, status, "missing_value");
    } else if (type == NC_BYTE) {
        status = nc_put_att_text(netcdf, variable, "_Unsigned", 4, "true");
        if (status != NC_NOERR) return netcdf_failure(line, status, "_Unsigned");
    }
    return NC_NOERR;
}

// Reports how a row pass ended, with the pass's context.
int pass_failure(ErrorLine& line, const PassResult& result, const char* context) {
    switch (result.failure) {
    case PassFailure::none: return NC_NOERR;
    case PassFailure::read: return library_failure(line, result.status, context);
    case PassFailure::write: return netcdf_failure(line, result.status, context);
    case PassFailure::no_memory:
        return failure(line, result.status, "malloc",
                       result.status == CONVERTER_NO_MEMORY_FOR_GRAPHICS_ROW
                           ? "unable to allocate graphics memory"
                           : "unable to allocate data memory");
    }
    return result.status;
}

// The dataset's dimensions and data variable, as the conversion needs them.
struct DatasetFacts {
    int rows = 0;
    int columns = 0;
    NameBuffer name{};  // the data variable's
    int16_t external_type = -1;
    int attribute_count = 0;
    int graphics_id = -1;  // -1: no graphics variable
};

// The output's variables, once defined.
struct OutputLayout {
    std::array<int, 2> dims{};
    nc_type type = NC_NAT;  // the data variable's
    int data_var = -1;
    int graphics_var = -1;  // -1: none
};

// A failure to create or adopt the output: the folder is named when it,
// not the output, refused the new file.
int output_failure(ErrorLine& line, int status, const StagedOutput& staged, const char* output) {
    if (staged.blame_folder) return netcdf_failure(line, status, staged.folder_path.c_str());
    return netcdf_failure(line, status, output);
}

// Opens the input, then creates the output, so that a bad input never
// touches the output. The output is written under a hidden name and
// renamed onto it at the end, so that a failed run leaves no partial
// output and an earlier output as it was; failures name the output as
// given. nc_create is nc__create with netCDF's default buffer size, which
// writes in 8 KiB blocks; a larger one costs no difference in the file.
// The passes below write every value of every variable, so a prefill
// would only write the file twice.
int open_files(ErrorLine& line, const char* input, const char* output, StagedOutput& staged,
               OpenFiles& files) {
    int status = mv_open(input, MV_READ, &files.dataset);
    if (status != MV_NOERR) return library_failure(line, status, input);
    if ((status = stage_output(output, staged, StagedCreation::left_to_writer)) != 0)
        return output_failure(line, status, staged, output);
    guard_input(staged, input);
    // netCDF seeks back to write its header and opens outputs by name: a
    // pipe, a socket, or a descriptor in append mode cannot hold its file.
    if (staged.direct && !staged.seekable)
        return failure(line, CONVERTER_OUTPUT_NOT_SEEKABLE, output,
                       "netCDF cannot write a pipe, socket or append-mode output");
    // A new hidden file is created here exclusively (NC_NOCLOBBER: O_EXCL),
    // so that it is never opened with truncation, which would make ext4
    // write the whole file back at its close, on the run's time. An
    // existing one (made private by the staging) or a direct output is
    // opened and emptied.
    const int mode = staged.writer_creates ? NC_NOCLOBBER : NC_CLOBBER;
    std::size_t buffer_size = netcdf_buffer_bytes;
    status = nc__create(staged.writer_path.c_str(), mode, 0, &buffer_size, &files.netcdf);
    if (status != NC_NOERR) {
        files.netcdf = -1;
        // The name taken meanwhile is another's file; any other failure
        // to create it is the folder's.
        if (status == NC_EEXIST) forget_output(staged);
        staged.blame_folder = staged.writer_creates && status > 0;
        return output_failure(line, status, staged, output);
    }
    // nc__create writes nothing: the file has its final mode before it
    // holds a byte.
    if ((status = adopt_output(staged)) != 0) return netcdf_failure(line, status, output);
    if ((status = nc_set_fill(files.netcdf, NC_NOFILL, nullptr)) != NC_NOERR)
        return netcdf_failure(line, status, output);
    return NC_NOERR;
}

int describe_dimensions(ErrorLine& line, int dataset, DatasetFacts& facts) {
    int row_dim = -1;
    int column_dim = -1;
    int status = mv_inq_dimid(dataset, "rows", &row_dim);
    if (status != MV_NOERR) return library_failure(line, status, "rows");
    if ((status = mv_inq_dimid(dataset, "columns", &column_dim)) != MV_NOERR)
        return library_failure(line, status, "columns");
    if ((status = mv_inq_dim(dataset, row_dim, nullptr, &facts.rows)) != MV_NOERR)
        return library_failure(line, status, "rows");
    if ((status = mv_inq_dim(dataset, column_dim, nullptr, &facts.columns)) != MV_NOERR)
        return library_failure(line, status, "columns");
    return MV_NOERR;
}

// The data variable: its name, type and attribute count, and whether the
// dataset has graphics. A type other than byte or float fails.
int describe_variable(ErrorLine& line, int dataset, DatasetFacts& facts) {
    const int status = mv_inq_var(dataset, 0, facts.name.data(), &facts.external_type, nullptr,
                                  nullptr, &facts.attribute_count);
    if (status != MV_NOERR) return library_failure(line, status, "variable 0");
    if (mv_inq_varid(dataset, "graphics", &facts.graphics_id) != MV_NOERR) facts.graphics_id = -1;
    if (facts.external_type != MV_BYTE && facts.external_type != MV_FLOAT)
        return failure(line, CONVERTER_UNKNOWN_DATA_TYPE, "variable external type", "unknown");
    return MV_NOERR;
}

int define_variables(ErrorLine& line, int netcdf, const DatasetFacts& facts, bool scaled,
                     OutputLayout& layout) {
    layout.type = facts.external_type == MV_BYTE ? NC_BYTE : scaled ? NC_SHORT : NC_FLOAT;
    int status =
        nc_def_var(netcdf, facts.name.data(), layout.type, 2, layout.dims.data(), &layout.data_var);
    if (status != NC_NOERR) return netcdf_failure(line, status, facts.name.data());
    if (facts.graphics_id >= 0 &&
        (status = nc_def_var(netcdf, "graphics", NC_BYTE, 2, layout.dims.data(),
                             &layout.graphics_var)) != NC_NOERR)
        return netcdf_failure(line, status, "graphics");
    return NC_NOERR;
}

// The whole header of the output, in the order a run meets its steps:
// dimensions, the data variable described and defined, the graphics
// variable, the attributes; then define mode ends.
int define_header(ErrorLine& line, int dataset, int netcdf, const char* output, bool scaled,
                  DatasetFacts& facts, OutputLayout& layout) {
    int status = define_dimension(netcdf, "rows", facts.rows, &layout.dims[0]);
    if (status != NC_NOERR) return netcdf_failure(line, status, "rows");
    if ((status = define_dimension(netcdf, "columns", facts.columns, &layout.dims[1])) != NC_NOERR)
        return netcdf_failure(line, status, "columns");
    if ((status = describe_variable(line, dataset, facts)) != MV_NOERR) return status;
    if ((status = define_variables(line, netcdf, facts, scaled, layout)) != NC_NOERR) return status;
    status = copy_attributes(line, dataset, netcdf, layout.data_var, facts.attribute_count);
    if (status != NC_NOERR) return status;
    if ((status = put_convention_attributes(line, netcdf, layout.data_var, layout.type)) !=
        NC_NOERR)
        return status;
    if ((status = nc_enddef(netcdf)) != NC_NOERR) return netcdf_failure(line, status, output);
    return NC_NOERR;
}

// Closes the input, then the output, each reporting its own failure.
int close_files(ErrorLine& line, OpenFiles& files, const char* input, const char* output) {
    int status = mv_close(files.dataset);
    if (status != MV_NOERR) return library_failure(line, status, input);
    files.dataset = -1;
    if ((status = nc_close(files.netcdf)) != NC_NOERR) return netcdf_failure(line, status, output);
    files.netcdf = -1;
    return NC_NOERR;
}

}  // namespace

int16_t scale_value(float v) {
    const float product = v * 100.0f;  // rounded to single precision first
    const double rounded = round_half_away(product);
    // Raw counts above 327.67 (they reach 1023) and angles above 327.67
    // degrees have no 16-bit scaled integer. A wrapped or clamped number
    // would pass for a real measurement, so they are written as missing;
    // so are NaNs and the bad value.
    const bool fits = rounded >= -32768.0 && rounded <= 32767.0 && v != MV_BAD_VALUE;
    return fits ? static_cast<int16_t>(rounded) : short_missing_value;
}

namespace {

int convert(ErrorLine& line, const char* input, const char* output, bool scaled) {
    // Before anything is opened: writing the output would destroy the input.
    if (is_same_file(input, output))
        return failure(line, CONVERTER_OUTPUT_IS_INPUT, output, "output is the input");
    // Declared before the files, so that the netCDF file is closed before
    // its hidden file is removed.
    StagedOutput staged;
    OpenFiles files;
    int status = open_files(line, input, output, staged, files);
    if (status != NC_NOERR) return status;
    DatasetFacts facts;
    if ((status = describe_dimensions(line, files.dataset, facts)) != MV_NOERR) return status;
    OutputLayout layout;
    status = define_header(line, files.dataset, files.netcdf, output, scaled, facts, layout);
    if (status != NC_NOERR) return status;

    const PassResult data = copy_rows({files.dataset, 0, files.netcdf, layout.data_var, false,
                                       layout.type, facts.rows, facts.columns});
    if (data.failure != PassFailure::none) return pass_failure(line, data, facts.name.data());
    if (facts.graphics_id >= 0) {
        const PassResult graphics =
            copy_rows({files.dataset, facts.graphics_id, files.netcdf, layout.graphics_var, true,
                       NC_BYTE, facts.rows, facts.columns});
        if (graphics.failure != PassFailure::none) return pass_failure(line, graphics, "graphics");
    }
    if ((status = close_files(line, files, input, output)) != NC_NOERR) return status;
    status = commit_output(staged);
    if (status == staged_output_is_input)
        return failure(line, CONVERTER_OUTPUT_IS_INPUT, output, "output is the input");
    if (status != 0) return netcdf_failure(line, status, output);
    return CONVERTER_OK;
}

}  // namespace

int convert_dataset(const char* input, const char* output, bool scaled) {
    ErrorLine line;
    const int status = convert(line, input, output, scaled);
    if (status != CONVERTER_OK) print_error(line.context.c_str(), line.message.c_str());
    return status;
}
