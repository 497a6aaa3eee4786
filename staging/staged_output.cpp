// The hidden file beside the output, its signal handlers and its rename.
#include "staged_output.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What the program does with each signal whose default action ends it.
enum class OnSignal { remove_and_end, ignore };

struct HandledSignal {
    int number;
    OnSignal action;
};

// The asynchronous terminating signals; real-time signals are added by
// range. SIGKILL cannot be caught. Faults (SIGSEGV, SIGBUS, SIGABRT ...)
// are left to end the program with their core dump.
// clang-format off
constexpr HandledSignal handled_signals[] = {
    {SIGHUP, OnSignal::remove_and_end},    {SIGINT, OnSignal::remove_and_end},
    {SIGQUIT, OnSignal::remove_and_end},   {SIGPIPE, OnSignal::remove_and_end},
    {SIGALRM, OnSignal::remove_and_end},   {SIGTERM, OnSignal::remove_and_end},
    {SIGUSR1, OnSignal::remove_and_end},   {SIGUSR2, OnSignal::remove_and_end},
    {SIGPOLL, OnSignal::remove_and_end},   {SIGPROF, OnSignal::remove_and_end},
    {SIGVTALRM, OnSignal::remove_and_end}, {SIGXCPU, OnSignal::remove_and_end},
#ifdef SIGSTKFLT
    {SIGSTKFLT, OnSignal::remove_and_end},
#endif
#ifdef SIGPWR
    {SIGPWR, OnSignal::remove_and_end},
#endif
    // A write past a file-size limit then fails with EFBIG, reported as
    // any failed write is.
    {SIGXFSZ, OnSignal::ignore},
};
// clang-format on

// The one hidden file that a signal removes: its folder's descriptor and
// its name, copied in before the file is made, so that the handler only
// reads memory that nothing changes while it is armed. Used only once
// install_signal_handlers has run, that is in a program, never in a host
// process that runs the cores on several threads.
std::atomic<bool> handlers_installed{false};
int armed_folder = -1;
char armed_name[NAME_MAX + 1];
volatile sig_atomic_t armed = 0;

extern "C" void remove_and_reraise(int signal_number) {
    if (armed) unlinkat(armed_folder, armed_name, 0);
    // Installed with SA_RESETHAND: the signal, raised again, is held until
    // the handler returns and then ends the program as it would have
    // without the handler.
    raise(signal_number);
}

template <typename Visit>
void for_each_terminating_signal(Visit visit) {
    for (const HandledSignal& s : handled_signals) visit(s.number, s.action);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) visit(s, OnSignal::remove_and_end);
}

sigset_t terminating_set() {
    sigset_t set;
    sigemptyset(&set);
    for_each_terminating_signal([&](int s, OnSignal) { sigaddset(&set, s); });
    return set;
}

