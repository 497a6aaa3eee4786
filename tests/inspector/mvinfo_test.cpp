// mvinfo: the listing of a bundled sample against its expected text, the
// error lines and statuses, every attribute with the library's value,
// and the listing read back through ncgen and ncdump.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dataset_writer.h"
#include "inspector.h"
#include "marivue.h"
#include "sample_paths.h"
#include "test_support.h"

namespace {

// Runs the built mvinfo program on dataset files and compares its exit status, standard output and
// standard error with exact expectations. The inputs are bundled samples or files encoded into a
// scratch folder, with single header words changed to reach one case each. Two independent sources
// supply the expected values: literal text written here, and the library's own answers for the
// same file, which two helpers match against the listing line by line. Tests that need a
// redirection or a chain of commands go through the shell. The last test hands the listing to the
// netCDF tools and wants the same text back.
const std::string mvinfo = built_program("inspector/mvinfo");

// The command reaches sh as one -c argument, so the shell splits and expands everything in it,
// including any path joined into the string. Such paths must be free of spaces and shell
// characters. Callers use this for redirections and for && chains, which a plain argument list
// cannot express.
ProgramRun run_shell(const std::string& command) { return run_program("/bin/sh", {"-c", command}); }

TEST(Mvinfo, ListsTheBundledInfraredSceneAsExpected) {
    // A raw string, so its tabs and quotes are compared as they stand, and an editor that turns
    // tabs into spaces breaks the test. It ends at the closing brace without a line break; the
    // comparison below adds the final one.
    const char* expected = R"(netcdf gulf_stream_ir {
dimensions:
	rows = 300 ;
	columns = 400 ;
variables:
	float avhrr_ch4(rows, columns) ;
		avhrr_ch4:satellite_id = "sorvan-14" ;
		avhrr_ch4:satellite_type = "afternoon" ;
		avhrr_ch4:data_set_type = "hrpt" ;
		avhrr_ch4:projection_type = "mercator" ;
		avhrr_ch4:start_latitude = 33.42188f ;
		avhrr_ch4:end_latitude = 45.f ;
		avhrr_ch4:start_longitude = -80.f ;
		avhrr_ch4:end_longitude = -60.f ;
		avhrr_ch4:resolution = 4.31f ;
		avhrr_ch4:polar_grid_size = 0s ;
		avhrr_ch4:polar_grid_points = 0s ;
		avhrr_ch4:polar_hemisphere = 0s ;
		avhrr_ch4:polar_prime_longitude = 0s ;
		avhrr_ch4:grid_ioffset = 0s ;
		avhrr_ch4:grid_joffset = 0s ;
		avhrr_ch4:composite_type = "none" ;
		avhrr_ch4:calibration_type = "albedo_temperature" ;
		avhrr_ch4:fill_type = "none" ;
		avhrr_ch4:channel_number = "avhrr_ch4" ;
		avhrr_ch4:data_id = "infrared" ;
		avhrr_ch4:sun_normalization = "no" ;
		avhrr_ch4:limb_correction = "no" ;
		avhrr_ch4:nonlinearity_correction = "yes" ;
		avhrr_ch4:orbits_processed = 1s ;
		avhrr_ch4:channels_produced = 1s ;
		avhrr_ch4:channel_pixel_size = 2s ;
		avhrr_ch4:channel_start_block = 0s ;
		avhrr_ch4:channel_end_block = 0s ;
		avhrr_ch4:ancillaries_produced = 0s ;
		avhrr_ch4:ancillary_pixel_size = 2s ;
		avhrr_ch4:ancillary_start_block = 0s ;
		avhrr_ch4:ancillary_end_block = 0s ;
		avhrr_ch4:image_block_size = 0s ;
		avhrr_ch4:compression_type = "1b" ;
		avhrr_ch4:percent_non_zero = 67s ;
		avhrr_ch4:horizontal_shift = 0s ;
		avhrr_ch4:vertical_shift = 0s ;
		avhrr_ch4:horizontal_skew = 0s ;
		avhrr_ch4:vertical_skew = 0s ;
		avhrr_ch4:orbit_type = "ascending" ;
		avhrr_ch4:orbit_time = "day" ;
		avhrr_ch4:start_row = 1s ;
		avhrr_ch4:start_column = 1s ;
		avhrr_ch4:end_row = 300s ;
		avhrr_ch4:end_column = 400s ;
		avhrr_ch4:orbit_start_year = 1999s ;
		avhrr_ch4:orbit_start_day = 312s ;
		avhrr_ch4:orbit_start_month_day = 1108s ;
		avhrr_ch4:orbit_start_hour_minute = 1852s ;
		avhrr_ch4:orbit_start_second = 17s ;
		avhrr_ch4:orbit_start_millisecond = 340s ;
		avhrr_ch4:orbit_end_year = 1999s ;
		avhrr_ch4:orbit_end_day = 312s ;
		avhrr_ch4:orbit_end_month_day = 1108s ;
		avhrr_ch4:orbit_end_hour_minute = 1906s ;
		avhrr_ch4:orbit_end_second = 41s ;
		avhrr_ch4:orbit_end_millisecond = 905s ;
	byte graphics(rows, columns) ;
})";
    const ProgramRun run = run_program(mvinfo, {example_path("gulf_stream_ir.mvd")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, std::string(expected) + "\n");
}

