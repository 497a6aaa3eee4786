// The top of the read path: the two public reads. A window is checked,
// the dataset prepared for it (a compressed one indexed or expanded once),
// and its rows read by blocks through the dataset's layout (plain rows,
// plain_layout.cpp, or the row index, row_index.cpp) and calibrated, from
// whatever source the dataset was opened on.
#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <thread>

#include "internal.h"

namespace {

// Whether a window's span of one dimension lies in an extent of pixels.
// In 64 bits, so that no count wraps back into the image. A count of 0
// fits at every start from 0 to the extent, as in netCDF, so that an
// empty window reads the same wherever it starts. An extent below 0 (-1:
// not defined) has no place for a window.
bool inside(uint32_t start, uint32_t count, int16_t extent) {
    if (extent < 0) return false;
    if (count == 0) return int64_t{start} <= extent;
    const int64_t last = int64_t{start} + count - 1;
    return int64_t{start} < extent && last < extent;
}

// A window is read and converted a block of rows at a time, through a raw
// buffer that stays in the cache, rather than through a raw copy of the
// whole window: a whole image then costs one pass over the caller's
// buffer, and no allocation of its size. A row of the widest image (32767
// two-byte pixels) fits in one block.
constexpr std::size_t raw_block_bytes = std::size_t{64} << 10;

// A raw buffer of `bytes` bytes, held as 16-bit words so that 2-byte
// pixels are read as words; 1-byte pixels use it as bytes.
uint16_t* new_raw_buffer(std::size_t bytes) { return new (std::nothrow) uint16_t[(bytes + 1) / 2]; }

// Rows of the window read at a time: as many whole rows as fill a block,
// at least one; every row at once when the rows are empty.
uint32_t rows_per_block(const Window& window, int16_t pixel_size) {
    const std::size_t row_bytes =
        std::size_t{window.count[1]} * static_cast<std::size_t>(pixel_size);
    if (row_bytes == 0) return window.count[0];
    return static_cast<uint32_t>(std::min<std::size_t>(
        window.count[0], std::max<std::size_t>(raw_block_bytes / row_bytes, 1)));
}

// The rows of the window from `first` on, at most `rows` of them.
Window rows_of(const Window& window, uint32_t first, uint32_t rows) {
    return {{window.start[0] + first, window.start[1]},
            {std::min(rows, window.count[0] - first), window.count[1]}};
}

std::size_t value_size(int16_t type) { return type == MV_FLOAT ? sizeof(float) : 1; }

// The buffers of one read, allocated before the dataset is prepared for
// it, so that a failure to allocate them leaves no index behind.
struct ReadBuffers {
    // What a pixel that cannot be calibrated reads as (the caller's, or
    // MV_BAD_VALUE).
    float bad_value = MV_BAD_VALUE;
    uint32_t block_rows = 0;
    std::unique_ptr<uint16_t[]> raw;
    std::unique_ptr<uint8_t[]> graphics;
    DecodeBuffers decode;  // for a dataset read in place
};

bool allocate_read_buffers(const Dataset& ds, const Window& window, bool graphics_variable,
                           int16_t type, bool in_place, ReadBuffers* buffers) {
    buffers->block_rows = rows_per_block(window, ds.pixel_size);
    const std::size_t block_pixels = std::size_t{buffers->block_rows} * window.count[1];
    buffers->raw.reset(new_raw_buffer(block_pixels * static_cast<std::size_t>(ds.pixel_size)));
    if (!buffers->raw) return false;
    // Graphics bytes go straight into the caller's buffer; other types
    // through this.
    if (graphics_variable && type != MV_BYTE) {
        buffers->graphics.reset(new (std::nothrow) uint8_t[block_pixels]);
        if (!buffers->graphics) return false;
    }
    return !in_place || allocate_decode_buffers(ds.columns, &buffers->decode);
}

// The part of the image that a shifted window shows, with where it goes
// in the window.
struct ShownPart {
    Span rows;
    Span columns;
    bool any;    // false when the window lies wholly outside the image
    bool whole;  // the window shows nothing but image pixels
};

ShownPart shown_part(const Window& window, const Shifts& shifts, int16_t rows, int16_t columns) {
    ShownPart part{};
    part.any =
        clip_span(window.start[0], window.count[0], shifts.vertical, rows, &part.rows) &&
        clip_span(window.start[1], window.count[1], shifts.horizontal, columns, &part.columns);
    part.whole =
        part.any && part.rows.count == window.count[0] && part.columns.count == window.count[1];
    return part;
}

// read_window's work for a dataset read in place: the window's pixel
// words in the host's order, decoded from the records (T uint16_t, no
// table); or, for counts read as floats, their values calibrated straight
// into the caller's buffer, with no pass over words between (T float,
// the counts table). Pixels shifted in from outside the image are
// `outside`: those of a word of 0.
template <typename T>
int read_indexed_window(const Dataset& ds, ReadBuffers& buffers, const Window& window,
                        const Shifts& shifts, T* out, T outside, const float* table) {
    const ShownPart part = shown_part(window, shifts, ds.rows, ds.columns);
    if (!part.whole) std::fill_n(out, std::size_t{window.count[0]} * window.count[1], outside);
    if (!part.any) return MV_NOERR;
    return decode_value_rows(ds.source, *ds.index, buffers.decode, part.rows.first, part.rows.count,
                             part.columns.first, part.columns.count,
                             {out + static_cast<std::size_t>(part.rows.skip) * window.count[1] +
                                  static_cast<std::size_t>(part.columns.skip),
                              window.count[1], table});
}

// The caller's bad value in place of MV_BAD_VALUE, over values just
// written (a plain read's block of rows, still in the cache; a compressed
// read's window): cheaper here than as a pass of the caller's afterwards.
void give_bad_value(float* values, std::size_t n, float bad_value) {
    if (std::bit_cast<uint32_t>(bad_value) == std::bit_cast<uint32_t>(MV_BAD_VALUE)) return;
    // Eight at a time, a loop of fixed length that the compiler makes
    // vector instructions of at -O2 (a plain loop it leaves scalar, which
    // took four times as long as the read's calibration).
    constexpr std::size_t lanes = 8;
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes)
        for (std::size_t k = i; k < i + lanes; ++k)
            values[k] = values[k] == MV_BAD_VALUE ? bad_value : values[k];
    for (; i < n; ++i) values[i] = values[i] == MV_BAD_VALUE ? bad_value : values[i];
}

