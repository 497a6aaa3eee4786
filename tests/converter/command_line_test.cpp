// The command line as a shell runs it: exact standard error bytes, exit
// statuses, and which of the runs convert.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <netcdf.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <sys/stat.h>

#include "converter.h"
#include "row_pipeline.h"
#include "dataset_writer.h"
#include "fixtures.h"
#include "rounding.h"

namespace {

constexpr int no_output = -1;  // the run must not create the output

struct CommandLineCase {
    const char* label;
    std::vector<std::string> args;  // "IN" and "OUT" stand for real paths
    std::string err;
    int status;       // as the shell sees it
    int output_type;  // netCDF type of the data variable, or no_output
};

TEST(CommandLine, TableOfCases) {
    const std::string usage = usage_text_bytes();
    // clang-format off
    const std::vector<CommandLineCase> cases = {
        {"no arguments", {}, usage, 255, no_output},
        {"one argument", {"IN"}, usage, 255, no_output},
        {"count before options", {"-x"}, usage, 255, no_output},
        {"unknown option", {"-x", "IN", "OUT"}, "mv2cdf: -x: invalid option\n" + usage, 254,
         no_output},
        {"unknown option, two args", {"-x", "IN"}, "mv2cdf: -x: invalid option\n" + usage, 254,
         no_output},
        {"lone dash", {"-", "IN", "OUT"}, "mv2cdf: -: invalid option\n" + usage, 254, no_output},
        {"paths missing after -i", {"-i", "IN"}, usage, 254, no_output},
        {"paths missing after two -i", {"-i", "-i", "IN"}, usage, 254, no_output},
        {"plain", {"IN", "OUT"}, "", 0, NC_FLOAT},
        {"scaled", {"-i", "IN", "OUT"}, "", 0, NC_SHORT},
        {"only the second character counts", {"-ixyz", "IN", "OUT"}, "", 0, NC_SHORT},
        {"repeated -i", {"-i", "-i", "IN", "OUT"}, "", 0, NC_SHORT},
        // A shell pattern such as *.mvd expands to more than two paths:
        // refused, naming the first extra one, before anything is touched.
        {"extra operand", {"IN", "OUT", "EXTRA"}, "mv2cdf: EXTRA: extra operand\n" + usage, 249,
         no_output},
        {"extra operands after -i", {"-i", "IN", "OUT", "EXTRA", "IN"},
         "mv2cdf: EXTRA: extra operand\n" + usage, 249, no_output},
        {"extra operand that is an existing dataset", {"IN", "OUT", "IN"},
         "mv2cdf: IN: extra operand\n" + usage, 249, no_output},
    };
    // clang-format on

    ScratchDir dir;
    const std::string in = dir.file("in.dat");
    ASSERT_TRUE(write_file(in, encode_plain(make_dataset(1, 2, fixture_columns))));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string out = dir.file(std::string(c.label) + ".nc");
        const auto path = [&](const std::string& arg) {
            return arg == "IN" ? in : arg == "OUT" ? out : arg == "EXTRA" ? out + "x" : arg;
        };
        std::vector<std::string> args;
        for (const auto& arg : c.args) args.push_back(path(arg));
        std::string err = c.err;
        for (const char* name : {"EXTRA", "IN"})
            if (const std::size_t at = err.find(std::string("mv2cdf: ") + name + ":");
                at != std::string::npos)
                err.replace(at + 8, std::strlen(name), path(name));
        const ProgramRun run = run_mv2cdf(args, in);
        EXPECT_EQ(run.err, err);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.status, c.status);
        EXPECT_FALSE(file_exists(out + "x"));
        if (c.output_type == no_output) {
            EXPECT_FALSE(file_exists(out));
            continue;
        }
        NetcdfReader nc(out);
        ASSERT_GE(nc.id, 0);
        nc_type type = NC_NAT;
        ASSERT_EQ(nc_inq_vartype(nc.id, 0, &type), NC_NOERR);
        EXPECT_EQ(type, c.output_type);
    }
}

