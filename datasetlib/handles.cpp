// The handle table, and the lifecycle: the opens of each source, mv_close
// and mv_abort.
//
// The table grows by chunks of slots as datasets are opened, so that as
// many can be open as memory and the system's descriptors allow; ids stay
// small, the lowest free one first. Slots are atomic pointers in chunks
// that are never freed or moved, so that looking an id up takes no lock
// and reads of different datasets never wait on each other. Only taking
// and giving back a slot holds the table's mutex; an open reserves its
// slot first, opens its source outside the lock, and then fills the slot
// or gives it back.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "internal.h"

namespace {

constexpr int chunk_bits = 10;
constexpr int chunk_slots = 1 << chunk_bits;
constexpr int most_chunks = 1 << 14;  // 16 777 216 ids

std::array<std::atomic<std::atomic<Dataset*>*>, most_chunks> chunks{};
std::mutex table_mutex;
// Every id below this one is taken (open, or reserved by an open under
// way); the lowest free id is this one or above it.
int lowest_free = 0;

// A child of fork() gets the table's mutex free, even when another thread
// of the parent held it at that moment: fork() waits the moment out.
void lock_table_for_fork() { table_mutex.lock(); }
void unlock_table_after_fork() { table_mutex.unlock(); }
[[maybe_unused]] const int fork_handlers =
    pthread_atfork(lock_table_for_fork, unlock_table_after_fork, unlock_table_after_fork);

// Marks a slot taken by an open still in progress; never a dataset.
Dataset* reserved_slot() {
    static Dataset marker;
    return &marker;
}

std::atomic<Dataset*>* slot_of(int id) {
    std::atomic<Dataset*>* chunk =
        chunks[static_cast<std::size_t>(id >> chunk_bits)].load(std::memory_order_acquire);
    return chunk == nullptr ? nullptr : chunk + (id & (chunk_slots - 1));
}

// The lowest free id, now reserved: MV_NOERR, MV_ENOMEM (no room for
// another chunk) or MV_EMAXOPEN (every id taken).
int reserve_slot(int* id) {
    const std::lock_guard<std::mutex> lock(table_mutex);
    for (int candidate = lowest_free; candidate < most_chunks * chunk_slots; ++candidate) {
        auto& chunk = chunks[static_cast<std::size_t>(candidate >> chunk_bits)];
        if (chunk.load(std::memory_order_relaxed) == nullptr) {
            std::atomic<Dataset*>* fresh = new (std::nothrow) std::atomic<Dataset*>[chunk_slots] {};
            if (fresh == nullptr) return MV_ENOMEM;
            chunk.store(fresh, std::memory_order_release);
        }
        std::atomic<Dataset*>* slot = slot_of(candidate);
        if (slot->load(std::memory_order_relaxed) == nullptr) {
            slot->store(reserved_slot(), std::memory_order_relaxed);
            lowest_free = candidate + 1;
            *id = candidate;
            return MV_NOERR;
        }
    }
    return MV_EMAXOPEN;
}

void fill_slot(int id, Dataset* ds) {
    const std::lock_guard<std::mutex> lock(table_mutex);
    slot_of(id)->store(ds, std::memory_order_release);
    if (ds == nullptr) lowest_free = std::min(lowest_free, id);
}

// Gives a reserved slot back when its open fails, on every path out, and
// keeps errno as the failure left it.
struct SlotReservation {
    int slot = -1;
    bool filled = false;
    ~SlotReservation() {
        if (filled || slot < 0) return;
        const int reason = errno;
        fill_slot(slot, nullptr);
        errno = reason;
    }
};

// What every open does once the dataset's source is set: the one read of
// the header, the words every later call relies on, and its id.
int finish_open(std::unique_ptr<Dataset> ds, SlotReservation& reservation, int* id) {
    // The dataset's descriptor, closed with it if the open fails here.
    Descriptor file(ds->current);
    const int64_t header_read = read_up_to(ds->source, ds->header.data(), ds->header.size(), 0);
    ds->header_length = static_cast<int>(std::max<int64_t>(header_read, 0));
    // The one read of the header: every header word from now on comes from
    // this copy, so that all answers about the dataset agree, whatever
    // others do to the file.
    HeaderFacts facts{};
    if (const int status = read_header_facts(ds->header.data(),
                                             static_cast<std::size_t>(ds->header_length), &facts);
        status != MV_NOERR)
        return status;
    ds->data_id = facts.data_id;
    ds->rows = facts.rows;
    ds->columns = facts.columns;
    ds->pixel_size = facts.pixel_size;
    ds->graphics = (ds->data_id == DATA_VISIBLE || ds->data_id == DATA_INFRARED) ? 1 : -1;
    ds->data_offset = int64_t{ds->columns} * ds->pixel_size;

    file.release();
    const int slot = reservation.slot;
    fill_slot(slot, ds.release());
    reservation.filled = true;
    *id = slot;
    return MV_NOERR;
}

// The system's answer to a descriptor that could not be had: MV_EMAXOPEN
// when the process or the system has no more, else MV_EACCESS; errno
// keeps the reason.
int status_of_failed_open() {
    return errno == EMFILE || errno == ENFILE ? MV_EMAXOPEN : MV_EACCESS;
}

// A new dataset for a descriptor opened read-only: the magic byte (read by
// position), and the file as it is now, which every read checks.
int open_read_only_descriptor(Descriptor file, SlotReservation& reservation, int* id) {
    unsigned char magic;
    if (read_up_to(file.get(), &magic, 1, 0) != 1) return MV_ENOMAGIC;
    if (magic != magic_byte) return MV_EMAGIC;
    std::unique_ptr<Dataset> ds(new (std::nothrow) Dataset);
    if (!ds) return MV_ENOMEM;
    stamp_file(file.get(), &ds->stamp);
    ds->current = file.release();
    ds->source = Source(ds->current);
    return finish_open(std::move(ds), reservation, id);
}

int open_dataset(const char* path, int mode, int* id) {
    determine_byte_order();
    read_thread_setting();
    if (mode != MV_READ && mode != MV_WRITE) return MV_EAMODE;

    SlotReservation reservation;
    if (const int status = reserve_slot(&reservation.slot); status != MV_NOERR) return status;

    Descriptor file(open_dataset_file(path, mode));
    if (!file) return status_of_failed_open();
    if (mode == MV_READ) return open_read_only_descriptor(std::move(file), reservation, id);
    // The first byte from the descriptor's own position, as a stream
    // would read it: a file that cannot be read by position (a pipe)
    // fails later, on a header word.
    unsigned char magic;
    if (read_next(file.get(), &magic, 1) != 1) return MV_ENOMAGIC;
    if (magic != magic_byte) return MV_EMAGIC;

    std::unique_ptr<Dataset> ds(new (std::nothrow) Dataset);
    if (!ds) return MV_ENOMEM;
    ds->access_mode = static_cast<int16_t>(mode);
    if (const int status = find_place(path, file.get(), &ds->place); status != MV_NOERR)
        return status;
    ds->current = file.release();
    ds->source = Source(ds->current);
    return finish_open(std::move(ds), reservation, id);
}

int open_descriptor(int fd, int* id) {
    determine_byte_order();
    read_thread_setting();
    SlotReservation reservation;
    if (const int status = reserve_slot(&reservation.slot); status != MV_NOERR) return status;
    if (fd < 0) {
        errno = EBADF;
        return MV_EACCESS;
    }
    // A descriptor of the library's own, so that the caller may close
    // theirs; reads are by position, so no file offset is shared.
    Descriptor file(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!file) return status_of_failed_open();
    return open_read_only_descriptor(std::move(file), reservation, id);
}

// Memory and function sources: no descriptor, and no check of a file;
// that their bytes stay as they are is the caller's promise.
int open_from(const Source& source, int* id) {
    determine_byte_order();
    read_thread_setting();
    SlotReservation reservation;
    if (const int status = reserve_slot(&reservation.slot); status != MV_NOERR) return status;
    unsigned char magic;
    if (read_up_to(source, &magic, 1, 0) != 1) return MV_ENOMAGIC;
    if (magic != magic_byte) return MV_EMAGIC;
    std::unique_ptr<Dataset> ds(new (std::nothrow) Dataset);
    if (!ds) return MV_ENOMEM;
    ds->source = source;
    if (source.kind == SourceKind::function && source.function.serial != 0)
        ds->source.serial = &ds->serial_lock;
    return finish_open(std::move(ds), reservation, id);
}

// Takes the dataset out of the table and frees it, its descriptor and
// its source.
void end_dataset(int id, Dataset* ds) {
    fill_slot(id, nullptr);
    Descriptor closed(ds->current);
    const mv_source function = ds->source.function;
    const bool has_function = ds->source.kind == SourceKind::function;
    delete ds;
    if (has_function && function.release != nullptr) function.release(function.user);
}

int close_dataset(int id) {
    Dataset* ds = find_dataset(id);
    if (ds == nullptr) return MV_EBADID;
    if (ds->define_mode != 0 && mv_enddef(id) != MV_NOERR) return MV_EENDDEF;
    int result = MV_NOERR;
    if (ds->expanded.load(std::memory_order_acquire) && ds->access_mode == MV_WRITE) {
        Compression compression;
        if (const int status = read_compression(*ds, &compression); status != MV_NOERR)
            return status;
        if (compression == Compression::record_1b) {
            // A file that is no longer the one opened is left as it is, and
            // the dataset is closed all the same: a later close could only
            // fail again, and the rewrite carries nothing of the caller's
            // (it encodes the image that was read from the file).
            result = compress_dataset(*ds);
            if (result != MV_NOERR && result != MV_ECHANGED) return result;
        }
    }
    end_dataset(id, ds);
    return result;
}

int abort_dataset(int id) {
    Dataset* ds = find_dataset(id);
    if (ds == nullptr) return MV_EBADID;
    // Nothing is written: an expanded copy goes with its descriptor, and
    // the dataset's file stays as it was when it was opened.
    end_dataset(id, ds);
    return MV_NOERR;
}

}  // namespace

