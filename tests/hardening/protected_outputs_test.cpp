// What each program may write, and how, run as a shell runs it: the
// hidden file is never more open than the output will be, an output the
// user may not write is refused as a shell redirect refuses it, a
// replaced output keeps its owner, outputs that name a descriptor are
// written in their own open mode, and links, long paths and odd names are
// handled as a plain create would handle them.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dataset_writer.h"
#include "harness.h"

namespace fs = std::filesystem;

namespace {

const std::vector<uint8_t>& small_input() {
    static const std::vector<uint8_t> bytes = [] {
        DatasetDescription ds = make_dataset(1, 3, 140);
        for (int c = 0; c < 140; ++c) set_pixel(ds, 1, c, 900 + c, c % 16);
        return encode_plain(ds);
    }();
    return bytes;
}

const std::vector<uint8_t> earlier_output = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};

struct stat status_of(const std::string& path) {
    struct stat file {};
    lstat(path.c_str(), &file);
    return file;
}

std::string text_of(const std::string& path) {
    const std::vector<uint8_t> bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// The output that a plain run writes from small_input, for comparison.
std::vector<uint8_t> reference_output(Program program) {
    const ScratchDir dir;
    EXPECT_TRUE(write_file(dir.file("in.dat"), small_input()));
    const ProgramRun run = run_shell(dir.path(), "exec \"$0\" \"$@\"", program,
                                     arguments(program, "in.dat", "ref"), dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    return read_file(dir.file("ref"));
}

// Holds every open of a file in a folder until the file's mode and owner
// at that moment are recorded (fanotify permission events), so that a
// file created wide and narrowed afterwards cannot slip between two looks.
class OpenWatch {
public:
    struct Seen {
        std::string name;
        mode_t mode;
        uid_t owner;
    };

    explicit OpenWatch(const std::string& dir) {
        fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
        if (fd_ < 0) return;
        if (fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                          dir.c_str()) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        thread_ = std::thread([this] { watch(); });
    }
    ~OpenWatch() { stop(); }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    bool available() const { return fd_ >= 0; }

    std::vector<Seen> stop() {
        if (thread_.joinable()) {
            stopping_ = true;
            thread_.join();
            close(fd_);
        }
        return seen_;
    }

private:
    void watch() {
        alignas(fanotify_event_metadata) char buffer[8192];
        while (!stopping_) {
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, 20) <= 0) continue;
            const ssize_t length = read(fd_, buffer, sizeof buffer);
            if (length <= 0) continue;
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (ssize_t left = length; FAN_EVENT_OK(event, left);
                 event = FAN_EVENT_NEXT(event, left)) {
                if (event->fd < 0) continue;
                struct stat file {};
                char path[4096];
                const std::string link = "/proc/self/fd/" + std::to_string(event->fd);
                const ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
                if (fstat(event->fd, &file) == 0 && n > 0)
                    seen_.push_back({fs::path(std::string(path, static_cast<std::size_t>(n)))
                                         .filename()
                                         .string(),
                                     file.st_mode & 07777, file.st_uid});
                const fanotify_response allow{event->fd, FAN_ALLOW};
                (void)!write(fd_, &allow, sizeof allow);
                close(event->fd);
            }
        }
    }

    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::vector<Seen> seen_;
};

uid_t nobody_uid() {
    const passwd* entry = getpwnam("nobody");
    return entry ? entry->pw_uid : 65534;
}

gid_t nobody_gid() {
    const passwd* entry = getpwnam("nobody");
    return entry ? entry->pw_gid : 65534;
}

