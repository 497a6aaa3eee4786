// mvinfo names the system's reason when a dataset cannot be opened: out of
// descriptors, the user sees EMFILE and not only "cannot access dataset".
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "dataset_writer.h"
#include "inspector.h"
#include "marivue.h"
#include "test_support.h"

namespace {

// Lowers the soft limit on descriptors for as long as it lives.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t limit) {
        getrlimit(RLIMIT_NOFILE, &old_);
        rlimit lowered = old_;
        lowered.rlim_cur = limit;
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &old_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    rlimit old_{};
};

TEST(SystemReason, OutOfDescriptorsIsNamed) {
    const ScratchDir dir;
    const std::string input = dir.file("in.mvd");
    ASSERT_TRUE(write_file(input, encode_plain(make_dataset(1, 2, 70))));
    const std::string captured = dir.file("err");
    std::fflush(stderr);
    const int saved = dup(2);
    const int err = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(saved, 0);
    ASSERT_GE(err, 0);
    dup2(err, 2);
    close(err);
    int status = 0;
    {
        // Every descriptor below the limit is taken: the dataset's open
        // fails with EMFILE.
        int highest = dup(0);
        close(highest);
        const DescriptorLimit limit(static_cast<rlim_t>(highest));
        InspectorSettings settings;
        settings.input = input;
        status = inspect_dataset(settings);
    }
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    const std::vector<uint8_t> bytes = read_file(captured);
    EXPECT_EQ(status, MV_EMAXOPEN);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              "mvinfo: " + input + ": maximum open file limit reached: Too many open files\n");
}

}  // namespace