// Both reads below read every block before a failure of conversion (a
// type that does not fit, an unknown channel) counts, so that a window
// that cannot be read fails as unreadable, as when it was read whole.
struct RowsRead {
    int reading = MV_NOERR;
    int conversion = MV_NOERR;
    int status() const { return reading != MV_NOERR ? reading : conversion; }
};

RowsRead read_data_rows(const Dataset& ds, ReadBuffers& buffers, const Window& window,
                        const Shifts& shifts, void* out, int16_t type) {
    RowsRead result;
    if (ds.index && type == MV_FLOAT) {
        if (const float* table = counts_table(ds)) {
            result.reading = read_indexed_window(ds, buffers, window, shifts,
                                                 static_cast<float*>(out), table[0], table);
            if (result.reading == MV_NOERR)
                give_bad_value(static_cast<float*>(out),
                               std::size_t{window.count[0]} * window.count[1], buffers.bad_value);
            return result;
        }
    }
    auto* place = static_cast<unsigned char*>(out);
    uint32_t first = 0;
    do {
        const Window block = rows_of(window, first, buffers.block_rows);
        result.reading =
            ds.index ? read_indexed_window(ds, buffers, block, shifts, buffers.raw.get(),
                                           uint16_t{0}, nullptr)
                     : read_window(ds.source, buffers.raw.get(), layout_of(ds), block, &shifts);
        if (result.reading != MV_NOERR) return result;
        const std::size_t n = std::size_t{block.count[0]} * block.count[1];
        if (result.conversion == MV_NOERR) {
            result.conversion = calibrate_window(ds, place, buffers.raw.get(), n, type);
            if (type == MV_FLOAT)
                give_bad_value(reinterpret_cast<float*>(place), n, buffers.bad_value);
        }
        place += n * value_size(type);
        first += block.count[0];
    } while (first < window.count[0]);
    return result;
}

