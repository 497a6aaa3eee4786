// The handle table: mv_open and mv_close.
//
// Slots are atomic pointers, so that looking an id up takes no lock and
// reads of different datasets never wait on each other. Only taking and
// giving back a slot holds the table's mutex; mv_open reserves its slot
// first (23 before the file is touched, and the lowest free slot), opens
// the file outside the lock, and then fills the slot or gives it back.
#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include <pthread.h>

#include "internal.h"

namespace {

std::array<std::atomic<Dataset*>, MV_MAX_OPEN> slots{};
std::mutex table_mutex;

// A child of fork() gets the table's mutex free, even when another thread
// of the parent held it at that moment: fork() waits the moment out.
void lock_table_for_fork() { table_mutex.lock(); }
void unlock_table_after_fork() { table_mutex.unlock(); }
[[maybe_unused]] const int fork_handlers =
    pthread_atfork(lock_table_for_fork, unlock_table_after_fork, unlock_table_after_fork);

// Marks a slot taken by an mv_open still in progress; never a dataset.
Dataset* reserved_slot() {
    static Dataset marker;
    return &marker;
}

int reserve_slot() {
    const std::lock_guard<std::mutex> lock(table_mutex);
    for (int slot = 0; slot < MV_MAX_OPEN; ++slot) {
        if (slots[slot].load(std::memory_order_relaxed) == nullptr) {
            slots[slot].store(reserved_slot(), std::memory_order_relaxed);
            return slot;
        }
    }
    return -1;
}

void fill_slot(int slot, Dataset* ds) {
    const std::lock_guard<std::mutex> lock(table_mutex);
    slots[slot].store(ds, std::memory_order_release);
}

// Gives a reserved slot back when its mv_open fails, on every path out.
struct SlotReservation {
    int slot;
    bool filled = false;
    ~SlotReservation() {
        if (!filled) fill_slot(slot, nullptr);
    }
};

int open_dataset(const char* path, int mode, int* id) {
    determine_byte_order();
    if (mode != MV_READ && mode != MV_WRITE) return MV_EAMODE;

    const int slot = reserve_slot();
    if (slot < 0) return MV_EMAXOPEN;
    SlotReservation reservation{slot};

    Descriptor file(open_dataset_file(path, mode));
    if (!file) return MV_EACCESS;
    // The first byte from the descriptor's own position, as a stream
    // would read it: a file that cannot be read by position (a pipe)
    // fails later, on a header word.
    unsigned char magic;
    if (read_next(file.get(), &magic, 1) != 1) return MV_ENOMAGIC;
    if (magic != magic_byte) return MV_EMAGIC;

    std::unique_ptr<Dataset> ds(new (std::nothrow) Dataset);
    if (!ds) return MV_ENOMEM;
    ds->access_mode = static_cast<int16_t>(mode);
    if (mode == MV_WRITE) {
        if (const int status = find_place(path, file.get(), &ds->place); status != MV_NOERR)
            return status;
    }

    const int fd = file.get();
    const int64_t header_read = read_up_to(fd, ds->header.data(), ds->header.size(), 0);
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

    ds->current = file.release();
    fill_slot(slot, ds.release());
    reservation.filled = true;
    *id = slot;
    return MV_NOERR;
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
    fill_slot(id, nullptr);
    Descriptor closed(ds->current);
    delete ds;
    return result;
}

}  // namespace

Dataset* find_dataset(int id) {
    if (id < 0 || id >= MV_MAX_OPEN) return nullptr;
    Dataset* ds = slots[id].load(std::memory_order_acquire);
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