// Each input is built to fail at a different point, and the table pairs it with the exact message
// and status. Standard output must stay empty in each case, so a fault found late, such as missing
// image data, still has to be reported before any part of the listing is written.
TEST(Mvinfo, ReportsEachFailureOnOneLineWithItsStatus) {
    ScratchDir dir;
    std::ofstream(dir.file("empty.mvd")).close();
    // Thirteen bytes are enough to read a magic number that then fails to match, which gives
    // status 26. The empty file above fails one step earlier, at the read itself, with status 27.
    ASSERT_TRUE(write_file(dir.file("text.mvd"),
                           {'n', 'o', 't', ' ', 'a', ' ', 'd', 'a', 't', 'a', 's', 'e', 't'}));
    DatasetDescription unknown_channel = make_dataset(1, 2, 70);
    // A value without a supported channel: the variable takes its name from this attribute, so the
    // error is reported against variable 0 and not against the file.
    set_attribute(unknown_channel, "channel_number", 7);
    ASSERT_TRUE(write_file(dir.file("channel7.mvd"), encode_plain(unknown_channel)));
    DatasetDescription no_rows = make_dataset(0, 2, 70);
    set_word(no_rows, 34, 0xFFFF);
    ASSERT_TRUE(write_file(dir.file("norows.mvd"), encode_plain(no_rows)));
    ASSERT_TRUE(write_file(dir.file("negative.mvd"), encode_plain(make_dataset(1, -5, 70))));
    // Cut short: found before a conversion would fail midway on them.
    const std::vector<uint8_t> plain = encode_plain(make_dataset(1, 20, 70));  // 21 x 70 x 2
    // Two bytes short, the size of one pixel by the product above: 21 x 70 x 2 = 2940 needed, 2938
    // kept. The smallest cut by a whole pixel must already be noticed, and the message has to give
    // both numbers.
    ASSERT_TRUE(write_file(dir.file("cut.mvd"), {plain.begin(), plain.end() - 2}));
    const std::vector<uint8_t> packed = encode_compressed(make_dataset(1, 20, 70));
    // 1100 bytes reach past the first 1024 of the sum given in the table below, so the cut falls
    // inside what follows them. The size needed is a lower bound, as the message says: 1024 + 1400
    // + 1 + 12 = 2437.
    ASSERT_TRUE(write_file(dir.file("cutpacked.mvd"), {packed.begin(), packed.begin() + 1100}));

    const std::string usage = "usage: mvinfo [-g] input\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
        int status;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {{}, usage, 255},
        {{dir.file("a"), dir.file("b")}, usage, 255},
        {{dir.file("missing.mvd")},
         "mvinfo: " + dir.file("missing.mvd") + ": cannot access dataset: No such file or directory\n", 3},
        {{dir.file("empty.mvd")}, "mvinfo: " + dir.file("empty.mvd") + ": cannot read magic number\n", 27},
        {{dir.file("text.mvd")},
         "mvinfo: " + dir.file("text.mvd") + ": wrong magic number, unrecognized format\n", 26},
        {{dir.file("channel7.mvd")}, "mvinfo: variable 0: unsupported channel number in header\n", 40},
        {{dir.file("norows.mvd")}, "mvinfo: dimension 0: invalid dimension id\n", 14},
        // A negative length has no CDL form: refused, not listed.
        {{dir.file("negative.mvd")}, "mvinfo: rows: dimension must be greater than 0\n", 9},
        {{dir.file("cut.mvd")}, "mvinfo: " + dir.file("cut.mvd") + ": error reading data: the file holds 2938 bytes, its image needs at least 2940\n", 32},
        // 1024 + 1400 + 1 + 2 x 6 runs of 256 pixels
        {{dir.file("cutpacked.mvd")}, "mvinfo: " + dir.file("cutpacked.mvd") + ": error reading data: the file holds 1100 bytes, its image needs at least 2437\n", 32},
    };
    // clang-format on
    for (const Case& c : cases) {
        const ProgramRun run = run_program(mvinfo, c.args);
        // The expected error text serves as the label of the case, since the argument lists hold
        // scratch paths that change between runs.
        SCOPED_TRACE(c.err);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
    }
}