// Windows of at least this many pixels of a dataset read in place are
// decoded by two threads, each taking half the rows: decoding, not the
// file, is then the cost.
constexpr std::size_t parallel_pixels = std::size_t{1} << 20;

int read_data_variable(const Dataset& ds, ReadBuffers& buffers, const Window& window, void* out,
                       int16_t type) {
    Shifts shifts;
    if (header_word(ds, OFFSET_VERTICAL_SHIFT, &shifts.vertical) != 0 ||
        header_word(ds, OFFSET_HORIZONTAL_SHIFT, &shifts.horizontal) != 0)
        return MV_EREADATT;
    if (!ds.index || std::size_t{window.count[0]} * window.count[1] < parallel_pixels ||
        window.count[0] < 2 || !library_threads_allowed())
        return read_data_rows(ds, buffers, window, shifts, out, type).status();

    const uint32_t upper_rows = window.count[0] / 2;
    const Window upper = rows_of(window, 0, upper_rows);
    const Window lower = rows_of(window, upper_rows, window.count[0] - upper_rows);
    void* lower_out = static_cast<unsigned char*>(out) +
                      std::size_t{upper_rows} * window.count[1] * value_size(type);
    ReadBuffers helper_buffers;
    helper_buffers.bad_value = buffers.bad_value;
    RowsRead lower_read;
    std::thread helper;
    if (allocate_read_buffers(ds, lower, false, type, true, &helper_buffers)) {
        try {
            helper = std::thread([&] {
                lower_read = read_data_rows(ds, helper_buffers, lower, shifts, lower_out, type);
            });
        } catch (...) {
            // No second thread to be had: one half after the other.
        }
    }
    const RowsRead upper_read = read_data_rows(ds, buffers, upper, shifts, out, type);
    if (helper.joinable())
        helper.join();
    else
        lower_read = read_data_rows(ds, buffers, lower, shifts, lower_out, type);
    // As one pass would: the first failure to read, then the first of
    // conversion.
    if (upper_read.reading != MV_NOERR) return upper_read.reading;
    if (lower_read.reading != MV_NOERR) {
        if (helper_buffers.decode.failed_at >= 0)
            buffers.decode.failed_at = helper_buffers.decode.failed_at;
        return lower_read.reading;
    }
    return upper_read.conversion != MV_NOERR ? upper_read.conversion : lower_read.conversion;
}

// One block of rows of the graphics bytes, into bytes.
int read_graphics_block(const Dataset& ds, ReadBuffers& buffers, const Window& block,
                        uint8_t* bytes) {
    if (ds.index)
        return decode_graphics_rows(ds.source, *ds.index, buffers.decode, block.start[0],
                                    block.count[0], block.start[1], block.count[1], bytes,
                                    block.count[1]);
    // Words stay in the file's order: the graphics nibble is the low half
    // of each word's less significant byte, the second one of a big-endian
    // file's words.
    const int status =
        read_window(ds.source, buffers.raw.get(), layout_of(ds), block, nullptr, true);
    if (status != MV_NOERR) return status;
    const std::size_t low_byte = must_swap() != host_is_big_endian() ? 1 : 0;
    const std::size_t n = std::size_t{block.count[0]} * block.count[1];
    const auto* low = reinterpret_cast<const uint8_t*>(buffers.raw.get()) + low_byte;
    for (std::size_t i = 0; i < n; ++i) bytes[i] = low[2 * i] & 0x0F;
    return MV_NOERR;
}

