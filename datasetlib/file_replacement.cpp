// Replacing a dataset file in one step: the new contents go into a file of
// their own beside it, which takes the dataset's name only when complete.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

namespace {

// Copies text into a buffer of N bytes; false when it does not fit.
template <std::size_t N>
bool copy_text(char (&buffer)[N], const char* text) {
    const std::size_t length = std::strlen(text);
    if (length >= N) return false;
    std::memcpy(buffer, text, length + 1);
    return true;
}

// The directory part of path, where a file beside it goes.
bool directory_of(const char* path, char (&directory)[4096]) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return copy_text(directory, ".");
    if (slash == path) return copy_text(directory, "/");
    const std::size_t length = static_cast<std::size_t>(slash - path);
    if (length >= sizeof directory) return false;
    std::memcpy(directory, path, length);
    directory[length] = '\0';
    return true;
}

}  // namespace

bool begin_replacement(const char* path, Replacement* replacement) {
    // The file that path names, through any symbolic links, so that the
    // replacement lands where the dataset really lies.
    char resolved[PATH_MAX];
    if (!copy_text(replacement->target, realpath(path, resolved) != nullptr ? resolved : path))
        return false;
    replacement->name[0] = '\0';
    char directory[4096];
    if (!directory_of(replacement->target, directory)) return false;
    // The new file takes the old one's permissions. It is created with none
    // and opened up to them only then, so that it is never more open than
    // it ends; the umask is neither read nor changed, since other threads
    // may be creating files. With no old file the kernel applies the umask
    // to the usual 0666 itself.
    struct stat original;
    const bool has_original = ::stat(replacement->target, &original) == 0;
    const mode_t create_mode = has_original ? 0 : 0666;
    Descriptor fd(::open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, create_mode));
    if (!fd) {
        for (int attempt = 0; !fd; ++attempt) {
            const int written = std::snprintf(replacement->name, sizeof replacement->name,
                                              "%s.%ld.%d", replacement->target,
                                              static_cast<long>(getpid()), attempt);
            if (written < 0 || static_cast<std::size_t>(written) >= sizeof replacement->name ||
                attempt == 100) {
                replacement->name[0] = '\0';
                return false;
            }
            fd = Descriptor(::open(replacement->name,
                                   O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC,
                                   create_mode));
            if (!fd && errno != EEXIST) {
                replacement->name[0] = '\0';
                return false;
            }
        }
    }
    if (has_original && ::fchmod(fd.get(), original.st_mode & 07777) != 0) {
        fd = Descriptor();
        abandon_replacement(replacement);
        return false;
    }
    replacement->file = std::move(fd);
    return true;
}

bool commit_replacement(Replacement* replacement) {
    if (replacement->name[0] == '\0') {
        // An unnamed file is first linked under a fresh name beside the
        // target; the rename then replaces the target in one step.
        char unnamed[64];
        std::snprintf(unnamed, sizeof unnamed, "/proc/self/fd/%d", replacement->file.get());
        for (int attempt = 0; replacement->name[0] == '\0'; ++attempt) {
            char candidate[sizeof replacement->name];
            const int written = std::snprintf(candidate, sizeof candidate, "%s.%ld.%d",
                                              replacement->target, static_cast<long>(getpid()),
                                              attempt);
            if (written < 0 || static_cast<std::size_t>(written) >= sizeof candidate) return false;
            if (::linkat(AT_FDCWD, unnamed, AT_FDCWD, candidate, AT_SYMLINK_FOLLOW) == 0 ||
                ::linkat(replacement->file.get(), "", AT_FDCWD, candidate, AT_EMPTY_PATH) == 0)
                copy_text(replacement->name, candidate);
            else if (errno != EEXIST || attempt == 99)
                return false;
        }
    }
    return std::rename(replacement->name, replacement->target) == 0;
}

void abandon_replacement(Replacement* replacement) {
    replacement->file = Descriptor();
    if (replacement->name[0] != '\0') ::unlink(replacement->name);
    replacement->name[0] = '\0';
}
