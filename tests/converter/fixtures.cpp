/*
 * Runs the built mv2cdf as a separate process and reads what it wrote through netCDF calls. The
 * runner hands the captured result back for the caller to judge, while its own checks cover side
 * effects: an empty TMPDIR and an unchanged input.
 */
#include "fixtures.h"

#include <gtest/gtest.h>
#include <netcdf.h>

std::string usage_text_bytes() {
    return "usage: mv2cdf [-i] input output\n"
           "where: -i               Encode floating-point data as netCDF 16-bit scaled\n"
           "                        integers, default is 32-bit floating-point.\n"
           "       input            The Marivue dataset to read.\n"
           "       output           The netCDF dataset to write.\n";
}

ProgramRun run_mv2cdf(const std::vector<std::string>& args, const std::string& watched_input) {
    const std::string program = built_program("converter/mv2cdf");
    EXPECT_TRUE(file_exists(program)) << "build the mv2cdf target first";
    const std::vector<uint8_t> before =
        watched_input.empty() ? std::vector<uint8_t>{} : read_file(watched_input);
    // Private to this run, so anything found in it afterwards was left by the program.
    ScratchDir temporary;
    ProgramRun run = run_program(program, args, {"TMPDIR=" + temporary.path()});
    EXPECT_TRUE(temporary.entries().empty()) << "a temporary file was left behind";
    if (!watched_input.empty()) {
        EXPECT_EQ(read_file(watched_input), before) << "input changed";
    }
    return run;
}

NetcdfReader::NetcdfReader(const std::string& path) {
    if (nc_open(path.c_str(), NC_NOWRITE, &id) != NC_NOERR) id = -1;
}

NetcdfReader::~NetcdfReader() {
    if (id >= 0) nc_close(id);
}

std::string nc_attribute_text(int ncid, int varid, const char* name) {
    std::size_t length = 0;
    if (nc_inq_attlen(ncid, varid, name, &length) != NC_NOERR) return "<missing>";
    // nc_get_att_text adds no terminating zero, so the string is sized from the stored length
    // beforehand.
    std::string text(length, '\0');
    if (nc_get_att_text(ncid, varid, name, text.data()) != NC_NOERR) return "<unreadable>";
    return text;
}
