// Slips and failures that must not lose data, for both programs run as a
// shell runs them: an output that is the input under another name, a run
// that fails at any stage or is stopped by a signal (no file under the
// output's name, an earlier output exactly as it was, nothing left
// beside it), and outputs reached through links, devices and the umask.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dataset_writer.h"
#include "harness.h"

namespace fs = std::filesystem;

namespace {

DatasetDescription infrared(int rows, int columns) {
    DatasetDescription ds = make_dataset(1, rows, columns);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) set_pixel(ds, r, c, (r * 7 + c * 13) % 1500 + 1, c % 16);
    return ds;
}

const std::vector<uint8_t> earlier_output = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};

TEST(SafeRuns, OutputThatIsTheInputIsRefused) {
    const std::vector<uint8_t> input = encode_plain(infrared(3, 140));
    // Names of in.dat, seen from the directory that holds it.
    const char* const names[] = {"in.dat",   "./in.dat",         "sub/../in.dat", "hard.dat",
                                 "link.dat", "link_to_link.dat", "sub/up.dat"};
    for (const Program program : {Program::converter, Program::renderer}) {
        for (const char* name : names) {
            SCOPED_TRACE(std::string(program_name(program)) + " onto " + name);
            const ScratchDir dir;
            ASSERT_TRUE(write_file(dir.file("in.dat"), input));
            fs::create_directory(dir.file("sub"));
            fs::create_hard_link(dir.file("in.dat"), dir.file("hard.dat"));
            fs::create_symlink("in.dat", dir.file("link.dat"));
            fs::create_symlink("link.dat", dir.file("link_to_link.dat"));
            fs::create_symlink("../in.dat", dir.file("sub/up.dat"));
            const std::vector<std::string> before = dir.entries();

            const ProgramRun run = run_shell(dir.path(), "exec \"$0\" \"$@\"", program,
                                             arguments(program, "in.dat", name), dir.path());
            EXPECT_EQ(run.err,
                      std::string(program_name(program)) + ": " + name + ": output is the input\n");
            EXPECT_EQ(run.status, 246);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(read_file(dir.file("in.dat")), input);
            EXPECT_EQ(dir.entries(), before);
            EXPECT_TRUE(fs::is_empty(dir.file("sub")) || fs::exists(dir.file("sub/up.dat")));
        }
    }
    // mv2img's image on standard output, appended to the input.
    const ScratchDir dir;
    ASSERT_TRUE(write_file(dir.file("in.dat"), input));
    const ProgramRun run = run_shell(dir.path(), "exec \"$0\" \"$@\" >> in.dat", Program::renderer,
                                     {"in.dat"}, dir.path());
    EXPECT_EQ(run.err, "mv2img: standard output: output is the input\n");
    EXPECT_EQ(run.status, 246);
    EXPECT_EQ(read_file(dir.file("in.dat")), input);
}