// Help is compared only by its first line, so its remaining text can change freely, while the
// version text is compared whole after the loop. Both answers go to standard output with status 0.
TEST(Mvinfo, AnswersHelpAndVersionAsGnuProgramsDo) {
    const std::string version =
        "mvinfo (Marivue tools) " MV_VERSION_STRING "\nlibmarivue " MV_VERSION_STRING "\n";
    struct Case {
        std::vector<std::string> args;
        std::string out_start;
    };
    // The file missing.mvd does not exist, yet the run must succeed: the options have to be looked
    // at before any input is opened. The last two rows put the options in opposite orders, to show
    // that position decides and not a fixed preference.
    const std::vector<Case> cases = {
        {{"--version"}, version},
        {{"--help"}, "Usage: mvinfo [-g] INPUT\n"},
        // The first one named wins, and neither needs a dataset.
        {{"missing.mvd", "--help", "--version"}, "Usage: mvinfo [-g] INPUT\n"},
        {{"--version", "--help"}, version},
    };
    for (const Case& c : cases) {
        const ProgramRun run = run_program(mvinfo, c.args);
        SCOPED_TRACE(c.args.front());
        EXPECT_EQ(run.status, 0);
        // substr stops at the end of a shorter output, so a run that prints too little fails the
        // comparison and does not throw.
        EXPECT_EQ(run.out.substr(0, c.out_start.size()), c.out_start);
        EXPECT_EQ(run.err, "");
    }
    EXPECT_EQ(run_program(mvinfo, {"--version"}).out, version);
    // On Linux each write to /dev/full fails with ENOSPC. Buffered output may meet that error only
    // when it is flushed, so a program that ignores the result of the flush would end here with
    // status 0.
    const ProgramRun full = run_shell(mvinfo + " --help >/dev/full");
    EXPECT_EQ(full.status, 254);
    EXPECT_EQ(full.err, "mvinfo: standard output: No space left on device\n");
}

TEST(Mvinfo, AFailedWriteOfTheListingIsAnError) {
    // The same check for a real listing, which is written by another path than the help text.
    // Status 254 separates a failed output from the library's error codes and from the 255 of
    // wrong usage.
    const ProgramRun run =
        run_shell(mvinfo + " " + example_path("gulf_stream_vis.mvd") + " >/dev/full");
    EXPECT_EQ(run.status, 254);
    EXPECT_EQ(run.err, "mvinfo: standard output: No space left on device\n");
}

