// Where the image goes and what a run leaves behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "marivue.h"
#include "render_fixture.h"
#include "renderer.h"

namespace {

// Pixel values run from 900 to 900 + 60 * 11 + 69 = 1629 and the graphics cycle through 0 to 15,
// so a shifted row or column would alter the image. The width keeps the first data row clear of
// the header words, which the stamp needs.
DatasetDescription sample_dataset() {
    DatasetDescription ds = make_dataset(1, 12, wide);
    for (int r = 0; r < 12; ++r)
        for (int c = 0; c < wide; ++c) set_pixel(ds, r, c, 900 + 60 * r + c, (r + c) & 15);
    return ds;
}

TEST(Output, StandardOutputGetsTheSameBytesAsTheFile) {
    ScratchDir dir;
    const DatasetDescription ds = sample_dataset();
    // Both runs share these options, so the only difference between them is that the second has no
    // -o.
    const std::vector<std::string> options = {"-1", "255,0,0", "-3", "dyn", "-s", "-u"};
    const Rendering to_file = render(dir, ds, options);
    ASSERT_EQ(to_file.run.status, 0) << to_file.run.err;
    ASSERT_TRUE(to_file.image);
    EXPECT_EQ(to_file.run.out, "");
    EXPECT_EQ(to_file.run.err, "");

    std::vector<std::string> args = options;
    args.push_back(dir.file("in.dat"));
    const ProgramRun to_stdout = run_program(mv2img(), args);
    EXPECT_EQ(to_stdout.status, 0);
    EXPECT_EQ(to_stdout.err, "");
    // The captured output is a string, so it is copied into bytes to be compared with the file,
    // embedded zeros included.
    EXPECT_EQ(std::vector<uint8_t>(to_stdout.out.begin(), to_stdout.out.end()), to_file.bytes);
}

TEST(Output, CompressedDatasetRendersAsPlainAndLeavesNoTemporaryFile) {
    ScratchDir dir;
    ScratchDir tmp;
    const DatasetDescription ds = sample_dataset();
    const std::vector<std::string> options = {"-2", "0,255,0", "-s", "-u"};
    const Rendering plain = render(dir, ds, options);
    ASSERT_EQ(plain.run.status, 0) << plain.run.err;

    ASSERT_TRUE(write_file(dir.file("packed.dat"), encode_compressed(ds)));
    std::vector<std::string> args = options;
    args.insert(args.end(), {"-o", dir.file("packed.gif"), dir.file("packed.dat")});
    // TMPDIR is set for the child alone and names a directory that starts empty, so whatever is
    // found there afterwards was left by this run.
    const ProgramRun run = run_program(mv2img(), args, {"TMPDIR=" + tmp.path()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(dir.file("packed.gif")), plain.bytes);
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});

    // A failure after the expansion (the stamp's satellite is no known
    // code) leaves no temporary copy either.
    DatasetDescription bad = ds;
    // The options hold -s, so the program has to look the satellite up and fails there, after it
    // has expanded the data.
    set_word(bad, 0, 0xD5C2);
    // This replaces the earlier packed.dat, because args still names that path and is used again
    // unchanged.
    ASSERT_TRUE(write_file(dir.file("packed.dat"), encode_compressed(bad)));
    const ProgramRun failed = run_program(mv2img(), args, {"TMPDIR=" + tmp.path()});
    EXPECT_EQ(failed.status, 21);
    EXPECT_EQ(failed.err, "mv2img: satellite_id: invalid attribute value\n");
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
}

