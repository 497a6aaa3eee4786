// The hidden file left for a writer to create: its name is free, the
// writer's exclusive create takes it, the file gets the output's
// permissions and lands by rename; a name found taken is left alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dataset_writer.h"
#include "staged_output.h"
#include "test_support.h"

namespace {

mode_t mode_of(const std::string& path) {
    struct stat file {};
    stat(path.c_str(), &file);
    return file.st_mode & 07777;
}

TEST(StagedOutput, NameLeftToTheWriter) {
    const ScratchDir dir;
    const std::string output = dir.file("out.nc");
    ASSERT_TRUE(write_file(output, std::vector<uint8_t>{1, 2, 3}));
    ASSERT_EQ(chmod(output.c_str(), 0604), 0);
    {
        StagedOutput staged;
        ASSERT_EQ(stage_output(output.c_str(), staged, StagedCreation::left_to_writer), 0);
        EXPECT_NE(access(staged.path.c_str(), F_OK), 0);  // the name is free
        const int fd = open(staged.path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "new", 3), 3);
        close(fd);
        ASSERT_EQ(apply_permissions(staged), 0);
        ASSERT_EQ(commit_output(staged), 0);
    }
    EXPECT_EQ(read_file(output), (std::vector<uint8_t>{'n', 'e', 'w'}));
    EXPECT_EQ(mode_of(output), 0604u);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.nc"});

    // Another file that took the name is not the program's to remove.
    std::string taken;
    {
        StagedOutput staged;
        ASSERT_EQ(stage_output(output.c_str(), staged, StagedCreation::left_to_writer), 0);
        taken = staged.path;
        ASSERT_TRUE(write_file(taken, std::vector<uint8_t>{9}));
        forget_output(staged);
    }
    EXPECT_EQ(read_file(taken), std::vector<uint8_t>{9});
    EXPECT_EQ(read_file(output), (std::vector<uint8_t>{'n', 'e', 'w'}));
}

}  // namespace
