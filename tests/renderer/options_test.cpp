// The command line: every refusal with its exact words, streams and exit
// status as a shell sees it, and how accepted options fill the settings.
#include <gtest/gtest.h>

#include <algorithm>

#include "render_fixture.h"
#include "renderer.h"

namespace {

// The two pieces have to be joined in this order to give the text the program prints.
std::string usage_text() { return std::string(usage_head) + usage_tail; }

// "IR" and "VIS" in arguments stand for an infrared and a visible dataset,
// "OUT" for an output path in the test's folder, which no refusal writes.
struct Refusal {
    // Arguments after the program name. The three placeholders are matched as whole arguments and
    // replaced by real paths when the test runs; anything else goes through unchanged.
    std::vector<std::string> args;
    // A shell sees just the low eight bits of an exit code, so a code of -1 would appear as 255
    // and -2 as 254.
    int status;  // as the shell sees it
    // The complete standard error text. It is empty where the usage text alone is the answer, as
    // when the input or an option's value is missing.
    std::string err;
    bool usage;  // the usage text follows on standard output
};

// clang-format off
const Refusal refusals[] = {
    {{}, 255, "", true},
    {{"-f"}, 254, "", true},
    {{"-c"}, 254, "", true},
    {{"-o"}, 254, "", true},
    {{"-c", "5"}, 254, "", true},
    {{"-x", "IR"}, 254, "mv2img: -x: invalid option\n", true},
    {{"-", "IR"}, 254, "mv2img: -: invalid option\n", true},
    {{"-5", "1,2,3", "IR"}, 254, "mv2img: -5: invalid option\n", true},
    {{"-c", "0", "IR"}, 254, "mv2img: 0: invalid number of colors\n", false},
    {{"-c", "246", "IR"}, 254, "mv2img: 246: invalid number of colors\n", false},
    {{"-c", "abc", "IR"}, 254, "mv2img: abc: invalid number of colors\n", false},
    {{"-c", "99999999999", "IR"}, 254, "mv2img: 99999999999: invalid number of colors\n", false},
    // The value is checked before the missing input is noticed.
    {{"-c", "0"}, 254, "mv2img: 0: invalid number of colors\n", false},
    // The first invalid option on the line is the one reported.
    {{"-c", "0", "-d", "-1", "IR"}, 254, "mv2img: 0: invalid number of colors\n", false},
    {{"-d", "-1", "IR"}, 254, "mv2img: -1: invalid number of decimal places\n", false},
    {{"-d", "29", "IR"}, 254, "mv2img: 29: invalid number of decimal places\n", false},
    {{"-d", "2147483647", "IR"}, 254, "mv2img: 2147483647: invalid number of decimal places\n",
     false},
    {{"-t", "0", "IR"}, 254, "mv2img: 0: invalid tick interval\n", false},
    {{"-t", "-2", "IR"}, 254, "mv2img: -2: invalid tick interval\n", false},
    {{"-t", "abc", "IR"}, 254, "mv2img: abc: invalid tick interval\n", false},
    {{"-t", "nan", "IR"}, 254, "mv2img: nan: invalid tick interval\n", false},
    {{"-t", "1e39", "IR"}, 254, "mv2img: 1e39: invalid tick interval\n", false},
    {{"-l", "5", "-h", "5", "IR"}, 253, "mv2img: min >= max: invalid data extents\n", false},
    {{"-l", "40", "VIS"}, 253, "mv2img: min >= max: invalid data extents\n", false},
    {{"-h", "nan", "IR"}, 253, "mv2img: min >= max: invalid data extents\n", false},
    {{"-m", "Prism", "IR"}, 250, "mv2img: Prism: invalid color map\n", false},
    {{"-m", "", "IR"}, 250, "mv2img: : invalid color map\n", false},
    {{"-t", "1e-6", "-l", "0", "-h", "255", "IR"}, 249,
     "mv2img: make_tics: ticint too small for min, max\n", false},
    {{"-t", "1e-50", "IR"}, 249, "mv2img: make_tics: ticint too small for min, max\n", false},
    {{"-h", "1e39", "IR"}, 249, "mv2img: make_tics: ticint too small for min, max\n", false},
    {{"-h", "1e35", "-t", "1e34", "IR"}, 249,
     "mv2img: make_tics: tick labels too long for min, max\n", false},
    {{"-d", "28", "-h", "100", "-t", "50", "IR"}, 249,
     "mv2img: make_tics: tick labels too long for min, max\n", false},
    // Operands after the input are refused, naming the first, rather than
    // ignored (a shell pattern would draw only its first dataset).
    {{"-o", "OUT", "IR", "VIS"}, 245, "mv2img: VIS: extra operand\n", true},
    {{"-o", "OUT", "IR", "extra.dat", "IR"}, 245, "mv2img: extra.dat: extra operand\n", true},
    {{"-o", "/nonexistent/dir/out.gif", "IR"}, 252,
     "mv2img: /nonexistent/dir/out.gif: can't create output file: No such file or directory\n",
     false},
    {{"-o", "/dev/full", "IR"}, 252, "mv2img: /dev/full: can't write output file\n", false},
    {{"/nonexistent/in.dat"}, 3, "mv2img: /nonexistent/in.dat: cannot access dataset\n", false},
};
// clang-format on

TEST(Options, RefusalsPrintOneLineAndExitWithTheirStatus) {
    // One folder serves all rows, which works only because no refusal leaves a file behind; the
    // folder listing is checked after each run.
    ScratchDir dir;
    const std::string ir = dir.file("ir.dat");
    const std::string vis = dir.file("vis.dat");
    const std::string out = dir.file("out.gif");
    ASSERT_TRUE(write_file(ir, encode_plain(make_dataset(1, 3, wide))));
    // The visible file is needed for the row with -l 40: the default maximum for visible data is
    // 20, so the minimum ends up above it, although no maximum was given.
    ASSERT_TRUE(write_file(vis, encode_plain(make_dataset(0, 3, wide))));
    for (const Refusal& row : refusals) {
        std::vector<std::string> args;
        std::string shown;
        for (const auto& arg : row.args) {
            args.push_back(arg == "IR" ? ir : arg == "VIS" ? vis : arg == "OUT" ? out : arg);
            // The trace shows the placeholders instead of the scratch paths, which keeps a failure
            // easy to match with its row.
            shown += arg + " ";
        }
        SCOPED_TRACE(shown);
        const ProgramRun run = run_program(mv2img(), args);
        EXPECT_EQ(run.status, row.status);
        std::string err = row.err;
        // The prefix "mv2img: " is 8 characters long, so this swaps the three letters of VIS for
        // the real path. The other refusals name arguments that were passed on unchanged.
        if (err.starts_with("mv2img: VIS:")) err.replace(8, 3, vis);
        EXPECT_EQ(run.err, err);
        // Without -o the image would go to standard output, so the empty string also shows that no
        // part of one was written before the refusal.
        EXPECT_EQ(run.out, row.usage ? usage_text() : "");
        // Just the two inputs may be there: out.gif must not exist, not even empty, after a
        // refused command line.
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"ir.dat", "vis.dat"}));
    }
}