// Failures at each stage of the run. A file-size limit stands for a full
// disk: the programs ignore SIGXFSZ, so the write that crosses it fails
// with EFBIG and the run ends through its error path, status 27 "File too
// large" for mv2cdf, with no hidden file left.
TEST(SafeRuns, FailureAtAnyStageLeavesNoOutput) {
    constexpr int wide = 700;  // 700 x 700 floats: past netCDF's 1 MiB buffer twice
    const std::vector<uint8_t> small = encode_plain(infrared(3, 140));
    const std::vector<uint8_t> large = encode_plain(infrared(wide, wide));
    const std::string limited = "exec prlimit --fsize=$MV_LIMIT -- \"$0\" \"$@\"";
    const std::string plain = "exec \"$0\" \"$@\"";
    const long data_bytes = long{wide} * wide * 4;
    struct Case {
        const char* label;
        Program program;
        const std::vector<uint8_t>* input;
        std::string script;
        long limit;           // bytes for MV_LIMIT
        int status;           // as the shell sees it
        std::string message;  // the end of the one error line
    };
    // clang-format off
    const Case cases[] = {
        {"converter: full disk in the data", Program::converter, &large, limited,
         data_bytes / 2, 27, "File too large\n"},
        {"converter: full disk in the graphics", Program::converter, &large, limited,
         data_bytes + wide * wide / 2, 27, "File too large\n"},
        {"converter: full disk at close", Program::converter, &small, limited, 2000, 27,
         "File too large\n"},
        {"renderer: full disk", Program::renderer, &small, limited, 100, 252,
         "can't write output file\n"},
    };
    // clang-format on
    for (const Case& c : cases) {
        for (const bool earlier : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (earlier ? ", over an earlier output" : ""));
            const ScratchDir dir;
            ASSERT_TRUE(write_file(dir.file("in.dat"), *c.input));
            if (earlier) {
                ASSERT_TRUE(write_file(dir.file("out"), earlier_output));
            }
            const std::string tmpdir = dir.path();
            const std::string script = "MV_LIMIT=" + std::to_string(c.limit) + "\n" + c.script;
            const ProgramRun run = run_shell(dir.path(), script, c.program,
                                             arguments(c.program, "in.dat", "out"), tmpdir);
            EXPECT_EQ(run.status, c.status) << run.err;
            EXPECT_TRUE(run.err.starts_with(std::string(program_name(c.program)) + ": ") &&
                        run.err.ends_with(c.message) && run.err.find('\n') == run.err.size() - 1)
                << run.err;
            EXPECT_EQ(read_file(dir.file("in.dat")), *c.input);
            if (earlier) {
                EXPECT_EQ(read_file(dir.file("out")), earlier_output);
                EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.dat", "out"}));
            } else {
                EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.dat"});
            }
        }
    }
}

// A compressed input is read in place: no TMPDIR is needed, so one that
// is missing, not a folder or not writable (even by root: /proc) changes
// nothing, and nothing is written there.
TEST(SafeRuns, CompressedInputNeedsNoTemporaryFolder) {
    const std::vector<uint8_t> compressed = encode_compressed(infrared(20, 140));
    for (const Program program : {Program::converter, Program::renderer}) {
        const ScratchDir reference;
        ASSERT_TRUE(write_file(reference.file("in.dat"), compressed));
        const ProgramRun usual = run_shell(reference.path(), "exec \"$0\" \"$@\"", program,
                                           arguments(program, "in.dat", "out"), reference.path());
        ASSERT_EQ(usual.status, 0) << usual.err;
        for (const std::string unusable : {"absent", "in.dat", "/proc"}) {
            SCOPED_TRACE(std::string(program_name(program)) + ", TMPDIR " + unusable);
            const ScratchDir dir;
            ASSERT_TRUE(write_file(dir.file("in.dat"), compressed));
            const std::string tmpdir = unusable.starts_with("/") ? unusable : dir.file(unusable);
            const ProgramRun run = run_shell(dir.path(), "exec \"$0\" \"$@\"", program,
                                             arguments(program, "in.dat", "out"), tmpdir);
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(read_file(dir.file("out")), read_file(reference.file("out")));
            EXPECT_EQ(read_file(dir.file("in.dat")), compressed);
            EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.dat", "out"}));
        }
    }
}

pid_t start(Program program, const std::string& input, const std::string& output,
            const std::vector<int>& ignored = {}) {
    const std::string path = program_path(program);
    const std::vector<std::string> args = arguments(program, input, output);
    std::vector<char*> argv = exec_arguments(path, args);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        // As nohup and a script's background jobs start a program.
        for (const int s : ignored) signal(s, SIG_IGN);
        // SIGQUIT dumps core by default; no core file in the test's folder.
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// The hidden file that a run writes, once it exists in dir.
std::string hidden_file(const std::string& dir) {
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().starts_with(".out.")) return entry.path().string();
    return "";
}