// The hidden file is opened, from its creation on, only with at most the
// permissions the output ends with: nobody else can open a private
// output's contents while it is written. The replaced output's owner and
// group are kept.
TEST(ProtectedOutputs, HiddenFileNeverMoreOpenThanTheOutput) {
    struct Case {
        const char* label;
        const char* umask;
        int existing_mode;  // -1: no earlier output
        bool other_owner;   // the earlier output belongs to nobody
        mode_t final_mode;
    };
    const Case cases[] = {
        {"new private output", "077", -1, false, 0600},
        {"private output replaced", "022", 0600, false, 0600},
        {"another user's output replaced", "022", 0640, true, 0640},
    };
    for (const Program program : {Program::converter, Program::renderer}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(program_name(program)) + ": " + c.label);
            if (c.other_owner && geteuid() != 0) continue;
            const ScratchDir dir;
            ASSERT_TRUE(write_file(dir.file("in.dat"), small_input()));
            if (c.existing_mode >= 0) {
                ASSERT_TRUE(write_file(dir.file("out"), earlier_output));
                ASSERT_EQ(chmod(dir.file("out").c_str(), static_cast<mode_t>(c.existing_mode)), 0);
                if (c.other_owner) {
                    ASSERT_EQ(chown(dir.file("out").c_str(), nobody_uid(), nobody_gid()), 0);
                }
            }
            OpenWatch watch(dir.path());
            if (!watch.available()) GTEST_SKIP() << "fanotify is not permitted here";
            const ProgramRun run =
                run_shell(dir.path(), std::string("umask ") + c.umask + "\nexec \"$0\" \"$@\"",
                          program, arguments(program, "in.dat", "out"), dir.path());
            const std::vector<OpenWatch::Seen> seen = watch.stop();
            ASSERT_EQ(run.status, 0) << run.err;

            int hidden_opens = 0;
            for (const OpenWatch::Seen& open : seen) {
                if (!open.name.starts_with(".out.")) continue;
                ++hidden_opens;
                EXPECT_EQ(open.mode & 077 & ~c.final_mode, 0u)
                    << std::oct << "opened with mode " << open.mode;
                if (open.owner != geteuid()) {
                    EXPECT_EQ(open.owner, nobody_uid());
                }
            }
            EXPECT_GE(hidden_opens, 1) << "the hidden file was never seen";
            const struct stat out = status_of(dir.file("out"));
            EXPECT_EQ(out.st_mode & 07777, c.final_mode);
            EXPECT_EQ(out.st_uid, c.other_owner ? nobody_uid() : geteuid());
            if (c.other_owner) {
                EXPECT_EQ(out.st_gid, nobody_gid());
            }
            EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.dat", "out"}));
        }
    }
}

// Run as an ordinary user: an output that a shell redirect would refuse
// (write-protected) is refused with the system's reason and left as it
// was; a writable output in a folder the user may not write is refused
// naming the folder, never written in place, so that a failure can never
// leave it half written.
TEST(ProtectedOutputs, RefusedAsAShellRedirectRefusesThem) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as nobody";
    struct Case {
        const char* label;
        const char* output;
        bool folder_writable;
        mode_t output_mode;
        std::string converter_error;
        std::string renderer_error;
    };
    const Case cases[] = {
        {"write-protected output", "out", true, 0444, "mv2cdf: out: Permission denied\n",
         "mv2img: out: can't create output file: Permission denied\n"},
        {"writable output in a read-only folder", "ro/out", false, 0666,
         "mv2cdf: ro: Permission denied\n",
         "mv2img: ro: can't create output file: Permission denied\n"},
    };
    for (const Program program : {Program::converter, Program::renderer}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(program_name(program)) + ": " + c.label);
            const ScratchDir dir;
            ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
            ASSERT_TRUE(write_file(dir.file("in.dat"), small_input()));
            ASSERT_EQ(chmod(dir.file("in.dat").c_str(), 0644), 0);
            fs::create_directory(dir.file("ro"));
            const std::string output = dir.file(c.output);
            ASSERT_TRUE(write_file(output, earlier_output));
            ASSERT_EQ(chmod(output.c_str(), c.output_mode), 0);
            ASSERT_EQ(chmod(dir.file("ro").c_str(), 0555), 0);
            const fs::file_time_type modified = fs::last_write_time(output);

            const std::string as_nobody =
                "exec setpriv --reuid=nobody --regid=nogroup --clear-groups ";
            if (c.folder_writable) {
                // The shell, as the same user, refuses the same output.
                const ProgramRun shell =
                    run_shell(dir.path(), as_nobody + "sh -c ': > \"$1\"' sh \"$1\"", program,
                              {c.output}, dir.path());
                EXPECT_NE(shell.status, 0);
            }

            const ProgramRun run = run_shell(dir.path(), as_nobody + "\"$0\" \"$@\"", program,
                                             arguments(program, "in.dat", c.output), dir.path());
            EXPECT_EQ(run.status, program == Program::converter ? 13 : 252);
            EXPECT_EQ(run.err,
                      program == Program::converter ? c.converter_error : c.renderer_error);
            EXPECT_EQ(read_file(output), earlier_output);
            EXPECT_EQ(fs::last_write_time(output), modified);
            EXPECT_EQ(status_of(output).st_mode & 07777, c.output_mode);
            const std::vector<std::string> top =
                c.folder_writable ? std::vector<std::string>{"in.dat", "out", "ro"}
                                  : std::vector<std::string>{"in.dat", "ro"};
            EXPECT_EQ(dir.entries(), top);
            std::vector<std::string> ro;
            for (const auto& entry : fs::directory_iterator(dir.file("ro")))
                ro.push_back(entry.path().filename().string());
            EXPECT_EQ(ro, std::vector<std::string>(c.folder_writable ? 0 : 1, "out"));
            chmod(dir.file("ro").c_str(), 0755);
        }
    }
}

