// The staging of an output in-process: the hidden file left for a writer
// or made for the program, with the output's mode, landing by rename; and
// what the rename refuses when the folder changed under the run: a hidden
// name that no longer names the program's file, a target that has become
// the input.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dataset_writer.h"
#include "staged_output.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

mode_t mode_of(const std::string& path) {
    struct stat file {};
    stat(path.c_str(), &file);
    return file.st_mode & 07777;
}

// A writer that opens by name, as netCDF does: exclusively for a new
// file, else the existing empty file with truncation.
bool write_as_named_writer(const StagedOutput& staged, const char* text) {
    const int flags = O_WRONLY | O_CREAT | (staged.writer_creates ? O_EXCL : O_TRUNC);
    const int fd = open(staged.writer_path.c_str(), flags, 0666);
    if (fd < 0) return false;
    const auto size = static_cast<ssize_t>(std::strlen(text));
    const bool written = write(fd, text, static_cast<std::size_t>(size)) == size;
    return close(fd) == 0 && written;
}

TEST(StagedOutput, LeftToTheWriter) {
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "over an existing output" : "a new output");
        const ScratchDir dir;
        const std::string output = dir.file("out.nc");
        if (existing) {
            ASSERT_TRUE(write_file(output, std::vector<uint8_t>{1, 2, 3}));
            ASSERT_EQ(chmod(output.c_str(), 0604), 0);
        }
        {
            StagedOutput staged;
            ASSERT_EQ(stage_output(output.c_str(), staged, StagedCreation::left_to_writer), 0);
            // A new output's name is left free for the writer's exclusive
            // create; an existing one's replacement waits, private, for it.
            EXPECT_EQ(staged.writer_creates, !existing);
            EXPECT_EQ(access(dir.file(staged.hidden).c_str(), F_OK) == 0, existing);
            if (existing) {
                EXPECT_EQ(mode_of(dir.file(staged.hidden)), 0600u);
            }
            ASSERT_TRUE(write_as_named_writer(staged, "new"));
            ASSERT_EQ(adopt_output(staged), 0);
            ASSERT_EQ(commit_output(staged), 0);
        }
        EXPECT_EQ(read_file(output), (std::vector<uint8_t>{'n', 'e', 'w'}));
        if (existing) {
            EXPECT_EQ(mode_of(output), 0604u);
        }
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.nc"});
    }

    // Another file that took the name is not the program's to remove.
    const ScratchDir dir;
    std::string taken;
    {
        StagedOutput staged;
        ASSERT_EQ(stage_output(dir.file("out.nc").c_str(), staged, StagedCreation::left_to_writer),
                  0);
        taken = dir.file(staged.hidden);
        ASSERT_TRUE(write_file(taken, std::vector<uint8_t>{9}));
        forget_output(staged);
    }
    EXPECT_EQ(read_file(taken), std::vector<uint8_t>{9});
}

// Between the hidden file's creation and the rename, someone who may write
// the folder swaps the hidden name for a link to a file of theirs, or puts
// the input under the output's name. The program writes only through its
// own descriptor, renames nothing that is not its file, and never renames
// over the input.
TEST(StagedOutput, CommitChecksWhatTheNamesNameNow) {
    const std::vector<uint8_t> victim = {'v', 'i', 'c', 't', 'i', 'm'};
    const std::vector<uint8_t> earlier = {'e', 'a', 'r', 'l', 'y'};
    const std::vector<uint8_t> input = {'i', 'n', 'p', 'u', 't'};
    enum class Swap { hidden_for_link, target_for_input };
    for (const Swap swap : {Swap::hidden_for_link, Swap::target_for_input}) {
        SCOPED_TRACE(swap == Swap::hidden_for_link ? "hidden name swapped" : "target swapped");
        const ScratchDir dir;
        ASSERT_TRUE(write_file(dir.file("victim"), victim));
        ASSERT_TRUE(write_file(dir.file("out"), earlier));
        ASSERT_TRUE(write_file(dir.file("in"), input));
        StagedOutput staged;
        ASSERT_EQ(stage_output(dir.file("out").c_str(), staged), 0);
        guard_input(staged, dir.file("in").c_str());
        const std::string hidden = dir.file(staged.hidden);
        if (swap == Swap::hidden_for_link) {
            fs::rename(hidden, dir.file("moved"));
            fs::create_symlink("victim", hidden);
        } else {
            fs::remove(dir.file("out"));
            fs::create_hard_link(dir.file("in"), dir.file("out"));
        }
        ASSERT_EQ(write(staged.fd, "image", 5), 5);
        const int status = commit_output(staged);

        EXPECT_EQ(read_file(dir.file("victim")), victim);
        EXPECT_EQ(read_file(dir.file("in")), input);
        if (swap == Swap::hidden_for_link) {
            EXPECT_EQ(status, EEXIST);
            EXPECT_EQ(read_file(dir.file("out")), earlier);
            EXPECT_EQ(read_file(dir.file("moved")),
                      (std::vector<uint8_t>{'i', 'm', 'a', 'g', 'e'}));
            EXPECT_TRUE(fs::is_symlink(hidden)) << "another's name was removed";
        } else {
            EXPECT_EQ(status, staged_output_is_input);
            EXPECT_EQ(read_file(dir.file("out")), input);
            EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in", "out", "victim"}));
        }
    }
}

TEST(StagedOutput, PrintableNames) {
    const struct {
        std::string name;
        std::string shown;
    } cases[] = {
        {"out.nc", "out.nc"},
        {"a b/c\\d'e", "a b/c\\d'e"},  // no control character: as written
        {"x\nmv2cdf: y.nc: done", "$'x\\nmv2cdf: y.nc: done'"},
        {std::string("t\tr\r\x01\x7f'\\", 8), "$'t\\tr\\r\\001\\177\\'\\\\'"},
    };
    for (const auto& c : cases) EXPECT_EQ(printable(c.name), c.shown) << c.name;
}

}  // namespace