// Starts program and waits until its hidden file exists in dir; "" when
// the run ended first.
std::string start_and_find_hidden(Program program, const ScratchDir& dir, pid_t& pid,
                                  const std::vector<int>& ignored = {}) {
    pid = start(program, dir.file("in.dat"), dir.file("out"), ignored);
    std::string hidden;
    int status = 0;
    while (pid > 0 && hidden.empty() && waitpid(pid, &status, WNOHANG) == 0) {
        hidden = hidden_file(dir.path());
        if (hidden.empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return hidden;
}

// A run stopped by a signal while it writes: every signal whose default
// action ends the program removes the hidden file and ends the program by
// the same signal; KILL cannot be caught and may leave the hidden file,
// but never anything under the output's name.
TEST(SafeRuns, SignalsLeaveNoOutput) {
    const std::vector<uint8_t> input = encode_compressed(infrared(1200, 1200));
    const int signals[] = {SIGHUP,  SIGINT,   SIGQUIT,  SIGPIPE, SIGALRM,   SIGTERM,
                           SIGUSR1, SIGUSR2,  SIGPOLL,  SIGPROF, SIGVTALRM, SIGXCPU,
                           SIGPWR,  SIGRTMIN, SIGRTMAX, SIGKILL};
    for (const Program program : {Program::converter, Program::renderer}) {
        for (const int signal_number : signals) {
            for (const bool earlier : {false, true}) {
                SCOPED_TRACE(std::string(program_name(program)) + " " + strsignal(signal_number) +
                             (earlier ? ", earlier output" : ""));
                const ScratchDir dir;
                ASSERT_TRUE(write_file(dir.file("in.dat"), input));
                if (earlier) {
                    ASSERT_TRUE(write_file(dir.file("out"), earlier_output));
                }
                pid_t pid = -1;
                const std::string hidden = start_and_find_hidden(program, dir, pid);
                ASSERT_NE(hidden, "") << "the run ended before its hidden file was seen";
                kill(pid, signal_number);
                int status = 0;
                waitpid(pid, &status, 0);
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number);

                EXPECT_EQ(read_file(dir.file("in.dat")), input);
                if (earlier) {
                    EXPECT_EQ(read_file(dir.file("out")), earlier_output);
                } else {
                    EXPECT_FALSE(fs::exists(dir.file("out")));
                }
                if (signal_number != SIGKILL) {
                    EXPECT_FALSE(fs::exists(hidden)) << "the hidden file stays behind";
                }
            }
        }
    }
}

// Started as nohup starts it (SIGHUP ignored) or as a script's background
// job (SIGINT and SIGQUIT ignored), a run lives through those signals and
// finishes its output, as any program that leaves them alone would.
TEST(SafeRuns, SignalsIgnoredAtStartStayIgnored) {
    const std::vector<uint8_t> input = encode_compressed(infrared(1200, 1200));
    const std::vector<int> ignored = {SIGHUP, SIGINT, SIGQUIT};
    for (const Program program : {Program::converter, Program::renderer}) {
        SCOPED_TRACE(program_name(program));
        const ScratchDir dir;
        ASSERT_TRUE(write_file(dir.file("in.dat"), input));
        pid_t pid = -1;
        const std::string hidden = start_and_find_hidden(program, dir, pid, ignored);
        ASSERT_NE(hidden, "") << "the run ended before its hidden file was seen";
        for (const int s : ignored) kill(pid, s);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(fs::exists(dir.file("out")));
        EXPECT_FALSE(fs::exists(hidden));
    }
}

// A failing run whose standard error is a pipe with no reader dies of
// SIGPIPE while it prints its error line; by then the hidden file is
// already gone.
TEST(SafeRuns, ErrorLineIntoAClosedPipe) {
    std::vector<uint8_t> input = encode_plain(infrared(300, 140));
    input.resize(input.size() - 1000);  // the data ends early: a read error
    for (const Program program : {Program::converter, Program::renderer}) {
        for (const bool earlier : {false, true}) {
            SCOPED_TRACE(std::string(program_name(program)) + (earlier ? ", earlier output" : ""));
            const ScratchDir dir;
            ASSERT_TRUE(write_file(dir.file("in.dat"), input));
            if (earlier) {
                ASSERT_TRUE(write_file(dir.file("out"), earlier_output));
            }
            int ends[2];
            ASSERT_EQ(pipe(ends), 0);
            close(ends[0]);  // no reader at all
            const std::string path = program_path(program);
            const std::vector<std::string> args =
                arguments(program, dir.file("in.dat"), dir.file("out"));
            std::vector<char*> argv = exec_arguments(path, args);
            std::fflush(nullptr);
            const pid_t pid = fork();
            if (pid == 0) {
                dup2(ends[1], 2);
                signal(SIGPIPE, SIG_DFL);
                execv(path.c_str(), argv.data());
                _exit(127);
            }
            close(ends[1]);
            int status = 0;
            waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
            const std::vector<std::string> left = earlier
                                                      ? std::vector<std::string>{"in.dat", "out"}
                                                      : std::vector<std::string>{"in.dat"};
            EXPECT_EQ(dir.entries(), left) << "the hidden file stays behind";
            if (earlier) {
                EXPECT_EQ(read_file(dir.file("out")), earlier_output);
            }
        }
    }
}

// Where the new file lands and with which permissions: through a link to
// its target (the link stays), with the umask for a new file and the old
// permissions for a replaced one; a device is written as it is.
TEST(SafeRuns, OutputsThroughLinksDevicesAndTheUmask) {
    const std::vector<uint8_t> input = encode_plain(infrared(3, 140));
    for (const Program program : {Program::converter, Program::renderer}) {
        SCOPED_TRACE(program_name(program));
        const ScratchDir dir;
        ASSERT_TRUE(write_file(dir.file("in.dat"), input));
        fs::create_directory(dir.file("sub"));
        fs::create_symlink("sub/target", dir.file("link"));  // target not there yet
        ASSERT_TRUE(write_file(dir.file("sub/kept"), earlier_output));
        ASSERT_EQ(chmod(dir.file("sub/kept").c_str(), 0604), 0);
        fs::create_symlink("sub/kept", dir.file("link_to_kept"));
        const std::string script =
            "umask 027\n\"$0\" -o \"$1\" in.dat && \"$0\" -o \"$2\" in.dat "
            "&& \"$0\" -o \"$3\" in.dat && \"$0\" -o /dev/null in.dat";
        const std::string converter_script =
            "umask 027\n\"$0\" in.dat \"$1\" && \"$0\" in.dat \"$2\" && \"$0\" in.dat \"$3\"";
        const ProgramRun run =
            run_shell(dir.path(), program == Program::converter ? converter_script : script,
                      program, {"link", "link_to_kept", "new"}, dir.path());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");

        EXPECT_TRUE(fs::is_symlink(dir.file("link")));
        EXPECT_TRUE(fs::is_symlink(dir.file("link_to_kept")));
        const std::vector<uint8_t> made = read_file(dir.file("new"));
        ASSERT_GT(made.size(), 4u);
        EXPECT_EQ(read_file(dir.file("sub/target")), made);
        EXPECT_EQ(read_file(dir.file("sub/kept")), made);
        const auto mode = [&](const char* name) {
            struct stat file {};
            stat(dir.file(name).c_str(), &file);
            return file.st_mode & 07777;
        };
        EXPECT_EQ(mode("new"), 0640u);
        EXPECT_EQ(mode("sub/target"), 0640u);
        EXPECT_EQ(mode("sub/kept"), 0604u);
        EXPECT_EQ(dir.entries(),
                  (std::vector<std::string>{"in.dat", "link", "link_to_kept", "new", "sub"}));
        std::vector<std::string> sub;
        for (const auto& entry : fs::directory_iterator(dir.file("sub")))
            sub.push_back(entry.path().filename().string());
        std::sort(sub.begin(), sub.end());
        EXPECT_EQ(sub, (std::vector<std::string>{"kept", "target"}));
    }
}

}  // namespace