Dataset* find_dataset(int id) {
    if (id < 0 || id >= most_chunks * chunk_slots) return nullptr;
    const std::atomic<Dataset*>* slot = slot_of(id);
    if (slot == nullptr) return nullptr;
    Dataset* ds = slot->load(std::memory_order_acquire);
    return ds == reserved_slot() ? nullptr : ds;
}

int status_of_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return MV_ENOMEM;
    } catch (...) {
        return MV_EINTERNAL;
    }
}

int mv_open(const char* path, int mode, int* id) {
    try {
        return open_dataset(path, mode, id);
    } catch (...) {
        return status_of_exception();
    }
}

int mv_close(int id) {
    try {
        return close_dataset(id);
    } catch (...) {
        return status_of_exception();
    }
}

int mv_open_fd(const char* /* name */, int fd, int* id) {
    try {
        return open_descriptor(fd, id);
    } catch (...) {
        return status_of_exception();
    }
}

int mv_open_memory(const char* /* name */, const void* data, size_t size, int* id) {
    try {
        Source source;
        source.kind = SourceKind::memory;
        source.memory = static_cast<const unsigned char*>(data);
        source.size = data == nullptr ? 0 : static_cast<int64_t>(size);
        return open_from(source, id);
    } catch (...) {
        return status_of_exception();
    }
}

int mv_open_source(const char* /* name */, const mv_source* from, int* id) {
    try {
        if (from == nullptr || from->read_at == nullptr || from->size < 0) {
            errno = EINVAL;
            return MV_EACCESS;
        }
        Source source;
        source.kind = SourceKind::function;
        source.function = *from;
        source.size = from->size;
        return open_from(source, id);
    } catch (...) {
        return status_of_exception();
    }
}

int mv_abort(int id) {
    try {
        return abort_dataset(id);
    } catch (...) {
        return status_of_exception();
    }
}
