// The row passes of a conversion: rows read and converted on a thread of
// their own, written on the caller's, handed over through a ring of row
// buffers.
#include "row_pipeline.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "converter.h"
#include "marivue.h"

namespace {

// The ring holds about this many bytes of rows, and between these numbers
// of rows: enough for the reader to run on while netCDF writes out its
// buffer, few enough that memory stays flat whatever the row count.
constexpr std::size_t ring_bytes = std::size_t{1} << 20;
constexpr std::size_t min_slots = 2;
constexpr std::size_t max_slots = 64;

// Replaces the bad value by the float missing value. Compared by bits,
// which for -999.0 is the same as comparing the floats, so that the loop
// runs on whole vectors.
void mark_missing(float* values, std::size_t n) {
    constexpr uint32_t bad = std::bit_cast<uint32_t>(MV_BAD_VALUE);
    constexpr uint32_t missing = std::bit_cast<uint32_t>(float_missing_value);
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) {
        uint32_t bits;
        std::memcpy(&bits, values + i, sizeof bits);
        bits = bits == bad ? missing : bits;
        std::memcpy(values + i, &bits, sizeof bits);
    }
}

// The row buffers of a pass. Row r of the pass lives in slot r % slots of
// the output's values; scaled output is read into rows of floats of the
// reader's own first. The reader reads up to `batch` rows at once, and a
// waiting side waits for that many rows (or free slots).
struct RowBuffers {
    std::size_t columns = 0;
    std::size_t slots = min_slots;
    std::size_t batch = 1;
    std::unique_ptr<float[]> floats;
    std::unique_ptr<int16_t[]> shorts;
    std::unique_ptr<unsigned char[]> bytes;
};

// Allocates the buffers as the serial conversion does, with its statuses:
// the floats, then the 16-bit integers; or the graphics bytes.
int allocate(const RowPass& pass, RowBuffers& buffers) {
    const std::size_t n = static_cast<std::size_t>(std::max(pass.columns, 0));
    const bool bytes = pass.graphics || pass.type == NC_BYTE;
    const std::size_t value_bytes = bytes ? 1 : pass.type == NC_SHORT ? 2 : 4;
    buffers.columns = n;
    buffers.slots =
        std::clamp(ring_bytes / std::max<std::size_t>(n * value_bytes, 1), min_slots, max_slots);
    buffers.batch = std::max<std::size_t>(buffers.slots / 4, 1);
    const std::size_t ring_values = buffers.slots * n;
    if (bytes) {
        buffers.bytes.reset(new (std::nothrow) unsigned char[ring_values]);
        if (buffers.bytes) return 0;
        return pass.graphics ? CONVERTER_NO_MEMORY_FOR_GRAPHICS_ROW
                             : CONVERTER_NO_MEMORY_FOR_DATA_ROW;
    }
    buffers.floats.reset(
        new (std::nothrow) float[pass.type == NC_SHORT ? buffers.batch * n : ring_values]);
    if (!buffers.floats) return CONVERTER_NO_MEMORY_FOR_DATA_ROW;
    if (pass.type == NC_SHORT) {
        buffers.shorts.reset(new (std::nothrow) int16_t[ring_values]);
        if (!buffers.shorts) return CONVERTER_NO_MEMORY_FOR_SHORT_ROW;
    }
    return 0;
}

// Reads `rows` rows from row on into the slots from slot on, converted
// for the output; the library's status.
int read_rows_at(const RowPass& pass, RowBuffers& buffers, int row, int rows, std::size_t slot) {
    const std::size_t n = buffers.columns * static_cast<std::size_t>(rows);
    const std::array<uint32_t, 2> start{static_cast<uint32_t>(row), 0};
    const std::array<uint32_t, 2> count{static_cast<uint32_t>(rows),
                                        static_cast<uint32_t>(pass.columns)};
    slot *= buffers.columns;
    // Graphics bytes, and cloud bytes (0 to 255), go through as they are.
    if (buffers.bytes)
        return mv_get_vara_uchar(pass.dataset, pass.dataset_variable, start.data(), count.data(),
                                 buffers.bytes.get() + slot);
    if (pass.type == NC_SHORT) {
        const float* values = buffers.floats.get();
        const int status = mv_get_vara_float(pass.dataset, pass.dataset_variable, start.data(),
                                             count.data(), buffers.floats.get());
        if (status != MV_NOERR) return status;
        scale_values(values, buffers.shorts.get() + slot, n);
        return MV_NOERR;
    }
    float* values = buffers.floats.get() + slot;
    const int status =
        mv_get_vara_float(pass.dataset, pass.dataset_variable, start.data(), count.data(), values);
    if (status == MV_NOERR) mark_missing(values, n);
    return status;
}