// An output that names an open descriptor is written to that descriptor
// as it is: into a pipe, appended where it was opened for appending, into
// a file already deleted. netCDF, which must seek, refuses the outputs it
// cannot write with a line that says so.
TEST(DescriptorOutputs, WrittenInTheirOwnOpenMode) {
    struct Case {
        const char* label;
        Program program;
        std::string script;
        int status;
        std::string error;
        std::string result;  // a file that holds the expected bytes, "" for none
        std::string prefix;  // what it holds before the output's bytes
    };
    const std::string refusal =
        "mv2cdf: /dev/stdout: netCDF cannot write a pipe, socket or append-mode output\n";
    // clang-format off
    const Case cases[] = {
        {"mv2img into a pipe", Program::renderer,
         "{ \"$0\" -o /dev/stdout in.dat; echo $? > status; } | cat > result", 0, "", "result",
         ""},
        {"mv2img appended", Program::renderer,
         "echo log > result; \"$0\" -o /dev/stdout in.dat >> result", 0, "", "result", "log\n"},
        {"mv2img to a numbered descriptor", Program::renderer,
         "\"$0\" -o /dev/fd/4 in.dat 4> result", 0, "", "result", ""},
        {"mv2img to /proc/self/fd", Program::renderer,
         "\"$0\" -o /proc/self/fd/4 in.dat 4> result", 0, "", "result", ""},
        {"mv2img to a deleted file", Program::renderer,
         "exec 4> victim; rm victim; \"$0\" -o /dev/fd/4 in.dat && cat /dev/fd/4 > result", 0, "",
         "result", ""},
        {"mv2cdf to standard output, a file", Program::converter,
         "\"$0\" in.dat /dev/stdout > result", 0, "", "result", ""},
        {"mv2cdf into a pipe", Program::converter,
         "{ \"$0\" in.dat /dev/stdout; echo $? > status; } | cat > result", 248, refusal, "",
         ""},
        {"mv2cdf appended", Program::converter,
         "echo log > result; \"$0\" in.dat /dev/stdout >> result", 248, refusal, "", ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ScratchDir dir;
        ASSERT_TRUE(write_file(dir.file("in.dat"), small_input()));
        // A pipeline's program leaves its status in the file "status".
        const std::string script =
            c.script + "\nstatus=$?\n[ -f status ] && exit $(cat status)\nexit $status";
        const ProgramRun run = run_shell(dir.path(), script, c.program, {}, dir.path());
        EXPECT_EQ(run.err, c.error);
        EXPECT_EQ(run.status, c.status);
        if (!c.result.empty()) {
            std::vector<uint8_t> expected(c.prefix.begin(), c.prefix.end());
            const std::vector<uint8_t> image = reference_output(c.program);
            expected.insert(expected.end(), image.begin(), image.end());
            EXPECT_EQ(read_file(dir.file(c.result)), expected);
        } else if (file_exists(dir.file("result"))) {
            const std::string left = text_of(dir.file("result"));
            EXPECT_TRUE(left.empty() || left == "log\n") << left;
        }
        // Nothing else: no hidden file, no "victim (deleted)".
        for (const std::string& name : dir.entries())
            EXPECT_TRUE(name == "in.dat" || name == "result" || name == "status") << name;
    }
}

// Links and paths as a plain create treats them: a link loop fails with
// ELOOP and leaves the links, and an output path near PATH_MAX that touch
// creates is written (the hidden file is made relative to the folder).
TEST(ProtectedOutputs, LinkLoopsAndLongPaths) {
    for (const Program program : {Program::converter, Program::renderer}) {
        SCOPED_TRACE(program_name(program));
        const ScratchDir dir;
        ASSERT_TRUE(write_file(dir.file("in.dat"), small_input()));
        fs::create_symlink("loop2", dir.file("loop1"));
        fs::create_symlink("loop1", dir.file("loop2"));
        const ProgramRun loop = run_shell(dir.path(), "exec \"$0\" \"$@\"", program,
                                          arguments(program, "in.dat", "loop1"), dir.path());
        EXPECT_EQ(loop.status, program == Program::converter ? ELOOP : 252);
        EXPECT_EQ(loop.err, program == Program::converter
                                ? "mv2cdf: loop1: Too many levels of symbolic links\n"
                                : "mv2img: loop1: can't create output file: Too many levels of "
                                  "symbolic links\n");
        EXPECT_TRUE(fs::is_symlink(dir.file("loop1")) && fs::is_symlink(dir.file("loop2")));
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.dat", "loop1", "loop2"}));

        // Folders of 200 characters, then a file name that brings the
        // whole path to 4090 characters.
        std::string folder = dir.path();
        while (folder.size() < 3800) {
            folder += "/" + std::string(200, 'd');
            ASSERT_TRUE(fs::create_directory(folder));
        }
        const std::string output = folder + "/" + std::string(4089 - folder.size(), 'f');
        ASSERT_EQ(output.size(), 4090u);
        const ProgramRun touch = run_program("/usr/bin/touch", {output});
        ASSERT_EQ(touch.status, 0) << touch.err;
        const ProgramRun run = run_shell(dir.path(), "exec \"$0\" \"$@\"", program,
                                         arguments(program, "in.dat", output), dir.path());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(read_file(output), reference_output(program));
        std::vector<std::string> beside;
        for (const auto& entry : fs::directory_iterator(folder))
            beside.push_back(entry.path().filename().string());
        EXPECT_EQ(beside, std::vector<std::string>{fs::path(output).filename().string()});
    }
}

// A file name holding a newline cannot forge a second message line: the
// name is printed quoted with escapes, the rest of the line as written.
TEST(ProtectedOutputs, NamesWithControlCharactersStayOnOneLine) {
    const std::string name = "absent\nmv2cdf: fine.nc: conversion finished/out";
    const std::string shown = "$'absent\\nmv2cdf: fine.nc: conversion finished/out'";
    for (const Program program : {Program::converter, Program::renderer}) {
        SCOPED_TRACE(program_name(program));
        const ScratchDir dir;
        ASSERT_TRUE(write_file(dir.file("in.dat"), small_input()));
        const ProgramRun run = run_shell(dir.path(), "exec \"$0\" \"$@\"", program,
                                         arguments(program, "in.dat", name), dir.path());
        EXPECT_EQ(run.err, program == Program::converter
                               ? "mv2cdf: " + shown + ": No such file or directory\n"
                               : "mv2img: " + shown +
                                     ": can't create output file: No such file or directory\n");
    }
}

}  // namespace