// Attribute lines of a listing as (name, value text), in order.
std::vector<std::pair<std::string, std::string>> attribute_lines(const std::string& listing,
                                                                 const std::string& variable) {
    std::vector<std::pair<std::string, std::string>> lines;
    std::istringstream in(listing);
    // The two tabs and the colon keep out other lines: a declaration has one tab, and a variable
    // whose name merely begins the same way has no colon at this place.
    const std::string prefix = "\t\t" + variable + ":";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) != 0) continue;
        // The first " = " ends the name, so a text value that holds the same characters stays
        // whole.
        const std::size_t equals = line.find(" = ");
        EXPECT_EQ(line.substr(line.size() - 2), " ;") << line;
        // For "\t\tv:a = 0s ;" the prefix is 4 characters long and equals is 5, so the name is the
        // 1 character from 4. The value starts at 8 and has 12 - 2 - 8 = 2 characters, "0s", with
        // the closing " ;" left off.
        lines.emplace_back(line.substr(prefix.size(), equals - prefix.size()),
                           line.substr(equals + 3, line.size() - 2 - (equals + 3)));
    }
    return lines;
}

// Checks that the listing of path shows every attribute of the data
// variable, in the library's order, with the value the library gives.
void expect_every_attribute_listed(const std::string& path) {
    // The helper returns void because the ASSERT macros leave the function with a plain return.
    // They end only this helper, so the calling test goes on with its next path.
    const ProgramRun run = run_program(mvinfo, {path});
    ASSERT_EQ(run.status, 0) << run.err;
    int id = -1;
    ASSERT_EQ(mv_open(path.c_str(), MV_READ, &id), 0);
    char variable[32] = {};
    int natts = 0;
    ASSERT_EQ(mv_inq_var(id, 0, variable, nullptr, nullptr, nullptr, &natts), 0);
    const auto lines = attribute_lines(run.out, variable);
    // The count is checked before the loop because the loop indexes lines by attribute number;
    // with fewer lines it would read past the end.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(natts));
    for (int number = 0; number < natts; ++number) {
        char name[32] = {};
        int16_t kind = -1;
        ASSERT_EQ(mv_inq_attname(id, 0, number, name), 0);
        ASSERT_EQ(mv_inq_att(id, 0, name, &kind, nullptr), 0);
        const auto& [listed_name, listed] = lines[static_cast<std::size_t>(number)];
        SCOPED_TRACE(name);
        EXPECT_EQ(listed_name, name);
        if (kind == MV_TEXT) {
            char text[32] = {};
            // A text the library cannot read is not an error for the listing: it must appear as
            // "undefined" in quotes. The result of the call therefore chooses the expected text
            // and is not itself asserted.
            const bool readable = mv_get_att_text(id, 0, name, text) == 0;
            EXPECT_EQ(listed, "\"" + std::string(readable ? text : "undefined") + "\"");
        } else if (kind == MV_SHORT) {
            int16_t value = 0;
            ASSERT_EQ(mv_get_att_short(id, 0, name, &value), 0);
            EXPECT_EQ(listed, std::to_string(value) + "s");
        } else {
            float value = 0;
            ASSERT_EQ(mv_get_att_float(id, 0, name, &value), 0);
            ASSERT_EQ(listed.back(), 'f');
            // Seven significant digits, as the netCDF listing has them.
            const double shown = std::strtod(listed.c_str(), nullptr);
            // Rounding to seven significant digits moves a value by at most 5e-7 of its size. Near
            // 33.42188 that allows about 1.7e-5, where half a unit of the last digit is 5e-6. For
            // a value of zero the allowance is zero too, so the listing must show exactly zero.
            EXPECT_NEAR(shown, value, std::fabs(value) * 5e-7);
        }
    }
    EXPECT_EQ(mv_close(id), 0);
}

