#include "inspector.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "cdl_text.h"
#include "location.h"
#include "marivue.h"

namespace {

constexpr const char* usage_text = "usage: mvinfo [-g] input\n";

// The data variable and "graphics".
constexpr int max_variables = 2;

// Buffer sizes with room to spare over the longest names and texts.
constexpr std::size_t name_size = 64;

struct TypeName {
    int16_t type;
    const char* name;
};

// The library's type codes under the names a netCDF listing uses; the
// unsigned bytes are listed as "byte", as the converter stores them.
constexpr TypeName type_names[] = {
    {MV_BYTE, "byte"},
    {MV_TEXT, "char"},
    {MV_SHORT, "short"},
    {MV_FLOAT, "float"},
};

const char* type_name(int16_t type) {
    for (const TypeName& entry : type_names)
        if (entry.type == type) return entry.name;
    return nullptr;
}

std::string numbered(const char* what, int number) {
    return std::string(what) + " " + std::to_string(number);
}

int read_variable(int dataset_id, int varid, VariableInfo& variable, std::string& context) {
    char name[name_size] = {};
    int ndims = 0;
    int dimids[2] = {};
    int natts = 0;
    context = numbered("variable", varid);
    int status = mv_inq_var(dataset_id, varid, name, &variable.type, &ndims, dimids, &natts);
    if (status != MV_NOERR) return status;
    if (type_name(variable.type) == nullptr || ndims < 0 || ndims > 2) return MV_EINTERNAL;
    variable.name = name;
    variable.dimension_ids.assign(dimids, dimids + ndims);
    variable.attributes.resize(static_cast<std::size_t>(natts > 0 ? natts : 0));
    for (int number = 0; number < natts; ++number) {
        Attribute& attribute = variable.attributes[static_cast<std::size_t>(number)];
        status = read_attribute(dataset_id, varid, number, attribute, context);
        if (status != MV_NOERR) return status;
        // The listing knows only the three kinds the catalogue has.
        if (attribute.kind != MV_TEXT && attribute.kind != MV_SHORT && attribute.kind != MV_FLOAT)
            return MV_EINTERNAL;
    }
    return MV_NOERR;
}

int read_dimension(int dataset_id, int dimid, DimensionInfo& dimension, std::string& context) {
    char name[name_size] = {};
    dimension.id = dimid;
    const int status = mv_inq_dim(dataset_id, dimid, name, &dimension.length);
    if (status != MV_NOERR) {
        context = numbered("dimension", dimid);
        return status;
    }
    dimension.name = name;
    // A length below 0 has no CDL form; the header is refused, not listed.
    if (dimension.length < 0) {
        context = dimension.name;
        return MV_EDIMSIZE;
    }
    return MV_NOERR;
}

const std::string& dimension_name(const DatasetModel& model, int dimid) {
    static const std::string unknown = "?";
    for (const DimensionInfo& dimension : model.dimensions)
        if (dimension.id == dimid) return dimension.name;
    return unknown;
}

std::string attribute_value(const Attribute& attribute) {
    switch (attribute.kind) {
    case MV_TEXT: return cdl_string(attribute.text);
    case MV_SHORT: return std::to_string(attribute.short_value) + "s";
    default: return cdl_float(attribute.float_value);
    }
}

// The message for a dataset that could not be opened: the library's text,
// then the system's reason (no such file, too many open files), found by
// trying the same open, since that is what the user can act on.
std::string open_failure(const std::string& path, int status) {
    std::string message = mv_strerror(status);
    if (status != MV_EACCESS && status != MV_EMAXOPEN) return message;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return message;
    }
    return message + ": " + std::strerror(errno);
}

// Why the file cannot hold its whole image ("the file holds 5000 bytes,
// its image needs at least 154240"), or nothing: the library tells the
// least size its header asks for, the file its size. A file cut short is
// found here, before a conversion would fail midway on it.
std::string shortfall(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    unsigned char header[MV_HEADER_BYTES];
    const ssize_t got = pread(fd, header, sizeof header, 0);
    const off_t size = lseek(fd, 0, SEEK_END);
    close(fd);
    mv_identification found{};
    if (got <= 0 || size < 0 ||
        mv_identify(header, static_cast<std::size_t>(got), &found) != MV_NOERR ||
        static_cast<uint64_t>(size) >= found.least_size)
        return {};
    return "the file holds " + std::to_string(size) + " bytes, its image needs at least " +
           std::to_string(found.least_size);
}

}  // namespace

