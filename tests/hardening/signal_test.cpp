// A run killed in the middle of its work leaves no temporary file: a
// compressed dataset is read in place, so neither program ever opens a
// file in TMPDIR while it runs, and after kill -9 TMPDIR is empty and the
// input is unchanged.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iterator>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dataset_writer.h"
#include "harness.h"

namespace fs = std::filesystem;

namespace {

// Starts program with args and TMPDIR, its output streams to /dev/null.
pid_t start(const std::string& program, const std::vector<std::string>& args,
            const std::string& tmpdir) {
    std::vector<char*> argv = exec_arguments(program, args);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        setenv("TMPDIR", tmpdir.c_str(), 1);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// What the process's open descriptor points at inside dir, or "" when
// none does (yet).
std::string descriptor_into(pid_t pid, const std::string& dir) {
    std::error_code gone;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", gone)) {
        char target[4096];
        const ssize_t length = readlink(entry.path().c_str(), target, sizeof target - 1);
        if (length <= 0) continue;
        const std::string path(target, static_cast<std::size_t>(length));
        if (path.starts_with(dir + "/")) return path;
    }
    return "";
}

bool still_running(pid_t pid) {
    int status;
    return waitpid(pid, &status, WNOHANG) == 0;
}

// An infrared image large enough that expanding and using it takes a
// while, with values that make difference and absolute records.
std::vector<uint8_t> large_compressed_dataset() {
    constexpr int size = 1200;
    DatasetDescription ds = make_dataset(1, size, size);
    for (int r = 0; r < size; ++r)
        for (int c = 0; c < size; ++c) set_pixel(ds, r, c, (r * 7 + c * 13) % 1500 + 1, c % 16);
    return encode_compressed(ds);
}

TEST(Signal, KilledRunLeavesNoTemporaryFile) {
    const std::vector<uint8_t> input = large_compressed_dataset();
    for (const Program program : {Program::converter, Program::renderer}) {
        SCOPED_TRACE(program_name(program));
        const Sandbox sandbox;
        sandbox.prepare(input);
        std::vector<std::string> args;
        if (program == Program::converter)
            args = {sandbox.input(), sandbox.output(program)};
        else
            args = {"-o", sandbox.output(program), sandbox.input()};
        const pid_t pid = start(
            built_program(program == Program::converter ? "converter/mv2cdf" : "renderer/mv2img"),
            args, sandbox.temporary_dir());
        ASSERT_GT(pid, 0);

        // Watched for a while as it works, then killed.
        std::string temporary;
        for (int look = 0; look < 100 && temporary.empty() && still_running(pid); ++look) {
            temporary = descriptor_into(pid, sandbox.temporary_dir());
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        EXPECT_EQ(temporary, "") << "a file opened in TMPDIR";
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);

        EXPECT_TRUE(fs::is_empty(sandbox.temporary_dir())) << "a temporary file stays behind";
        EXPECT_EQ(read_file(sandbox.input()), input);
    }
}

extern "C" void host_handler(int) {}

// Run inside another program, a conversion or a rendering leaves that
// program's signal handlers in place for the whole run: only the
// programs' own main installs handlers.
TEST(Signal, HostHandlersAreLeftAlone) {
    const int signals[] = {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGXFSZ};
    struct sigaction previous[std::size(signals)];
    struct sigaction host {};
    host.sa_handler = host_handler;
    sigemptyset(&host.sa_mask);
    for (std::size_t i = 0; i < std::size(signals); ++i) sigaction(signals[i], &host, &previous[i]);
    struct Restore {
        const int* signals;
        struct sigaction* previous;
        ~Restore() {
            for (std::size_t i = 0; i < 5; ++i) sigaction(signals[i], &previous[i], nullptr);
        }
    } restore{signals, previous};

    const std::vector<uint8_t> input = large_compressed_dataset();
    for (const Program program : {Program::converter, Program::renderer}) {
        SCOPED_TRACE(program_name(program));
        const Sandbox sandbox;
        sandbox.prepare(input);
        std::atomic<bool> done{false};
        Outcome outcome;
        std::thread run([&] {
            outcome = run_in_process(program, sandbox, {});
            done = true;
        });
        int looks = 0;
        int taken = 0;
        while (!done) {
            for (const int s : signals) {
                struct sigaction now {};
                sigaction(s, nullptr, &now);
                if (now.sa_handler != host_handler) ++taken;
            }
            ++looks;
        }
        run.join();
        EXPECT_EQ(outcome.status, 0) << outcome.error;
        EXPECT_GT(looks, 0);
        EXPECT_EQ(taken, 0) << "a host's handler was replaced during the run";
    }
}

}  // namespace