// Holds the terminating signals back for as long as it lives, so that the
// file and the armed state change together.
class SignalBlock {
public:
    SignalBlock() : active_(handlers_installed.load()) {
        if (!active_) return;
        const sigset_t set = terminating_set();
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~SignalBlock() {
        if (active_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

private:
    bool active_;
    sigset_t old_;
};

void arm(int folder, const std::string& name) {
    if (!handlers_installed.load()) return;
    armed_folder = folder;
    std::memcpy(armed_name, name.c_str(), name.size() + 1);
    armed = 1;
}

void disarm() { armed = 0; }

// The descriptor that path names as an open descriptor of this process,
// or -1.
int named_descriptor(const std::string& path) {
    if (path == "/dev/stdin") return 0;
    if (path == "/dev/stdout") return 1;
    if (path == "/dev/stderr") return 2;
    for (const char* folder : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"}) {
        if (!path.starts_with(folder)) continue;
        const std::string digits = path.substr(std::strlen(folder));
        if (digits.empty() || digits.size() > 9 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return -1;
        return std::stoi(digits);
    }
    return -1;
}

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where output leads once every symbolic link on its last component is
// followed, whether or not the final file exists yet: a path, or an open
// descriptor (descriptor >= 0). 0, or the errno (ELOOP past 40 links, as
// the system counts).
int resolve(const char* output, std::string& target, int& descriptor) {
    std::string path = output;
    descriptor = -1;
    for (int links = 0;; ++links) {
        if ((descriptor = named_descriptor(path)) >= 0) return 0;
        struct stat link;
        if (lstat(path.c_str(), &link) != 0) {
            if (errno != ENOENT) return errno;
            break;  // a new file, or a link to where it will be
        }
        if (!S_ISLNK(link.st_mode)) break;
        if (links == 40) return ELOOP;
        char next[PATH_MAX];
        const ssize_t length = readlink(path.c_str(), next, sizeof next - 1);
        if (length < 0) return errno;
        const std::string hop(next, static_cast<std::size_t>(length));
        path = hop.starts_with('/') ? hop : directory_of(path) + "/" + hop;
    }
    target = path;
    return 0;
}

// A fresh hidden name for base: ".base.XXXXXX", a very long base cut so
// that the name stays within a file name's limit.
std::string hidden_name(const std::string& base) {
    static constexpr char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::atomic<uint64_t> counter{0};
    uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != sizeof bits)
        bits = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (static_cast<uint64_t>(getpid()) << 32);
    bits += counter.fetch_add(0x9E3779B97F4A7C15u);
    std::string name = "." + base.substr(0, 200) + ".";
    for (int i = 0; i < 6; ++i) {
        name += letters[bits % (sizeof letters - 1)];
        bits /= sizeof letters - 1;
    }
    return name;
}

// The name under which a writer that opens by name reaches a file in the
// folder, or the file itself, through this process's descriptors; the
// folder's path when /proc is not there.
std::string through_descriptor(int fd, const std::string& name, const std::string& fallback) {
    const std::string own = "/proc/self/fd/" + std::to_string(fd);
    if (access(own.c_str(), F_OK) != 0) return fallback;
    return name.empty() ? own : own + "/" + name;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True while the hidden name still names the file held open.
bool hidden_is_ours(const StagedOutput& staged) {
    struct stat named, held;
    return staged.fd >= 0 && fstat(staged.fd, &held) == 0 &&
           fstatat(staged.folder, staged.hidden.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(named, held);
}

void close_all(StagedOutput& staged) {
    if (staged.fd >= 0) close(staged.fd);
    if (staged.folder >= 0) close(staged.folder);
    staged.fd = -1;
    staged.folder = -1;
    staged.hidden.clear();
}

// Gives the new file the replaced output's owner and group where the
// process may (root may give any owner; a user a group of its own), then
// its mode. Failing to keep the owner is not an error: the file is then
// the user's, as a copy would be.
int take_over_identity(const StagedOutput& staged, mode_t mode) {
    if (!staged.replacing) return 0;
    struct stat now;
    if (fstat(staged.fd, &now) != 0) return errno;
    if (now.st_uid != staged.owner || now.st_gid != staged.group) {
        if (fchown(staged.fd, staged.owner, staged.group) != 0)
            (void)fchown(staged.fd, static_cast<uid_t>(-1), staged.group);
    }
    return fchmod(staged.fd, mode) == 0 ? 0 : errno;
}

// The output written as it is: an open descriptor of the caller's, or an
// existing file that is not a regular file.
int stage_direct(StagedOutput& staged, int descriptor, mode_t type, StagedCreation creation) {
    staged.direct = true;
    if (descriptor >= 0) {
        staged.fd = fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
        if (staged.fd < 0) return errno;
        const int flags = fcntl(staged.fd, F_GETFL);
        staged.seekable = lseek(staged.fd, 0, SEEK_CUR) >= 0 && !(flags & O_APPEND);
        staged.writer_path = through_descriptor(descriptor, "", "");
        return creation == StagedCreation::left_to_writer && staged.writer_path.empty() ? ENOENT
                                                                                        : 0;
    }
    staged.seekable = !S_ISFIFO(type) && !S_ISSOCK(type);
    if (creation == StagedCreation::left_to_writer) {
        staged.writer_path =
            through_descriptor(staged.folder, staged.name, staged.folder_path + "/" + staged.name);
        return 0;
    }
    // Opened as fopen's "w" would (a FIFO waits for its reader); a
    // directory fails here.
    staged.fd = openat(staged.folder, staged.name.c_str(),
                       O_WRONLY | O_TRUNC | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    return staged.fd < 0 ? errno : 0;
}

}  // namespace

void install_signal_handlers() {
    const sigset_t all = terminating_set();
    for_each_terminating_signal([&](int s, OnSignal on) {
        struct sigaction previous {};
        if (sigaction(s, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) return;
        struct sigaction action {};
        action.sa_mask = all;
        if (on == OnSignal::ignore) {
            action.sa_handler = SIG_IGN;
        } else {
            action.sa_handler = remove_and_reraise;
            action.sa_flags = SA_RESETHAND;
        }
        sigaction(s, &action, nullptr);
    });
    handlers_installed.store(true);
}

bool is_same_file(const char* input, const char* output) {
    struct stat in, out;
    return stat(input, &in) == 0 && stat(output, &out) == 0 && same_file(in, out);
}

bool is_same_file_as_descriptor(const char* input, int fd) {
    struct stat in, out;
    return stat(input, &in) == 0 && fstat(fd, &out) == 0 && S_ISREG(out.st_mode) &&
           same_file(in, out);
}

StagedOutput::~StagedOutput() { discard_output(*this); }

int stage_output(const char* output, StagedOutput& staged, StagedCreation creation) {
    close_all(staged);
    staged.direct = false;
    staged.seekable = true;
    staged.writer_path.clear();
    staged.writer_creates = false;
    staged.blame_folder = false;
    staged.replacing = false;

    std::string target;
    int descriptor = -1;
    int error = resolve(output, target, descriptor);
    if (error != 0) return error;
    if (descriptor >= 0) return stage_direct(staged, descriptor, 0, creation);

    staged.name = base_of(target);
    staged.folder_path = directory_of(target);
    if (staged.name.empty() || staged.name == "." || staged.name == "..") return EISDIR;
    staged.folder = open(staged.folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (staged.folder < 0) return errno;

    struct stat existing;
    if (fstatat(staged.folder, staged.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        // Devices, FIFOs and the like are written as they are.
        if (!S_ISREG(existing.st_mode)) return stage_direct(staged, -1, existing.st_mode, creation);
        // As a shell redirect would: a file the user may not write is
        // refused, even though the rename would be allowed.
        if (faccessat(staged.folder, staged.name.c_str(), W_OK, AT_EACCESS) != 0) return errno;
        staged.replacing = true;
        staged.final_mode = existing.st_mode & 0777;
        staged.owner = existing.st_uid;
        staged.group = existing.st_gid;
    } else if (errno != ENOENT) {
        return errno;
    }

    const SignalBlock block;
    if (creation == StagedCreation::left_to_writer && !staged.replacing) {
        // The writer creates the file exclusively, with the mode a plain
        // create gives it, which is already its final mode. The name is
        // free now; a writer that finds it taken meanwhile fails.
        for (int attempt = 0; attempt < 100 && staged.hidden.empty(); ++attempt) {
            const std::string name = hidden_name(staged.name);
            struct stat taken;
            if (fstatat(staged.folder, name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) != 0 &&
                errno == ENOENT)
                staged.hidden = name;
        }
        if (staged.hidden.empty()) return EEXIST;
        staged.writer_path = through_descriptor(staged.folder, staged.hidden,
                                                staged.folder_path + "/" + staged.hidden);
        staged.writer_creates = true;
        arm(staged.folder, staged.hidden);
        return 0;
    }

    // A new output gets the mode a plain create gives (0666 less the
    // umask); a replacing one starts private to its owner and gets the old
    // output's owner, group and mode through its descriptor.
    const mode_t create_mode = staged.replacing ? 0600 : 0666;
    for (int attempt = 0; attempt < 100 && staged.fd < 0; ++attempt) {
        const std::string name = hidden_name(staged.name);
        staged.fd = openat(staged.folder, name.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
        if (staged.fd >= 0) {
            staged.hidden = name;
            arm(staged.folder, staged.hidden);
        } else if (errno != EEXIST) {
            staged.blame_folder = true;
            return errno;
        }
    }
    if (staged.fd < 0) return EEXIST;
    if (creation == StagedCreation::left_to_writer) {
        staged.writer_path =
            through_descriptor(staged.fd, "", staged.folder_path + "/" + staged.hidden);
        // The mode waits for adopt_output: the writer must still open it.
        error = take_over_identity(staged, 0600);
    } else {
        error = take_over_identity(staged, staged.final_mode);
    }
    if (error != 0) discard_output(staged);
    return error;
}

void guard_input(StagedOutput& staged, const char* input) {
    struct stat in;
    staged.guarded = stat(input, &in) == 0;
    staged.input_device = in.st_dev;
    staged.input_inode = in.st_ino;
}

int adopt_output(StagedOutput& staged) {
    if (staged.direct || staged.hidden.empty()) return 0;
    if (staged.fd < 0) {
        // Made by the writer: it must be a new regular file of this
        // process, not a link or a file that someone put there.
        staged.fd = openat(staged.folder, staged.hidden.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        if (staged.fd < 0) return errno;
        struct stat made;
        if (fstat(staged.fd, &made) != 0) return errno;
        if (!S_ISREG(made.st_mode) || made.st_uid != geteuid() || made.st_nlink != 1) return EEXIST;
        return 0;
    }
    return take_over_identity(staged, staged.final_mode);
}

int commit_output(StagedOutput& staged) {
    if (staged.direct) {
        const int error = staged.fd >= 0 && close(staged.fd) != 0 ? errno : 0;
        staged.fd = -1;
        close_all(staged);
        return error;
    }
    if (staged.hidden.empty()) return 0;
    const SignalBlock block;
    // Someone who may write the folder could have put another file under
    // the hidden name: that file is not renamed, nor removed.
    if (!hidden_is_ours(staged)) {
        disarm();
        close_all(staged);
        return EEXIST;
    }
    struct stat target;
    int error = 0;
    if (staged.guarded &&
        fstatat(staged.folder, staged.name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 &&
        target.st_dev == staged.input_device && target.st_ino == staged.input_inode)
        error = staged_output_is_input;
    else if (renameat(staged.folder, staged.hidden.c_str(), staged.folder, staged.name.c_str()) !=
             0)
        error = errno;
    if (error != 0) unlinkat(staged.folder, staged.hidden.c_str(), 0);
    disarm();
    close_all(staged);
    return error;
}

void forget_output(StagedOutput& staged) {
    const SignalBlock block;
    disarm();
    close_all(staged);
}

void discard_output(StagedOutput& staged) {
    if (staged.folder < 0 && staged.fd < 0) return;
    const SignalBlock block;
    // A file the writer had not made yet, or one this process made.
    if (!staged.direct && !staged.hidden.empty() && (staged.fd < 0 || hidden_is_ours(staged)))
        unlinkat(staged.folder, staged.hidden.c_str(), 0);
    disarm();
    close_all(staged);
}

std::string printable(const std::string& text) {
    bool plain = true;
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) plain = false;
    if (plain) return text;
    std::string quoted = "$'";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\n': quoted += "\\n"; break;
        case '\t': quoted += "\\t"; break;
        case '\r': quoted += "\\r"; break;
        case '\\': quoted += "\\\\"; break;
        case '\'': quoted += "\\'"; break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                char octal[5];
                std::snprintf(octal, sizeof octal, "\\%03o", byte);
                quoted += octal;
            } else {
                quoted += c;
            }
        }
    }
    return quoted + "'";
}