int parse_inspector_arguments(int argc, const char* const argv[], InspectorSettings& settings) {
    const bool locate = argc == 3 && std::strcmp(argv[1], "-g") == 0;
    if (argc != 2 && !locate) {
        std::fputs(usage_text, stderr);
        return INSPECTOR_WRONG_ARGUMENT_COUNT;
    }
    settings.locate = locate;
    settings.input = argv[argc - 1];
    return INSPECTOR_OK;
}

int read_model(int dataset_id, DatasetModel& model, std::string& context) {
    model = DatasetModel{};
    // The data variable always exists; "graphics" (id 1) when the library
    // does not call that id invalid.
    for (int varid = 0; varid < max_variables; ++varid) {
        VariableInfo variable;
        const int status = read_variable(dataset_id, varid, variable, context);
        if (status == MV_EBADVARID && varid > 0) break;
        if (status != MV_NOERR) return status;
        model.variables.push_back(std::move(variable));
    }
    // The dimensions are those the variables use, listed by id.
    std::vector<int> dimids;
    for (const VariableInfo& variable : model.variables)
        dimids.insert(dimids.end(), variable.dimension_ids.begin(), variable.dimension_ids.end());
    std::sort(dimids.begin(), dimids.end());
    dimids.erase(std::unique(dimids.begin(), dimids.end()), dimids.end());
    for (const int dimid : dimids) {
        DimensionInfo dimension;
        const int status = read_dimension(dataset_id, dimid, dimension, context);
        if (status != MV_NOERR) return status;
        model.dimensions.push_back(dimension);
    }
    return MV_NOERR;
}

std::string format_listing(const std::string& dataset_name, const DatasetModel& model) {
    std::string text = "netcdf " + dataset_name + " {\n";
    if (!model.dimensions.empty()) {
        text += "dimensions:\n";
        for (const DimensionInfo& dimension : model.dimensions)
            text +=
                "\t" + cdl_name(dimension.name) + " = " + std::to_string(dimension.length) + " ;\n";
    }
    if (!model.variables.empty()) {
        text += "variables:\n";
        for (const VariableInfo& variable : model.variables) {
            const std::string name = cdl_name(variable.name);
            const char* type = type_name(variable.type);
            text += "\t" + std::string(type != nullptr ? type : "?") + " " + name;
            if (!variable.dimension_ids.empty()) {
                text += "(";
                for (std::size_t i = 0; i < variable.dimension_ids.size(); ++i) {
                    if (i > 0) text += ", ";
                    text += cdl_name(dimension_name(model, variable.dimension_ids[i]));
                }
                text += ")";
            }
            text += " ;\n";
            for (const Attribute& attribute : variable.attributes)
                text += "\t\t" + name + ":" + cdl_name(attribute.name) + " = " +
                        attribute_value(attribute) + " ;\n";
        }
    }
    return text + "}\n";
}

int inspect_dataset(const InspectorSettings& settings) {
    int dataset_id = -1;
    int status = mv_open(settings.input.c_str(), MV_READ, &dataset_id);
    if (status != MV_NOERR) {
        print_error(settings.input, open_failure(settings.input, status).c_str());
        return status;
    }
    if (const std::string short_by = shortfall(settings.input); !short_by.empty()) {
        print_error(settings.input,
                    (std::string(mv_strerror(MV_EREADDATA)) + ": " + short_by).c_str());
        mv_close(dataset_id);
        return MV_EREADDATA;
    }
    DatasetModel model;
    std::string context;
    status = read_model(dataset_id, model, context);
    std::string location;
    if (status == MV_NOERR && settings.locate)
        status = describe_location(dataset_id, location, context);
    if (status != MV_NOERR) {
        print_error(context, mv_strerror(status));
        mv_close(dataset_id);
        return status;
    }
    status = mv_close(dataset_id);
    if (status != MV_NOERR) {
        print_error(settings.input, mv_strerror(status));
        return status;
    }
    // The listing goes out whole, only once everything has been read; a
    // failed write (a full disk, a closed pipe) is no success.
    const std::string listing =
        listing_with_location(format_listing(cdl_dataset_name(settings.input), model), location);
    errno = 0;
    if (std::fwrite(listing.data(), 1, listing.size(), stdout) != listing.size() ||
        std::fflush(stdout) != 0) {
        print_error("standard output", errno != 0 ? std::strerror(errno) : "write error");
        return INSPECTOR_OUTPUT_FAILED;
    }
    return INSPECTOR_OK;
}

void print_error(const std::string& context, const char* message) {
    std::fprintf(stderr, "mvinfo: %s: %s\n", context.c_str(), message);
}
