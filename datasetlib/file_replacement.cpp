// Replacing a dataset file in one step: the new contents go into a file of
// their own beside it, which takes the dataset's name only when complete,
// and only while that name still holds the very file that was opened.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

namespace {

struct FreeDeleter {
    void operator()(char* text) const { std::free(text); }
};

bool same_file(const struct stat& now, const FilePlace& place) {
    return now.st_dev == place.device && now.st_ino == place.inode && now.st_size == place.size &&
           now.st_mtim.tv_sec == place.modified.tv_sec &&
           now.st_mtim.tv_nsec == place.modified.tv_nsec;
}

// Whether the place's name still holds the file that was opened, as it was
// then: MV_NOERR (with its status in *now), MV_ECHANGED, or
// MV_EUNCOMPRESSED when the folder cannot be looked at.
int check_place(const FilePlace& place, struct stat* now) {
    if (::fstatat(place.folder.get(), place.name.get(), now, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? MV_ECHANGED : MV_EUNCOMPRESSED;
    return same_file(*now, place) ? MV_NOERR : MV_ECHANGED;
}

// A fresh name in the folder for the new file until it takes the place.
bool candidate_name(const FilePlace& place, int attempt, char (&name)[sizeof Replacement::name]) {
    const int written = std::snprintf(name, sizeof name, ".%.200s.%ld.%d", place.name.get(),
                                      static_cast<long>(getpid()), attempt);
    return written > 0 && static_cast<std::size_t>(written) < sizeof name;
}

constexpr int name_attempts = 100;

// Gives the new file the old one's owner and group where the process may:
// root any, another user only a group of its own. A rewrite by someone
// else (a group member, root) must not hand the dataset over to the
// writer. A refusal is no failure: the file then stays the writer's, as a
// copy would be. Done while the file is still closed to everyone, and
// before its mode, which a change of owner may strip of set-id bits.
void keep_owner(int fd, const struct stat& original) {
    struct stat now;
    if (::fstat(fd, &now) != 0) return;
    if (now.st_uid == original.st_uid && now.st_gid == original.st_gid) return;
    if (::fchown(fd, original.st_uid, original.st_gid) != 0 && now.st_gid != original.st_gid)
        (void)::fchown(fd, static_cast<uid_t>(-1), original.st_gid);
}

}  // namespace

int find_place(const char* path, int fd, FilePlace* place) {
    struct stat opened;
    if (::fstat(fd, &opened) != 0) return MV_EACCESS;
    // The name and folder of the file itself, through any symbolic links,
    // so that the rewrite lands where the dataset really lies.
    const std::unique_ptr<char, FreeDeleter> resolved(::realpath(path, nullptr));
    if (!resolved) return errno == ENOMEM ? MV_ENOMEM : MV_EACCESS;
    char* slash = std::strrchr(resolved.get(), '/');
    if (slash == nullptr || slash[1] == '\0') return MV_EACCESS;
    const std::size_t name_length = std::strlen(slash + 1);
    place->name.reset(new (std::nothrow) char[name_length + 1]);
    if (!place->name) return MV_ENOMEM;
    std::memcpy(place->name.get(), slash + 1, name_length + 1);
    const char* folder = resolved.get();
    if (slash == resolved.get())
        folder = "/";
    else
        *slash = '\0';
    place->folder = Descriptor(::open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!place->folder) return MV_EACCESS;
    place->device = opened.st_dev;
    place->inode = opened.st_ino;
    place->size = opened.st_size;
    place->modified = opened.st_mtim;
    return MV_NOERR;
}

int begin_replacement(const FilePlace& place, Replacement* replacement) {
    replacement->folder = place.folder.get();
    replacement->name[0] = '\0';
    struct stat original;
    if (const int status = check_place(place, &original); status != MV_NOERR) return status;
    // The new file is created with no permissions and opened up to the old
    // file's only then, so that it is never more open than it ends. The
    // umask is neither read nor changed: other threads may be creating
    // files.
    Descriptor fd(::openat(place.folder.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0));
    for (int attempt = 0; !fd; ++attempt) {
        if (attempt == name_attempts || !candidate_name(place, attempt, replacement->name)) {
            replacement->name[0] = '\0';
            return MV_EUNCOMPRESSED;
        }
        fd = Descriptor(::openat(place.folder.get(), replacement->name,
                                 O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0));
        if (!fd && errno != EEXIST) {
            replacement->name[0] = '\0';
            return MV_EUNCOMPRESSED;
        }
    }
    replacement->file = std::move(fd);
    keep_owner(replacement->file.get(), original);
    if (::fchmod(replacement->file.get(), original.st_mode & 07777) != 0) {
        abandon_replacement(replacement);
        return MV_EUNCOMPRESSED;
    }
    return MV_NOERR;
}

int commit_replacement(FilePlace& place, Replacement* replacement) {
    if (replacement->name[0] == '\0') {
        // An unnamed file is first linked under a fresh name in the folder;
        // the rename then puts it in the dataset's place in one step.
        char unnamed[64];
        std::snprintf(unnamed, sizeof unnamed, "/proc/self/fd/%d", replacement->file.get());
        for (int attempt = 0; replacement->name[0] == '\0'; ++attempt) {
            char candidate[sizeof replacement->name];
            if (attempt == name_attempts || !candidate_name(place, attempt, candidate))
                return MV_EUNCOMPRESSED;
            if (::linkat(AT_FDCWD, unnamed, place.folder.get(), candidate, AT_SYMLINK_FOLLOW) ==
                    0 ||
                ::linkat(replacement->file.get(), "", place.folder.get(), candidate,
                         AT_EMPTY_PATH) == 0)
                std::memcpy(replacement->name, candidate, sizeof candidate);
            else if (errno != EEXIST)
                return MV_EUNCOMPRESSED;
        }
    }
    // Checked again at the last moment: a file that another writer put in
    // the place while this one was written stays where it is.
    struct stat now;
    if (const int status = check_place(place, &now); status != MV_NOERR) return status;
    if (::renameat(place.folder.get(), replacement->name, place.folder.get(), place.name.get()) !=
        0)
        return MV_EUNCOMPRESSED;
    replacement->name[0] = '\0';
    // From now on the place holds the new file.
    if (::fstat(replacement->file.get(), &now) == 0) {
        place.device = now.st_dev;
        place.inode = now.st_ino;
        place.size = now.st_size;
        place.modified = now.st_mtim;
    }
    return MV_NOERR;
}

void abandon_replacement(Replacement* replacement) {
    replacement->file = Descriptor();
    if (replacement->name[0] != '\0') ::unlinkat(replacement->folder, replacement->name, 0);
    replacement->name[0] = '\0';
}