int read_graphics_variable(const Dataset& ds, ReadBuffers& buffers, const Window& window, void* out,
                           int16_t type) {
    if (ds.graphics == -1 || (ds.data_id != DATA_VISIBLE && ds.data_id != DATA_INFRARED))
        return MV_EBADVARID;
    auto* place = static_cast<unsigned char*>(out);
    int conversion = MV_NOERR;
    uint32_t first = 0;
    do {
        const Window block = rows_of(window, first, buffers.block_rows);
        uint8_t* bytes = type == MV_BYTE ? place : buffers.graphics.get();
        const int status = read_graphics_block(ds, buffers, block, bytes);
        if (status != MV_NOERR) return status;
        const std::size_t n = std::size_t{block.count[0]} * block.count[1];
        if (conversion == MV_NOERR && type != MV_BYTE)
            conversion = convert_bytes(place, buffers.graphics.get(), type, n);
        place += n * value_size(type);
        first += block.count[0];
    } while (first < window.count[0]);
    return conversion;
}

}  // namespace

int get_vara(int id, int varid, const uint32_t start[2], const uint32_t count[2], void* out,
             int16_t type, float bad_value) {
    Dataset* ds = find_dataset(id);
    if (ds == nullptr) return MV_EBADID;
    if (ds->define_mode != 0) return MV_EINDEFINE;

    if (!inside(start[0], count[0], ds->rows) || !inside(start[1], count[1], ds->columns))
        return MV_EINDEX;
    if (count[0] == 0 || count[1] == 0) {
        // Nothing to read: the variable is checked, the file is not touched.
        if (varid == 0 || (varid == 1 && ds->graphics == 1)) return MV_NOERR;
        return MV_EBADVARID;
    }

    Compression compression;
    int status = compression_to_read(*ds, &compression);
    if (status != MV_NOERR) return status;
    const bool compressed = compression == Compression::record_1b;
    const Window window{{start[0], start[1]}, {count[0], count[1]}};
    ReadBuffers buffers;
    buffers.bad_value = bad_value;
    if (!allocate_read_buffers(*ds, window, varid == 1, type,
                               compressed && ds->access_mode == MV_READ, &buffers))
        return MV_ENOMEM;
    if (compressed && (status = prepare_compressed(*ds)) != MV_NOERR) {
        const int changed = check_stamp(ds->current, ds->stamp);
        return changed != MV_NOERR ? changed : status;
    }
    if (varid != 0 && varid != 1) return MV_EBADVARID;

    status = varid == 0 ? read_data_variable(*ds, buffers, window, out, type)
                        : read_graphics_variable(*ds, buffers, window, out, type);
    if (status == MV_EREADDATA && buffers.decode.failed_at >= 0)
        ds->failure_byte.store(buffers.decode.failed_at, std::memory_order_relaxed);
    // A file written since it was opened fails the read, whatever it
    // gave: its bytes may be the new file's, read through the old header
    // or index.
    if (const int changed = check_stamp(ds->current, ds->stamp); changed != MV_NOERR)
        return changed;
    return status;
}

int mv_get_vara_float(int id, int varid, const uint32_t start[2], const uint32_t count[2],
                      float* out) {
    try {
        return get_vara(id, varid, start, count, out, MV_FLOAT);
    } catch (...) {
        return status_of_exception();
    }
}

int mv_get_vara_float_bad(int id, int varid, const uint32_t start[2], const uint32_t count[2],
                          float bad_value, float* out) {
    try {
        return get_vara(id, varid, start, count, out, MV_FLOAT, bad_value);
    } catch (...) {
        return status_of_exception();
    }
}

int mv_get_vara_uchar(int id, int varid, const uint32_t start[2], const uint32_t count[2],
                      unsigned char* out) {
    try {
        return get_vara(id, varid, start, count, out, MV_BYTE);
    } catch (...) {
        return status_of_exception();
    }
}

int mv_inq_failure_byte(int id, int64_t* offset) {
    const Dataset* ds = find_dataset(id);
    if (ds == nullptr) return MV_EBADID;
    if (offset != nullptr) *offset = ds->failure_byte.load(std::memory_order_relaxed);
    return MV_NOERR;
}
