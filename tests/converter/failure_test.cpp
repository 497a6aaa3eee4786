// Runs that fail: the one error line, the exit status, and what is left
// of the output.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cerrno>

#include "converter.h"
#include "dataset_writer.h"
#include "fixtures.h"
#include "marivue.h"

namespace {

struct FailureCase {
    const char* label;
    std::vector<uint8_t> input;
    bool output_in_missing_directory;
    std::string context;  // "IN" and "OUT" stand for the paths
    std::string message;
    int status;  // the program's status, before the shell takes 8 bits
};

constexpr int rows = 3;
constexpr int columns = fixture_columns;

// An infrared dataset whose pixels all calibrate to one value.
DatasetDescription infrared() {
    DatasetDescription ds = make_dataset(1, rows, columns);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) set_pixel(ds, r, c, 985, 0);
    return ds;
}

DatasetDescription with_word(DatasetDescription ds, const char* attribute, int16_t word) {
    set_attribute(ds, attribute, word);
    return ds;
}

std::vector<uint8_t> cut(std::vector<uint8_t> bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

std::vector<uint8_t> cloud_with_byte_above_127() {
    DatasetDescription ds = make_dataset(3, rows, columns);
    ds.bytes.assign(ds.bytes.size(), 5);
    ds.bytes[static_cast<std::size_t>(columns) + 7] = 200;  // row 1
    return encode_plain(ds);
}

std::vector<uint8_t> compressed_starting_with_a_difference() {
    std::vector<uint8_t> bytes = compressed_header(infrared());
    bytes.push_back(0x03);
    bytes.resize(bytes.size() + 4096, 0x00);
    return bytes;
}

DatasetDescription with_dimensions(int r, int c) { return make_dataset(1, r, c); }

DatasetDescription with_rows_word(DatasetDescription ds, uint16_t word) {
    set_word(ds, 34, word);
    return ds;
}

// Every failure leaves no file under the output's name, or an earlier
// output exactly as it was, and nothing else beside it: the output is
// written under a hidden name and renamed only once complete.
TEST(Failure, TableOfCases) {
    const std::size_t row_bytes = 2 * columns;
    // clang-format off
    const std::vector<FailureCase> cases = {
        {"input missing", {}, false, "IN", "cannot access dataset", 3},
        {"input not a dataset", {'C', 'D', 'F', 1}, false, "IN",
         "wrong magic number, unrecognized format", 26},
        {"input a lone magic byte", {0xD5}, false, "IN", "error reading attribute", 31},
        {"output uncreatable", encode_plain(infrared()), true, "OUT", nc_strerror(ENOENT), ENOENT},
        // A stored -1 marks the dimension as not defined.
        {"rows undefined", encode_plain(with_rows_word(infrared(), 0xFFFF)), false, "rows",
         "invalid dimension", 10},
        {"negative rows", encode_plain(with_dimensions(-2, columns)), false, "rows",
         nc_strerror(NC_EINVAL), NC_EINVAL},
        {"negative columns", encode_plain(with_dimensions(rows, -3)), false, "columns",
         nc_strerror(NC_EINVAL), NC_EINVAL},
        {"unknown channel", encode_plain(with_word(infrared(), "channel_number", 7)), false,
         "variable 0", "unsupported channel number in header", 40},
        {"plain file cut in row 1", cut(encode_plain(infrared()), 2 * row_bytes + 10), false,
         "avhrr_ch4", "error reading data", 32},
        {"compressed stream cut", cut(encode_compressed(infrared()), 1024 + 20), false,
         "avhrr_ch4", "error reading data", 32},
        {"compressed stream starting with a difference", compressed_starting_with_a_difference(),
         false, "avhrr_ch4", "error in compressed file, byte 0", 48},
    };
    // clang-format on
    const std::vector<uint8_t> kept = {'k', 'e', 'e', 'p'};
    for (const FailureCase& c : cases) {
        for (const bool earlier_output : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (earlier_output ? ", over an earlier output" : ""));
            ScratchDir dir;
            const std::string in = dir.file("in.dat");
            const std::string out =
                c.output_in_missing_directory ? dir.file("absent/out.nc") : dir.file("out.nc");
            if (!c.input.empty()) {
                ASSERT_TRUE(write_file(in, c.input));
            }
            if (earlier_output && !c.output_in_missing_directory) {
                ASSERT_TRUE(write_file(out, kept));
            }

            const ProgramRun run = run_mv2cdf({in, out}, c.input.empty() ? "" : in);
            const std::string context = c.context == "IN"    ? in
                                        : c.context == "OUT" ? out
                                                             : c.context;
            EXPECT_EQ(run.err, "mv2cdf: " + context + ": " + c.message + "\n");
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.status, c.status & 0xFF);

            std::vector<std::string> left;
            if (!c.input.empty()) left.push_back("in.dat");
            if (earlier_output && !c.output_in_missing_directory) {
                EXPECT_EQ(read_file(out), kept);
                left.push_back("out.nc");
            }
            EXPECT_EQ(dir.entries(), left) << "a partial output or a hidden file stays behind";
        }
    }
}

}  // namespace

// Called in-process, as tests and fuzzers do, a failed conversion still
// closes both files: no descriptor stays open and no dataset slot is held.
TEST(Failure, InProcessFailuresReleaseEverything) {
    ScratchDir dir;
    const std::string in = dir.file("in.dat");
    const std::string out = dir.file("out.nc");
    const std::vector<std::pair<std::vector<uint8_t>, int>> cases = {
        {encode_plain(with_word(infrared(), "channel_number", 7)), MV_ECHANNEL},
        {cloud_with_byte_above_127(), 0},
        {cut(encode_plain(infrared()), 4 * columns + 10), MV_EREADDATA},
        {compressed_starting_with_a_difference(), MV_ECOMPRESSBYTE0},
        {encode_compressed(infrared()), 0},
    };
    const int descriptors = open_descriptor_count();
    for (const auto& [input, status] : cases) {
        ASSERT_TRUE(write_file(in, input));
        EXPECT_EQ(convert_dataset(in.c_str(), out.c_str(), true), status);
        EXPECT_EQ(open_descriptor_count(), descriptors);
        int id = -1;
        ASSERT_EQ(mv_open(in.c_str(), MV_READ, &id), MV_NOERR);
        EXPECT_EQ(id, 0) << "a dataset slot is still taken";
        mv_close(id);
    }
}

// A header alone that declares a huge image fails at once and leaves no
// output at all, whatever size it declares.
TEST(Failure, HugeDeclaredImageLeavesNoHugeOutput) {
    const struct {
        int size;
        std::string message;
        int status;
    } cases[] = {
        {20000, "error reading data", MV_EREADDATA},
        {32767, nc_strerror(NC_EVARSIZE), NC_EVARSIZE},  // beyond the classic format
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        ScratchDir dir;
        const std::string in = dir.file("in.dat");
        const std::string out = dir.file("out.nc");
        std::vector<uint8_t> header = encode_plain(make_dataset(0, 0, 0));
        header[34] = header[36] = static_cast<uint8_t>(c.size >> 8);
        header[35] = header[37] = static_cast<uint8_t>(c.size & 0xFF);
        ASSERT_EQ(header.size(), 136u);
        ASSERT_TRUE(write_file(in, header));
        const ProgramRun run = run_mv2cdf({in, out}, in);
        const std::string context = c.status == MV_EREADDATA ? "avhrr_ch1" : out;
        EXPECT_EQ(run.err, "mv2cdf: " + context + ": " + c.message + "\n");
        EXPECT_EQ(run.status, c.status & 0xFF);
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.dat"});
    }
}