// The image is written under a hidden name and renamed only once whole: a
// failure at any stage leaves no file under the name, or an earlier image
// as it was, and nothing beside it.
TEST(Output, FailureLeavesNoOutputAndAnEarlierOneUntouched) {
    // The status is what the shell sees, the low eight bits of the exit value, so a result of -3
    // appears as 253. The name labels the failure messages and also picks the case whose header
    // word is changed below.
    struct Case {
        const char* name;
        int data_id;
        std::vector<std::string> options;
        bool truncate;
        int status;
    };
    const Case cases[] = {
        {"extents", 0, {"-l", "40"}, false, 253},
        {"colour map", 1, {"-m", "Prism"}, false, 250},
        {"tick count", 1, {"-t", "1e-7"}, false, 249},
        {"data read", 1, {}, true, 32},
        {"stamp", 1, {"-s"}, false, 21},
    };
    // Six bytes are only the start of a GIF, so no complete image could be mistaken for this
    // earlier file.
    const std::vector<uint8_t> earlier = {'G', 'I', 'F', '8', '9', 'a'};
    for (const Case& c : cases)
        for (const bool earlier_output : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (earlier_output ? ", over an earlier image" : ""));
            // A new directory for each run lets the checks below name its exact contents.
            ScratchDir dir;
            if (earlier_output) {
                ASSERT_TRUE(write_file(dir.file("out.gif"), earlier));
            }
            DatasetDescription ds = make_dataset(c.data_id, 4, wide);
            // The name is a char pointer, so it is made a string to compare the text and not the
            // address.
            if (std::string(c.name) == "stamp") set_word(ds, 0, 0xD5C2);
            std::vector<uint8_t> bytes = encode_plain(ds);
            // The header and nearly all the data stay whole. Only the last four bytes go, two
            // pixels of the last row, so the failure comes while data are being read.
            if (c.truncate) bytes.resize(bytes.size() - 4);
            ASSERT_TRUE(write_file(dir.file("in.dat"), bytes));
            std::vector<std::string> args = c.options;
            args.insert(args.end(), {"-o", dir.file("out.gif"), dir.file("in.dat")});
            const ProgramRun run = run_program(mv2img(), args);
            EXPECT_EQ(run.status, c.status) << run.err;
            EXPECT_EQ(run.out, "");
            if (earlier_output) {
                EXPECT_EQ(read_file(dir.file("out.gif")), earlier);
                // The listing includes names that begin with a dot, so a hidden partial image left
                // behind would show up here.
                EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.dat", "out.gif"}));
            } else {
                EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.dat"});
            }
            EXPECT_EQ(read_file(dir.file("in.dat")), bytes);  // the input is never changed
        }
}

TEST(Output, NoOutputFileBeforeTheDatasetOpens) {
    ScratchDir dir;
    // The directory is empty, so the input cannot be opened, and an output file could come only
    // from this run.
    const ProgramRun run =
        run_program(mv2img(), {"-o", dir.file("out.gif"), dir.file("missing.dat")});
    EXPECT_EQ(run.status, 3);
    EXPECT_FALSE(file_exists(dir.file("out.gif")));
}

// Run in-process, a render releases its dataset slot and its streams on
// every path, so that a test or fuzzer can call it again and again.
TEST(Output, InProcessRunsReleaseWhatTheyOpened) {
    ScratchDir dir;
    DatasetDescription bad_stamp = sample_dataset();
    set_word(bad_stamp, 0, 0xD5C2);
    ASSERT_TRUE(write_file(dir.file("good.dat"), encode_compressed(sample_dataset())));
    ASSERT_TRUE(write_file(dir.file("bad.dat"), encode_plain(bad_stamp)));
    // The three cases leave the render by different paths: success, a refused maximum, and a stamp
    // that fails. The statuses are return values here, so -3 is seen as it is and not as 253.
    struct Case {
        const char* input;
        float maximum;
        int status;
    };
    const Case cases[] = {{"good.dat", 30, 0}, {"good.dat", 1, -3}, {"bad.dat", 30, 21}};
    // Counted before the first render, so a descriptor leaked by any case makes the later counts
    // too high.
    const int descriptors = open_descriptor_count();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        RenderSettings settings;
        settings.input_path = dir.file(c.input);
        settings.output_path = dir.file("out.gif");
        settings.maximum = c.maximum;
        settings.maximum_given = true;
        settings.stamp = true;
        settings.utc = true;
        Report report;
        EXPECT_EQ(render_dataset(settings, report), c.status) << report.message;
        EXPECT_EQ(open_descriptor_count(), descriptors);
        int id = -1;
        // Opening a dataset after each render probes the slots: id 0 is expected again, which a
        // dataset still open in that slot would prevent. It is closed at once so that the next
        // case starts from the same state.
        ASSERT_EQ(mv_open(dir.file("good.dat").c_str(), MV_READ, &id), 0);
        EXPECT_EQ(id, 0);
        mv_close(id);
    }
}

}  // namespace