// Writes row from its slot; netCDF's status.
int write_row(const RowPass& pass, const RowBuffers& buffers, int row, std::size_t slot) {
    const std::size_t n = buffers.columns;
    const std::array<std::size_t, 2> start{static_cast<std::size_t>(row), 0};
    const std::array<std::size_t, 2> count{1, n};
    if (pass.graphics)
        return nc_put_vara_uchar(pass.netcdf, pass.netcdf_variable, start.data(), count.data(),
                                 buffers.bytes.get() + slot * n);
    // Cloud bytes keep their 8 bits in netCDF's signed byte; the variable's
    // _Unsigned tells readers how to count them.
    if (pass.type == NC_BYTE)
        return nc_put_vara_schar(
            pass.netcdf, pass.netcdf_variable, start.data(), count.data(),
            reinterpret_cast<const signed char*>(buffers.bytes.get()) + slot * n);
    if (pass.type == NC_SHORT)
        return nc_put_vara_short(pass.netcdf, pass.netcdf_variable, start.data(), count.data(),
                                 buffers.shorts.get() + slot * n);
    return nc_put_vara_float(pass.netcdf, pass.netcdf_variable, start.data(), count.data(),
                             buffers.floats.get() + slot * n);
}

// The hand-over between the reader and the writer. Row r is the reader's
// from when r - drained < slots until it counts in filled, then the
// writer's until it counts in drained. A row that could not be read is
// handed over with its status, and the reader stops there. A side that
// has to wait waits for a batch of rows (of free slots), so that the
// threads wake each other a few times a ring rather than once a row.
struct RowRing {
    std::mutex lock;
    std::condition_variable changed;
    std::array<int, max_slots> statuses{};
    int slots = 0;
    int batch = 1;
    int filled = 0;
    int drained = 0;
    bool reader_done = false;  // no row will be filled any more
    bool stopped = false;      // the writer gives up: the reader reads no more
    bool reader_waiting = false;
    bool writer_waiting = false;
};

bool rows_for_writer(const RowRing& ring) {
    return ring.filled - ring.drained >= ring.batch || ring.reader_done;
}

bool slots_for_reader(const RowRing& ring) {
    return ring.slots - (ring.filled - ring.drained) >= ring.batch || ring.stopped;
}

// Reads `rows` rows at once; where that fails, one at a time, so that the
// rows before the first one that cannot be read are read and that row's
// status is known. Returns how many were read; *status is the failure of
// the next, if any.
int read_rows_or_find_failure(const RowPass& pass, RowBuffers& buffers, int row, int rows,
                              std::size_t slot, int* status) {
    *status = read_rows_at(pass, buffers, row, rows, slot);
    if (*status == MV_NOERR || rows == 1) return *status == MV_NOERR ? rows : 0;
    for (int k = 0; k < rows; ++k) {
        *status = read_rows_at(pass, buffers, row + k, 1, slot + static_cast<std::size_t>(k));
        if (*status != MV_NOERR) return k;
    }
    return rows;
}