TEST(Mvinfo, ListsEveryAttributeWithTheLibrarysValue) {
    ScratchDir dir;
    // Odd values: unreadable texts, extreme and negative scaled words.
    // Rows of at least 136 bytes keep the header words clear of the data.
    DatasetDescription odd = make_dataset(2, 3, 70);
    // This also names the variable, which is why the checks at the end look for lines that begin
    // with scan_time.
    set_attribute_text(odd, "channel_number", "scan_time");
    set_word(odd, 0, 0xD5C2);
    set_attribute(odd, "orbit_type", 0);
    // The two ends of the 16-bit range, then the smallest steps on either side of zero, to catch
    // lost signs, overflow and lost digits in the conversion.
    set_attribute(odd, "start_latitude", -32768);
    set_attribute(odd, "end_latitude", 32767);
    set_attribute(odd, "start_longitude", 1);
    set_attribute(odd, "end_longitude", -1);
    set_attribute(odd, "resolution", 3);
    set_attribute(odd, "polar_grid_size", -32768);
    ASSERT_TRUE(write_file(dir.file("odd.mvd"), encode_plain(odd)));
    ASSERT_TRUE(write_file(dir.file("cloud.mvd"), encode_plain(make_dataset(3, 2, 140))));

    for (const std::string& path :
         {example_path("gulf_stream_ir.mvd"), example_path("gulf_stream_vis.mvd"),
          dir.file("odd.mvd"), dir.file("cloud.mvd")}) {
        SCOPED_TRACE(path);
        expect_every_attribute_listed(path);
    }
    const ProgramRun odd_run = run_program(mvinfo, {dir.file("odd.mvd")});
    // The helper accepts "undefined" wherever the library fails, so these literal lines make sure
    // that the odd file really reaches that case.
    EXPECT_NE(odd_run.out.find("\t\tscan_time:satellite_id = \"undefined\" ;\n"),
              std::string::npos);
    EXPECT_NE(odd_run.out.find("\t\tscan_time:orbit_type = \"undefined\" ;\n"), std::string::npos);
    // No second variable is listed for this file, whereas the bundled infrared scene has a
    // graphics variable with the same dimensions.
    EXPECT_EQ(odd_run.out.find("graphics"), std::string::npos);
}

// The listing is the notation ncgen reads: made into a netCDF file and
// listed again by ncdump, it comes back byte for byte.
TEST(Mvinfo, ListingSurvivesNcgenAndNcdump) {
    ScratchDir dir;
    DatasetDescription odd = make_dataset(1, 3, 70);
    set_attribute(odd, "start_latitude", 4278);
    set_attribute(odd, "end_latitude", -32768);
    set_attribute(odd, "start_longitude", 1);
    set_attribute(odd, "end_longitude", -10239);
    set_attribute(odd, "resolution", 32767);
    set_attribute(odd, "polar_grid_size", -32768);
    set_attribute(odd, "grid_ioffset", 32767);
    ASSERT_TRUE(write_file(dir.file("odd.mvd"), encode_plain(odd)));
    ASSERT_TRUE(write_file(dir.file("cloud.mvd"), encode_plain(make_dataset(3, 2, 140))));

    // The list holds plain C strings; taking each as a std::string is what lets the + below build
    // the file names.
    for (const std::string name : {"odd", "cloud"}) {
        const ProgramRun listing = run_program(mvinfo, {dir.file(name + ".mvd")});
        ASSERT_EQ(listing.status, 0) << listing.err;
        ASSERT_TRUE(write_file(dir.file(name + ".cdl"),
                               std::vector<uint8_t>(listing.out.begin(), listing.out.end())));
        // ncdump names the dataset after its file, so the .nc file must keep the base name that
        // mvinfo put on its first line. With -h it prints only the header, which is all that the
        // listing holds. The && makes a failure of ncgen show as a failed status instead of a
        // comparison with nothing.
        const ProgramRun dumped = run_shell("cd " + dir.path() + " && ncgen -o " + name + ".nc " +
                                            name + ".cdl && ncdump -h " + name + ".nc");
        ASSERT_EQ(dumped.status, 0) << dumped.err;
        EXPECT_EQ(dumped.out, listing.out);
    }
}

}  // namespace
