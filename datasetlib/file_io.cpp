// Files as descriptors, read and written by position. This is the one
// place that retries interrupted calls and continues short transfers, so
// that no caller has a file position, a stream buffer or a partial count
// to think about, and threads may read one descriptor side by side.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

Descriptor::~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

int Descriptor::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

int open_dataset_file(const char* path, int mode) {
    const int flags = (mode == MV_READ ? O_RDONLY : O_RDWR) | O_CLOEXEC;
    int fd;
    do fd = ::open(path, flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int read_next(int fd, void* buffer, std::size_t length) {
    auto* place = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t got = ::read(fd, place + done, length - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<int>(done);
}

namespace {

bool write_all_at(int fd, const unsigned char* from, std::size_t length, int64_t offset) {
    if (offset < 0) return false;
    std::size_t done = 0;
    while (done < length) {
        const ssize_t put = ::pwrite(fd, from + done, length - done,
                                     static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

bool write_at(int fd, const void* buffer, std::size_t length, int64_t offset, bool swap_words) {
    const auto* place = static_cast<const unsigned char*>(buffer);
    if (!swap_words) return write_all_at(fd, place, length, offset);
    // Swapped words go through a buffer of this size, the caller's left as
    // they are.
    constexpr std::size_t chunk_bytes = 1 << 14;
    unsigned char swapped[chunk_bytes];
    while (length > 0) {
        const std::size_t chunk = std::min(length, chunk_bytes);
        std::memcpy(swapped, place, chunk);
        swap_byte_pairs(swapped, chunk);
        if (!write_all_at(fd, swapped, chunk, offset)) return false;
        place += chunk;
        offset += static_cast<int64_t>(chunk);
        length -= chunk;
    }
    return true;
}

bool write_zeros_at(int fd, int64_t count, int64_t offset) {
    static constexpr std::array<unsigned char, 4096> zeros{};
    while (count > 0) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<int64_t>(count, zeros.size()));
        if (!write_all_at(fd, zeros.data(), chunk, offset)) return false;
        count -= static_cast<int64_t>(chunk);
        offset += static_cast<int64_t>(chunk);
    }
    return true;
}

int64_t file_length(int fd) {
    struct stat file;
    if (::fstat(fd, &file) != 0) return -1;
    return file.st_size;
}

int copy_file(int destination, int source) {
    constexpr std::size_t block_bytes = 512;
    unsigned char block[block_bytes];
    for (int64_t offset = 0;;) {
        const int64_t got = read_up_to(source, block, block_bytes, offset);
        if (got < 0) return -1;
        if (got == 0) return 0;
        if (!write_all_at(destination, block, static_cast<std::size_t>(got), offset)) return -1;
        offset += got;
    }
}

int create_temporary_file() {
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0') dir = P_tmpdir;
    // A file that never has a name, where the file system allows it; else
    // one whose name goes at once. Either way a process killed at any
    // moment after this leaves nothing behind (the first way even here).
    int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    constexpr char pattern[] = "/mvXXXXXX";
    const std::size_t dir_length = std::strlen(dir);
    std::array<char, 4096> name;
    if (dir_length + sizeof pattern > name.size()) return -1;
    std::memcpy(name.data(), dir, dir_length);
    std::memcpy(name.data() + dir_length, pattern, sizeof pattern);
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    ::unlink(name.data());
    return fd;
}

bool replace_descriptor(int from, int into) {
    int status;
    do status = ::dup3(from, into, O_CLOEXEC);
    while (status < 0 && errno == EINTR);
    if (status < 0) return false;
    ::close(from);
    return true;
}

bool sync_file(int fd) { return ::fsync(fd) == 0; }
