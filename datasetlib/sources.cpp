// Where a dataset's bytes come from. A descriptor is read by position; a
// memory source is copied from; a function source is the caller's
// read_at, under the source's lock when it is serial. Interrupted calls
// are retried and short counts continued here, so that nothing above
// needs to.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

namespace {

// Returns the bytes read, fewer than length only when the file ends first, or -1 with errno from
// pread. An error after some bytes were read still gives -1, so a partial count never hides a
// failure.
int64_t read_descriptor(int fd, unsigned char* place, std::size_t length, int64_t offset) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t got = ::pread(fd, place + done, length - done,
                                    static_cast<off_t>(offset + static_cast<int64_t>(done)));
        // Nothing was added to done, so the retry asks for the same bytes at the same offset.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<int64_t>(done);
}

int64_t read_memory(const Source& source, unsigned char* place, std::size_t length,
                    int64_t offset) {
    // Also keeps the subtraction below positive. The offset is not below 0 here, since read_up_to
    // has refused that.
    if (offset >= source.size) return 0;
    const std::size_t n = static_cast<std::size_t>(
        std::min<int64_t>(static_cast<int64_t>(length), source.size - offset));
    std::memcpy(place, source.memory + offset, n);
    return static_cast<int64_t>(n);
}

// Asks again from where the last answer stopped, never past source.size. With size 100, offset 90
// and length 20 it asks for 10; if 4 come, it asks for 6 at 94, then stops at 100 and returns 10.
int64_t call_function(const Source& source, unsigned char* place, std::size_t length,
                      int64_t offset) {
    std::size_t done = 0;
    while (done < length) {
        const int64_t want_end = offset + static_cast<int64_t>(done);
        if (want_end >= source.size) break;
        const std::size_t ask = static_cast<std::size_t>(
            std::min<int64_t>(static_cast<int64_t>(length - done), source.size - want_end));
        const int64_t got =
            source.function.read_at(source.function.user, place + done, ask, want_end);
        if (got < 0) {
            // The source's reason, as errno values go; EIO where it gave none.
            errno = got >= -4095 ? static_cast<int>(-got) : EIO;
            return -1;
        }
        if (got == 0) break;
        // got is above 0 here, so the cast keeps its value. Were a larger count added, done could
        // pass length and length - done would wrap.
        if (static_cast<uint64_t>(got) > ask) {  // a source that claims more than it was asked
            errno = EIO;
            return -1;
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<int64_t>(done);
}

}  // namespace

int64_t read_up_to(const Source& source, void* buffer, std::size_t length, int64_t offset) {
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    auto* place = static_cast<unsigned char*>(buffer);
    switch (source.kind) {
    case SourceKind::descriptor: return read_descriptor(source.fd, place, length, offset);
    case SourceKind::memory: return read_memory(source, place, length, offset);
    case SourceKind::function:
        if (source.serial != nullptr) {
            // Held through the whole loop, so the continued calls of one read are not mixed with
            // another's. The mutex is not recursive: the callback must not read this source again.
            const std::lock_guard<std::mutex> lock(*source.serial);
            return call_function(source, place, length, offset);
        }
        return call_function(source, place, length, offset);
    }
    errno = EINVAL;
    return -1;
}

// All or nothing: on false, errno tells a failed read (nonzero) from data that ended early (0).
bool read_at(const Source& source, void* buffer, std::size_t length, int64_t offset) {
    const int64_t got = read_up_to(source, buffer, length, offset);
    if (got == static_cast<int64_t>(length)) return true;
    if (got >= 0) errno = 0;  // the data ended first
    return false;
}

// Calls the source's read_ranges directly, without looking at source.kind, so it is only for a
// function source that has one. It takes the same lock as read_up_to.
bool read_ranges(const Source& source, int count, void* const* buffers, const std::size_t* sizes,
                 const int64_t* offsets) {
    int status;
    if (source.serial != nullptr) {
        const std::lock_guard<std::mutex> lock(*source.serial);
        status = source.function.read_ranges(source.function.user, count, buffers, sizes, offsets);
    } else {
        status = source.function.read_ranges(source.function.user, count, buffers, sizes, offsets);
    }
    if (status == 0) return true;
    // A status of -5 becomes errno 5; a positive one, or one below -4095, becomes EIO.
    errno = status < 0 && status >= -4095 ? -status : EIO;
    return false;
}

int64_t source_length(const Source& source) {
    if (source.kind == SourceKind::descriptor) return file_length(source.fd);
    return source.size;
}

// Anything but a regular file, or a failed fstat, is left unwatched with size and modified unset;
// check_stamp then passes it without reading them.
void stamp_file(int fd, FileStamp* stamp) {
    struct stat now;
    stamp->watched = ::fstat(fd, &now) == 0 && S_ISREG(now.st_mode);
    if (!stamp->watched) return;
    stamp->size = now.st_size;
    stamp->modified = now.st_mtim;
}

int check_stamp(int fd, const FileStamp& stamp) {
    if (!stamp.watched) return MV_NOERR;
    struct stat now;
    if (::fstat(fd, &now) != 0) return MV_EREADDATA;
    // Tested before the general comparison, so that a file cut short reports unreadable data
    // rather than a change.
    if (now.st_size < stamp.size) return MV_EREADDATA;
    if (now.st_size != stamp.size || now.st_mtim.tv_sec != stamp.modified.tv_sec ||
        now.st_mtim.tv_nsec != stamp.modified.tv_nsec)
        return MV_ECHANGED;
    return MV_NOERR;
}
