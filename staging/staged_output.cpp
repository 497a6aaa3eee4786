// The hidden file beside the output, its signal handlers and its rename.
#include "staged_output.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGHUP};

// The one hidden file that a signal removes. The path is copied here
// before the file is made, so that the handler only reads memory that
// nothing changes while it is armed.
char armed_path[PATH_MAX + 1];
volatile sig_atomic_t armed = 0;
struct sigaction previous_actions[std::size(handled_signals)];

extern "C" void remove_and_reraise(int signal_number) {
    if (armed) unlink(armed_path);
    // The handler was installed with SA_RESETHAND: the signal, raised
    // again, ends the program as it would have without the handler.
    raise(signal_number);
}

// Holds the handled signals back for as long as it lives, so that the
// file and the armed state change together.
class SignalBlock {
public:
    SignalBlock() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : handled_signals) sigaddset(&set, s);
        sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~SignalBlock() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

private:
    sigset_t old_;
};

void arm(const std::string& path) {
    std::memcpy(armed_path, path.c_str(), path.size() + 1);
    armed = 1;
    struct sigaction action {};
    action.sa_handler = remove_and_reraise;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(handled_signals); ++i)
        sigaction(handled_signals[i], &action, &previous_actions[i]);
}

void disarm() {
    if (!armed) return;
    armed = 0;
    for (std::size_t i = 0; i < std::size(handled_signals); ++i)
        sigaction(handled_signals[i], &previous_actions[i], nullptr);
}

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The path that output names once every symbolic link on its last
// component is followed, whether or not the final file exists yet, so
// that the new file lands where a plain create would have put it.
std::string link_target(const char* output) {
    std::string path = output;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat link;
        if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
        char target[PATH_MAX];
        const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
        if (length <= 0) return path;
        const std::string next(target, static_cast<std::size_t>(length));
        path = next.starts_with('/') ? next : directory_of(path) + "/" + next;
    }
    return path;
}

}  // namespace

bool is_same_file(const char* input, const char* output) {
    struct stat in, out;
    return stat(input, &in) == 0 && stat(output, &out) == 0 && in.st_dev == out.st_dev &&
           in.st_ino == out.st_ino;
}

bool is_same_file_as_descriptor(const char* input, int fd) {
    struct stat in, out;
    return stat(input, &in) == 0 && fstat(fd, &out) == 0 && S_ISREG(out.st_mode) &&
           in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

StagedOutput::~StagedOutput() { discard_output(*this); }

int stage_output(const char* output, StagedOutput& staged, StagedCreation creation) {
    staged.target = link_target(output);
    staged.temporary.clear();
    staged.path = output;

    mode_t permissions;
    struct stat existing;
    if (stat(staged.target.c_str(), &existing) == 0) {
        // Devices, FIFOs and the like are written as they are; a directory
        // fails there as it always did.
        if (!S_ISREG(existing.st_mode)) return 0;
        permissions = existing.st_mode & 0777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        permissions = 0666 & ~mask;
    }

    // A hidden name beside the target; a very long name is cut so that
    // the suffix still fits.
    const std::size_t slash = staged.target.rfind('/');
    const std::string base =
        slash == std::string::npos ? staged.target : staged.target.substr(slash + 1);
    std::string name = directory_of(staged.target) + "/." + base.substr(0, 200) + ".XXXXXX";
    if (name.size() > PATH_MAX) return ENAMETOOLONG;

    const SignalBlock block;
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    // A file left to the writer gets its permissions once the writer has
    // made it (apply_permissions).
    const bool made = creation == StagedCreation::made;
    int error = made && fchmod(fd, permissions) != 0 ? errno : 0;
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && !made && unlink(name.c_str()) != 0) error = errno;
    if (error != 0) {
        unlink(name.c_str());
        return error;
    }
    staged.temporary = name;
    staged.path = name;
    staged.permissions = permissions;
    arm(name);
    return 0;
}

int apply_permissions(const StagedOutput& staged) {
    if (staged.temporary.empty()) return 0;
    const auto mode = static_cast<mode_t>(staged.permissions);
    return chmod(staged.temporary.c_str(), mode) == 0 ? 0 : errno;
}

int commit_output(StagedOutput& staged) {
    if (staged.temporary.empty()) return 0;
    const SignalBlock block;
    const int error = std::rename(staged.temporary.c_str(), staged.target.c_str()) == 0 ? 0 : errno;
    if (error != 0) unlink(staged.temporary.c_str());
    staged.temporary.clear();
    disarm();
    return error;
}

void forget_output(StagedOutput& staged) {
    const SignalBlock block;
    staged.temporary.clear();
    disarm();
}

void discard_output(StagedOutput& staged) {
    if (staged.temporary.empty()) return;
    const SignalBlock block;
    unlink(staged.temporary.c_str());
    staged.temporary.clear();
    disarm();
}