void read_rows(const RowPass& pass, RowBuffers& buffers, RowRing& ring) {
    for (int row = 0; row < pass.rows;) {
        int free_slots;
        {
            std::unique_lock<std::mutex> guard(ring.lock);
            if (row - ring.drained == ring.slots) {
                ring.reader_waiting = true;
                ring.changed.wait(guard, [&] { return slots_for_reader(ring); });
                ring.reader_waiting = false;
            }
            if (ring.stopped) return;
            free_slots = ring.slots - (row - ring.drained);
        }
        const int slot = row % ring.slots;
        const int rows = std::min({free_slots, ring.slots - slot, pass.rows - row, ring.batch});
        int status;
        const int read = read_rows_or_find_failure(pass, buffers, row, rows,
                                                   static_cast<std::size_t>(slot), &status);
        bool wake;
        {
            const std::lock_guard<std::mutex> guard(ring.lock);
            std::fill_n(ring.statuses.begin() + slot, read, MV_NOERR);
            if (read < rows) ring.statuses[static_cast<std::size_t>(slot + read)] = status;
            row += read < rows ? read + 1 : rows;
            ring.filled = row;
            ring.reader_done = read < rows || row == pass.rows;
            wake = ring.writer_waiting && rows_for_writer(ring);
        }
        if (wake) ring.changed.notify_one();
        if (read < rows) return;
    }
}

PassResult write_rows(const RowPass& pass, const RowBuffers& buffers, RowRing& ring) {
    for (int row = 0; row < pass.rows; ++row) {
        const std::size_t slot = static_cast<std::size_t>(row % ring.slots);
        int status;
        {
            std::unique_lock<std::mutex> guard(ring.lock);
            if (ring.filled == row) {
                ring.writer_waiting = true;
                ring.changed.wait(guard, [&] { return rows_for_writer(ring); });
                ring.writer_waiting = false;
            }
            status = ring.statuses[slot];
        }
        if (status != MV_NOERR) return {PassFailure::read, status};
        status = write_row(pass, buffers, row, slot);
        if (status != NC_NOERR) return {PassFailure::write, status};
        bool wake;
        {
            const std::lock_guard<std::mutex> guard(ring.lock);
            ring.drained = row + 1;
            wake = ring.reader_waiting && slots_for_reader(ring);
        }
        if (wake) ring.changed.notify_one();
    }
    return {};
}

PassResult copy_rows_serially(const RowPass& pass, RowBuffers& buffers) {
    for (int row = 0; row < pass.rows; ++row) {
        int status = read_rows_at(pass, buffers, row, 1, 0);
        if (status != MV_NOERR) return {PassFailure::read, status};
        status = write_row(pass, buffers, row, 0);
        if (status != NC_NOERR) return {PassFailure::write, status};
    }
    return {};
}

}  // namespace

void scale_values(const float* values, int16_t* scaled, std::size_t n) {
    // scale_value in single precision, where the steps are exact for every
    // product that can fit: below 2^23 a float holds x + 0.5 exactly, and
    // its truncation toward zero is then that of the double. Larger
    // products fail the range test either way.
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) {
        const float product = values[i] * 100.0f;
        const float shifted = product + std::copysign(0.5f, product);
        const bool fits =
            (shifted > -32769.0f) & (shifted < 32768.0f) & (values[i] != MV_BAD_VALUE);
        scaled[i] = static_cast<int16_t>(static_cast<int>(fits ? shifted : -32768.0f));
    }
}

PassResult copy_rows(const RowPass& pass) {
    RowBuffers buffers;
    if (const int status = allocate(pass, buffers); status != 0)
        return {PassFailure::no_memory, status};
    if (pass.rows <= 1) return copy_rows_serially(pass, buffers);

    RowRing ring;
    ring.slots = static_cast<int>(buffers.slots);
    ring.batch = static_cast<int>(buffers.batch);
    std::thread reader;
    try {
        reader = std::thread(read_rows, std::cref(pass), std::ref(buffers), std::ref(ring));
    } catch (...) {
        // No second thread to be had: the same pass, one row after the other.
        return copy_rows_serially(pass, buffers);
    }
    const PassResult result = write_rows(pass, buffers, ring);
    {
        const std::lock_guard<std::mutex> guard(ring.lock);
        ring.stopped = true;
    }
    ring.changed.notify_one();
    reader.join();
    return result;
}
