// The handle table: mv_open, mv_close and the temporary streams.
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "internal.h"

namespace {

std::array<Dataset*, MV_MAX_OPEN> slots{};

void release(int slot) {
    delete slots[slot];
    slots[slot] = nullptr;
}

}  // namespace

Dataset* find_dataset(int id) {
    if (id < 0 || id >= MV_MAX_OPEN) return nullptr;
    return slots[id];
}

std::FILE* create_temporary_stream() {
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0') dir = P_tmpdir;
    // A file that never has a name, where the file system allows it; else
    // one whose name goes at once. Either way a process killed at any
    // moment after this leaves nothing behind (the first way even here).
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::string name = std::string(dir) + "/mvXXXXXX";
        fd = mkstemp(name.data());
        if (fd < 0) return nullptr;
        unlink(name.c_str());
    }
    std::FILE* stream = fdopen(fd, "w+b");
    if (stream == nullptr) {
        close(fd);
        return nullptr;
    }
    return stream;
}

int mv_open(const char* path, int mode, int* id) {
    ByteOrder& order = byte_order_flag();
    if (order == ByteOrder::undetermined)
        order = host_is_big_endian() ? ByteOrder::no_swap : ByteOrder::swap;
    if (mode != MV_READ && mode != MV_WRITE) return MV_EAMODE;

    int slot = 0;
    while (slot < MV_MAX_OPEN && slots[slot] != nullptr) ++slot;
    if (slot == MV_MAX_OPEN) return MV_EMAXOPEN;

    FilePtr file(std::fopen(path, mode == MV_READ ? "rb" : "r+b"));
    if (!file) return MV_EACCESS;
    const int magic = std::fgetc(file.get());
    if (magic == EOF) return MV_ENOMAGIC;
    if (magic != magic_byte) return MV_EMAGIC;

    std::unique_ptr<Dataset> ds(new (std::nothrow) Dataset);
    if (!ds) return MV_ENOMEM;
    ds->access_mode = static_cast<int16_t>(mode);
    const std::size_t path_length = std::strlen(path);
    ds->path.reset(new (std::nothrow) char[path_length + 1]);
    if (!ds->path) return MV_ENOMEM;
    std::memcpy(ds->path.get(), path, path_length + 1);

    std::FILE* stream = file.get();
    if (read_header_word(stream, OFFSET_DATA_ID, &ds->data_id) != 0) return MV_EREADATT;
    if (read_header_word(stream, OFFSET_ROWS, &ds->rows) != 0) return MV_EREADATT;
    if (read_header_word(stream, OFFSET_COLUMNS, &ds->columns) != 0) return MV_EREADATT;
    if (ds->data_id < DATA_VISIBLE || ds->data_id > DATA_CLOUD) return MV_EDATAID;

    if (ds->data_id == DATA_CLOUD) {
        ds->pixel_size = 1;
    } else {
        const int16_t offset = ds->data_id == DATA_ANCILLARY ? OFFSET_ANCILLARY_PIXEL_SIZE
                                                             : OFFSET_CHANNEL_PIXEL_SIZE;
        if (read_header_word(stream, offset, &ds->pixel_size) != 0) return MV_EREADATT;
        if (ds->pixel_size != 2) return MV_EPIXELSIZE;
    }
    ds->graphics = (ds->data_id == DATA_VISIBLE || ds->data_id == DATA_INFRARED) ? 1 : -1;
    ds->data_offset = int64_t{ds->columns} * ds->pixel_size;

    ds->current = file.release();
    slots[slot] = ds.release();
    *id = slot;
    return MV_NOERR;
}

int mv_close(int id) {
    Dataset* ds = find_dataset(id);
    if (ds == nullptr) return MV_EBADID;
    if (ds->define_mode != 0 && mv_enddef(id) != MV_NOERR) return MV_EENDDEF;
    if (ds->temporary != nullptr && ds->access_mode == MV_WRITE) {
        int16_t compression;
        if (read_header_word(ds->current, OFFSET_COMPRESSION_TYPE, &compression) != 0)
            return MV_EREADATT;
        if (compression == compression_1b) {
            const int status = compress_dataset(id);
            if (status != MV_NOERR) return status;
        }
    }
    std::fclose(ds->current);
    release(id);
    return MV_NOERR;
}