// argv[0] plays no part in the error line.
TEST(CommandLine, ErrorLineUsesTheFixedName) {
    ScratchDir dir;
    const std::string renamed = dir.file("converter-copy");
    ASSERT_TRUE(write_file(renamed, read_file(built_program("converter/mv2cdf"))));
    ASSERT_EQ(chmod(renamed.c_str(), 0755), 0);
    const ProgramRun run = run_program(renamed, {dir.file("absent"), dir.file("out.nc")});
    EXPECT_EQ(run.err, "mv2cdf: " + dir.file("absent") + ": cannot access dataset\n");
    EXPECT_EQ(run.status, 3);
}

TEST(Rounding, HalvesAwayFromZeroInDoublePrecision) {
    const struct {
        float x;
        double expected;
    } cases[] = {
        {112.5f, 113},
        {-112.5f, -113},
        {2.5f, 3},
        {-2.5f, -3},
        {0.0f, 0},
        {-0.0f, 0},
        {2000.0f, 2000},
        {0.4f, 0},
        {-0.6f, -1},
        // In single precision x + 0.5 would round up to 1.
        {0.49999997f, 0},
        {-0.49999997f, 0},
        {3.0e38f, 3.0e38f},
    };
    for (const auto& c : cases) EXPECT_EQ(round_half_away(c.x), c.expected) << c.x;
}

TEST(Rounding, ScaledValues) {
    const struct {
        float v;
        int16_t expected;
        // clang-format off
    } cases[] = {
        {1.125f, 113}, {-1.125f, -113}, {0.0f, 0}, {20.0f, 2000},
        {-999.0f, -32768},  // bad data
        {-998.99f, -32768}, // not bad, but beyond 16 bits
        // The product is rounded to single precision before rounding:
        // 0.005f * 100 is 0.49999999 in double, 0.5 in single.
        {0.005f, 1}, {-0.005f, -1},
        {327.67f, 32767}, {-327.67f, -32767}, {-327.68f, -32768},
        // Beyond 16 bits: missing, never wrapped or clamped.
        {327.68f, -32768}, {-327.69f, -32768}, {1023.0f, -32768}, {511.984375f, -32768},
        {std::numeric_limits<float>::quiet_NaN(), -32768},
        {std::numeric_limits<float>::infinity(), -32768},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(scale_value(c.v), c.expected) << c.v;
}

// The rule as written, floor(x + 0.5) above 0 and ceil(x - 0.5) otherwise,
// against the shared rounding, scale_value and scale_values (the same in
// single precision, by whole vectors) across a sweep of every float
// magnitude and sign.
TEST(Rounding, ScaledValuesMatchTheDefinitionAcrossAllFloats) {
    const auto definition = [](double x) {
        return x > 0 ? std::floor(x + 0.5) : std::ceil(x - 0.5);
    };
    std::vector<float> values;
    std::vector<int16_t> expected;
    for (uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 997) {
        const float v = std::bit_cast<float>(static_cast<uint32_t>(bits));
        const double r = definition(v * 100.0f);
        if (!std::isnan(r)) {
            ASSERT_EQ(round_half_away(v * 100.0f), r) << std::hex << bits;
        }
        int16_t e = -32768;
        if (v != -999.0f && r >= -32768.0 && r <= 32767.0) e = static_cast<int16_t>(r);
        ASSERT_EQ(scale_value(v), e) << std::hex << bits;
        values.push_back(v);
        expected.push_back(e);
    }
    // Values near the rounding and range edges, which a sweep may miss.
    for (const float edge : {0.005f, -0.005f, 0.015f, 327.67f, 327.675f, -327.68f, -327.685f,
                             83886.07f, -999.0f, -998.99f}) {
        float v = edge;
        for (int k = 0; k < 64; ++k, v = std::nextafter(v, 1e9f)) {
            values.push_back(v);
            expected.push_back(scale_value(v));
        }
    }
    std::vector<int16_t> scaled(values.size());
    scale_values(values.data(), scaled.data(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(scaled[i], expected[i]) << std::hex << std::bit_cast<uint32_t>(values[i]);
}

}  // namespace