// Guards the place where the text is cut in two. The head has to end with the cloud line of the
// maximum block, and the tail has to open with -d.
TEST(Options, UsageTextPiecesSplitAfterTheMaximumBlock) {
    const std::string head = usage_head;
    // 42 is the length of that line: 30 blanks, 11 characters and the newline.
    EXPECT_EQ(head.substr(head.size() - 42), "                              cloud = 255\n");
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(std::string(usage_tail).rfind("       -d dec ", 0), 0u);
    const std::string usage = usage_text();
    EXPECT_EQ(usage.find(" \n"), std::string::npos);
    // Counts newlines over both pieces together, so a line lost or doubled at the join shows up.
    EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 50);
}

// Library failures: the library's words with the step's context, its code
// as the status.
TEST(Options, LibraryFailuresReportTheirContext) {
    struct Case {
        const char* name;
        int data_id;
        // The table damages the word at 34 for the rows, 36 for the columns and 48 for the
        // channel; -1 leaves the header intact.
        int offset;  // header word to damage, -1 none
        // Taken as a signed 16-bit number, 0xFFFB is -5, a negative length, which is reported
        // differently from 0xFFFF, the undefined value.
        uint16_t word;
        bool truncate;  // cut the data area short
        std::vector<std::string> options;
        int status;
        // Appended to the input path, which changes from run to run and so cannot stand in the
        // table. It is used only when err is empty.
        std::string err_after_path;  // "" : context is not the path
        std::string err;
    };
    // clang-format off
    const Case cases[] = {
        {"rows undefined", 1, 34, 0xFFFF, false, {}, 10, "", "mv2img: rows: invalid dimension\n"},
        {"columns undefined", 1, 36, 0xFFFF, false, {}, 10, "",
         "mv2img: columns: invalid dimension\n"},
        {"rows negative", 1, 34, 0xFFFB, false, {}, 247, "",
         "mv2img: rows: invalid dimension length\n"},
        {"unknown channel", 1, 48, 7, false, {}, 40, "",
         "mv2img: variable 0: unsupported channel number in header\n"},
        {"short data area", 1, -1, 0, true, {}, 32, "", "mv2img: avhrr_ch4: error reading data\n"},
        {"ancillary channel without calibration", 2, 48, 6, false, {}, 40, "",
         "mv2img: mcsst: unsupported channel number in header\n"},
        {"unknown satellite in stamp", 1, 0, 0xD5C2, false, {"-s"}, 21, "",
         "mv2img: satellite_id: invalid attribute value\n"},
        {"not a dataset", 1, 0, 0x4100, false, {}, 26,
         ": wrong magic number, unrecognized format\n", ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        DatasetDescription ds = make_dataset(c.data_id, 3, wide);
        if (c.offset >= 0) set_word(ds, c.offset, c.word);
        std::vector<uint8_t> bytes = encode_plain(ds);
        // Cutting after encoding leaves the header valid and still promising the full size, so the
        // failure comes from reading the data and not from opening the file.
        if (c.truncate) bytes.resize(bytes.size() - 3);
        ASSERT_TRUE(write_file(dir.file("in.dat"), bytes));
        std::vector<std::string> args = c.options;
        args.push_back("-o");
        args.push_back(dir.file("out.gif"));
        // The input goes last, after the options and the output path; a further operand behind it
        // would be refused as extra.
        args.push_back(dir.file("in.dat"));
        const ProgramRun run = run_program(mv2img(), args);
        EXPECT_EQ(run.status, c.status);
        // An empty err selects the message built from the path, so each case fills in exactly one
        // of the two texts.
        EXPECT_EQ(run.err,
                  c.err.empty() ? "mv2img: " + dir.file("in.dat") + c.err_after_path : c.err);
        EXPECT_EQ(run.out, "");
    }
}

// Runs the option scan in-process and returns the settings it filled, before any defaults that
// depend on the dataset.
RenderSettings scanned(std::vector<std::string> args) {
    std::vector<const char*> argv = {"mv2img"};
    // The pointers refer to the strings in args, which must stay unchanged until the scan is over.
    // No null pointer closes the list, so the count passed along is what bounds it.
    for (const auto& arg : args) argv.push_back(arg.c_str());
    RenderSettings settings;
    Report report;
    // A fatal assertion is not possible in a function that returns a value. After a failed scan
    // the settings still come back, and the caller's own checks run on them.
    EXPECT_EQ(scan_options(static_cast<int>(argv.size()), argv.data(), settings, report), 0)
        << report.message;
    return settings;
}

TEST(Options, OnlyTheLetterCountsAndTheLastValueWins) {
    // Just the first letter after the dash selects the option: -help sets the maximum and -lower
    // the minimum. The argument that follows is taken as the value even if it starts with a dash,
    // as -3 does here. The second -c replaces 7 with 12.
    const RenderSettings s = scanned({"-cx", "7", "-help", "9", "-lower", "-3", "-c", "12",
                                      "-mcmap", "prism", "-tt", "0.5", "-dd", "2", "in"});
    EXPECT_EQ(s.colour_count, 12);
    EXPECT_TRUE(s.maximum_given);
    EXPECT_EQ(s.maximum, 9.0f);
    EXPECT_TRUE(s.minimum_given);
    EXPECT_EQ(s.minimum, -3.0f);
    EXPECT_EQ(s.colour_map, "prism");
    EXPECT_EQ(s.tick_interval, 0.5f);
    EXPECT_EQ(s.decimals, 2);
    EXPECT_EQ(s.input_path, "in");
    EXPECT_FALSE(s.output_path.has_value());

    const RenderSettings defaults = scanned({"in"});
    EXPECT_EQ(defaults.colour_count, 245);
    EXPECT_EQ(defaults.decimals, 1);
    // The given flags tell a value typed by the user from one still to be filled in once the kind
    // of data is known, so they must start out false.
    EXPECT_FALSE(defaults.minimum_given || defaults.maximum_given || defaults.tick_interval_given ||
                 defaults.colour_map_given);
    EXPECT_FALSE(defaults.fahrenheit || defaults.invert || defaults.stamp || defaults.utc);
}

// Bit p - 1 stands for plane p in both masks. Dynamic planes 1 and 4 give 1 + 8 = 9, coloured
// planes 1, 2 and 3 give 1 + 2 + 4 = 7. Plane 1 is in both, because giving it a colour does not
// take back the earlier "dyn".
TEST(Options, PlaneMasksAndColours) {
    const RenderSettings s = scanned({"-1", "dyn",   "-1", "255,0,0", "-4", "dyn",   "-2", "10",
                                      "-3", "1,2,3", "-3", "4,5",     "-b", "1,2,3", "-b", "7",
                                      "-f", "-i",    "-s", "-u",      "-o", "x.gif", "in"});
    EXPECT_EQ(s.dynamic_plane_mask, 0x09);
    EXPECT_EQ(s.plane_colour_mask, 0x07);
    // Turns a colour into integers, so that a failure prints readable numbers.
    const auto rgb = [](const Rgb& c) { return std::vector<int>{c.r, c.g, c.b}; };
    EXPECT_EQ(rgb(s.plane_colours[0]), (std::vector<int>{255, 0, 0}));
    // Components left out become 0: "10" is read as 10,0,0.
    EXPECT_EQ(rgb(s.plane_colours[1]), (std::vector<int>{10, 0, 0}));
    EXPECT_EQ(rgb(s.plane_colours[2]), (std::vector<int>{4, 5, 0}));  // replaced whole
    // Plane 4 was named only as dynamic, so its colour keeps the initial black.
    EXPECT_EQ(rgb(s.plane_colours[3]), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(rgb(s.bad_rgb), (std::vector<int>{7, 0, 0}));
    EXPECT_TRUE(s.fahrenheit && s.invert && s.stamp && s.utc);
    EXPECT_EQ(s.output_path.value_or(""), "x.gif");
    // "dyn" is compared exactly: anything else is read as a colour.
    const RenderSettings d = scanned({"-2", "DYN", "in"});
    EXPECT_EQ(d.dynamic_plane_mask, 0);
    EXPECT_EQ(d.plane_colour_mask, 0x02);
}

// Checks that the dataset id, and for ancillary data also the variable name, selects the kind, and
// that the kind then supplies the values not given. Fahrenheit changes the infrared limits alone:
// 4 * 1.8 + 32 = 39.2 and 30 * 1.8 + 32 = 86, with the tick interval still 2.
TEST(Options, KindsAndTheirDefaults) {
    struct Case {
        const char* data_id;
        const char* variable;
        bool fahrenheit;
        DataKind kind;
        float minimum, maximum, tick;
        const char* map;
    };
    const Case cases[] = {
        {"infrared", "avhrr_ch4", false, DataKind::infrared, 4, 30, 2, "hsl256"},
        {"infrared", "avhrr_ch4", true, DataKind::infrared, 39.2f, 86, 2, "hsl256"},
        {"visible", "avhrr_ch1", true, DataKind::visible, 0, 20, 2, "black-white"},
        {"ancillary", "scan_time", false, DataKind::scan_time, 0, 24, 2, "black-white"},
        {"ancillary", "sat_zenith", false, DataKind::angle, 0, 90, 5, "black-white"},
        {"cloud", "cloud", true, DataKind::cloud, 0, 255, 16, "hsl256"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.data_id) + " " + c.variable);
        DataKind kind;
        // Fatal because kind has no value until the choice succeeds, and the lines after it read
        // it.
        ASSERT_TRUE(choose_kind(c.data_id, c.variable, &kind));
        EXPECT_EQ(kind, c.kind);
        RenderSettings s;
        s.fahrenheit = c.fahrenheit;
        complete_settings(s, kind);
        EXPECT_EQ(s.minimum, c.minimum);
        EXPECT_EQ(s.maximum, c.maximum);
        EXPECT_EQ(s.tick_interval, c.tick);
        EXPECT_EQ(s.colour_map, c.map);
    }
    DataKind kind;
    // The id is matched with regard to case, so a capital letter is enough to leave it unknown.
    EXPECT_FALSE(choose_kind("Infrared", "avhrr_ch4", &kind));
    // Given values are kept.
    RenderSettings s = scanned({"-l", "1", "-t", "3", "-m", "prism", "in"});
    // Minimum, interval and map were given and must survive; the maximum was not, so it becomes
    // the cloud default of 255.
    complete_settings(s, DataKind::cloud);
    EXPECT_EQ(s.minimum, 1.0f);
    EXPECT_EQ(s.maximum, 255.0f);
    EXPECT_EQ(s.tick_interval, 3.0f);
    EXPECT_EQ(s.colour_map, "prism");
}

}  // namespace
