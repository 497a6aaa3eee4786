// Compressed datasets: the preparation of the first read (an index of
// the rows of a dataset opened read-only, an expanded copy of one opened
// for writing), and the recompression of that copy. The records
// themselves are record_codec.cpp's; this file moves them between files.
#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

#include <sys/stat.h>

#include "internal.h"

namespace {

// Row buffers of one pass over an image of `columns` columns.
struct RowBuffers {
    std::unique_ptr<int16_t[]> values;
    std::unique_ptr<uint16_t[]> words;
    std::unique_ptr<uint8_t[]> graphics;

    bool allocate(std::size_t columns) {
        values.reset(new (std::nothrow) int16_t[columns]);
        words.reset(new (std::nothrow) uint16_t[columns]);
        graphics.reset(new (std::nothrow) uint8_t[columns]);
        return values && words && graphics;
    }
};

Window row_window(int64_t row, int16_t columns) {
    return {{static_cast<uint32_t>(row), 0}, {1, static_cast<uint32_t>(columns)}};
}

// Each section is read through a buffer of its own.
constexpr std::size_t section_buffer_bytes = std::size_t{1} << 16;

// Skips n value records; false when the section ends first.
bool skip_records(RecordReader& in, uint64_t n) {
    for (uint64_t i = 0; i < n;) {
        std::size_t used;
        i += skip_value_records(in.data(), in.available(), n - i, &used);
        in.position += used;
        if (i < n && !in.refill()) return false;
    }
    return true;
}

// The value section as a walk over its records finds it.
struct ValueSection {
    int64_t bytes = 0;
    // The first absolute record at or after the pixel asked for, which
    // starts a chain of differences that needs no record before it; the
    // pixel count when there is none.
    uint64_t absolute_pixel = 0;
    int64_t absolute_offset = 0;
};

// Walks the value records of all pixels without decoding them, to find
// where the graphics section begins and the first absolute record from
// pixel split_from on. Reports what decoding them would: 48 for a first
// record that is a difference, 32 for a short section.
int measure_value_section(RecordReader& in, uint64_t pixels, uint64_t split_from,
                          ValueSection* section) {
    const int64_t start = in.used_offset();
    if (pixels > 0) {
        if (in.available() == 0 && !in.refill()) return MV_EREADDATA;
        if (!(in.data()[0] & 0x80)) return MV_ECOMPRESSBYTE0;
    }
    uint64_t i = std::min(split_from, pixels);
    if (!skip_records(in, i)) return MV_EREADDATA;
    section->absolute_pixel = pixels;
    for (; i < pixels; ++i) {
        if (in.available() == 0 && !in.refill()) return MV_EREADDATA;
        if (in.data()[0] & 0x80) {
            section->absolute_pixel = i;
            section->absolute_offset = in.used_offset();
            break;
        }
        in.position += 1;  // a difference record
    }
    if (!skip_records(in, pixels - i)) return MV_EREADDATA;
    section->bytes = in.used_offset() - start;
    return MV_NOERR;
}

int read_value_row(RecordReader& in, int16_t* values, std::size_t n, int16_t* previous) {
    for (std::size_t c = 0; c < n;) {
        std::size_t used;
        c += decode_value_records(in.data(), in.available(), values + c, n - c, previous, &used);
        in.position += used;
        if (c < n && !in.refill()) return MV_EREADDATA;
    }
    return MV_NOERR;
}

int read_run_row(RecordReader& in, uint8_t* graphics, std::size_t n, RunState* state) {
    for (std::size_t placed = 0;;) {
        std::size_t used;
        placed += decode_run_records(in.data(), in.available(), graphics + placed, n - placed,
                                     state, &used);
        in.position += used;
        if (placed == n) return MV_NOERR;
        if (!in.refill()) return MV_EREADDATA;
    }
}

// Walks the graphics runs that cover the first `pixels` pixels, leaving in
// *state what the last of them owes to the pixels after. False when the
// section ends first.
bool skip_runs(RecordReader& in, uint64_t pixels, RunState* state) {
    for (uint64_t covered = 0; covered < pixels;) {
        while (in.available() < 2)
            if (!in.refill()) return false;
        const uint8_t byte = in.data()[0];
        covered += uint64_t{in.data()[1]} + 1;
        in.position += 2;
        if (covered > pixels) *state = {static_cast<std::size_t>(covered - pixels), byte};
    }
    return true;
}

// Rows of the expanded image written to the copy at once: few system
// calls, and a bounded buffer.
constexpr std::size_t block_bytes = std::size_t{1} << 19;

// A run of rows to expand: rows [first_row, end_row), whose value records
// begin at value_offset with `drop` records of the row before them.
struct ImagePart {
    int64_t first_row;
    int64_t end_row;
    int64_t value_offset;
    std::size_t drop;
    int64_t graphics_section;  // where the graphics section begins
};

// Decodes the rows of part and writes them into the copy by blocks of rows.
int expand_part(const Source& source, int copy, const ImageLayout& layout, const ImagePart& part) {
    const std::size_t n = static_cast<std::size_t>(std::max<int16_t>(layout.columns, 0));
    const std::size_t row_bytes = 2 * n;
    // Rows of no pixels (an image with no columns) go by in one block.
    const int64_t block_rows =
        row_bytes == 0 ? std::max<int64_t>(part.end_row - part.first_row, 1)
                       : static_cast<int64_t>(std::max<std::size_t>(block_bytes / row_bytes, 1));
    RowBuffers rows;
    std::unique_ptr<uint16_t[]> block(new (std::nothrow)
                                          uint16_t[static_cast<std::size_t>(block_rows) * n]);
    RecordReader values, graphics;
    if (!rows.allocate(n) || !block ||
        !values.start(source, part.value_offset, section_buffer_bytes) ||
        !graphics.start(source, part.graphics_section, section_buffer_bytes))
        return MV_ENOMEM;

    RunState runs;
    if (!skip_runs(graphics, static_cast<uint64_t>(part.first_row) * n, &runs)) return MV_EREADDATA;
    int16_t previous = 0;
    int status = read_value_row(values, rows.values.get(), part.drop, &previous);
    for (int64_t first = part.first_row; status == MV_NOERR && first < part.end_row;
         first += block_rows) {
        const int64_t count = std::min(block_rows, part.end_row - first);
        uint16_t* words = block.get();
        for (int64_t r = 0; r < count && status == MV_NOERR; ++r, words += n) {
            status = read_value_row(values, rows.values.get(), n, &previous);
            if (status == MV_NOERR) status = read_run_row(graphics, rows.graphics.get(), n, &runs);
            join_words(rows.values.get(), rows.graphics.get(), words, n);
        }
        if (status != MV_NOERR) break;
        const std::size_t bytes = static_cast<std::size_t>(count) * row_bytes;
        if (must_swap()) swap_byte_pairs(block.get(), bytes);
        if (!write_at(copy, block.get(), bytes,
                      layout.data_offset + first * static_cast<int64_t>(row_bytes), false))
            status = MV_EWRITEDATA;
    }
    return status;
}

}  // namespace

// Writes the expanded image into the copy, whose header is in place. The
// value records form one chain of differences from the first pixel to
// the last, but an absolute record starts it afresh: from the first one
// past the middle of the image, a second thread expands the rows after
// it while this one expands those before. Each part reads the value and
// graphics sections side by side, so that its rows are written once.
int expand_image(const Source& source, int copy, const ImageLayout& layout) {
    const std::size_t n = static_cast<std::size_t>(std::max<int16_t>(layout.columns, 0));
    const int64_t rows = std::max<int16_t>(layout.rows, 0);
    const uint64_t pixels = static_cast<uint64_t>(rows) * n;
    RecordReader values;
    if (!values.start(source, header_block_bytes, section_buffer_bytes)) return MV_ENOMEM;
    ValueSection section;
    int status =
        measure_value_section(values, pixels, static_cast<uint64_t>(rows / 2) * n, &section);
    if (status != MV_NOERR) return status;

    const int64_t graphics_section = header_block_bytes + section.bytes;
    ImagePart whole{0, rows, header_block_bytes, 0, graphics_section};
    const int64_t split_row =
        n == 0 ? rows : static_cast<int64_t>((section.absolute_pixel + n - 1) / n);
    if (split_row <= 0 || split_row >= rows || !library_threads_allowed())
        return expand_part(source, copy, layout, whole);

    const ImagePart second{
        split_row, rows, section.absolute_offset,
        static_cast<std::size_t>(static_cast<uint64_t>(split_row) * n - section.absolute_pixel),
        graphics_section};
    ImagePart first = whole;
    first.end_row = split_row;
    int second_status = MV_NOERR;
    std::thread helper;
    try {
        helper = std::thread([&] { second_status = expand_part(source, copy, layout, second); });
    } catch (const std::bad_alloc&) {
        return MV_ENOMEM;
    } catch (...) {
        // No second thread to be had: one part after the other.
        return expand_part(source, copy, layout, whole);
    }
    status = expand_part(source, copy, layout, first);
    helper.join();
    // The failure of the earlier rows is the one a single pass would meet.
    return status != MV_NOERR ? status : second_status;
}

namespace {

// Output written in order through a buffer, by absolute offsets.
struct SectionWriter {
    static constexpr std::size_t buffer_bytes = 1 << 16;
    int fd;
    int64_t offset = 0;
    std::unique_ptr<uint8_t[]> buffer{new (std::nothrow) uint8_t[buffer_bytes]};
    std::size_t used = 0;

    explicit SectionWriter(int file) : fd(file) {}

    bool put(const uint8_t* bytes, std::size_t length) {
        if (used + length > buffer_bytes && !flush()) return false;
        if (length > buffer_bytes) {
            if (!write_at(fd, bytes, length, offset, false)) return false;
            offset += static_cast<int64_t>(length);
            return true;
        }
        std::memcpy(buffer.get() + used, bytes, length);
        used += length;
        return true;
    }
    bool flush() {
        if (used > 0 && !write_at(fd, buffer.get(), used, offset, false)) return false;
        offset += static_cast<int64_t>(used);
        used = 0;
        return true;
    }
};

// Writes the compressed form of the expanded copy into out.
int write_compressed(int copy, int out, const ImageLayout& layout) {
    const std::size_t columns = static_cast<std::size_t>(std::max<int16_t>(layout.columns, 0));
    RowBuffers rows;
    std::unique_ptr<uint8_t[]> records(new (std::nothrow) uint8_t[2 * columns + 2]);
    std::unique_ptr<uint8_t[]> header(new (std::nothrow) uint8_t[header_block_bytes]);
    SectionWriter writer(out);
    if (!rows.allocate(columns) || !records || !header || !writer.buffer) return MV_ENOMEM;

    // The header block: the copy's header row, cut or padded to 1024 bytes.
    const std::size_t head =
        static_cast<std::size_t>(std::min<int64_t>(layout.data_offset, header_block_bytes));
    if (!read_at(copy, header.get(), head, 0)) return MV_EREADDATA;
    std::memset(header.get() + head, 0, header_block_bytes - head);
    if (!writer.put(header.get(), header_block_bytes)) return MV_EWRITEDATA;

    int16_t previous = 0;
    for (int64_t r = 0; r < layout.rows; ++r) {
        if (read_window(copy, rows.words.get(), layout, row_window(r, layout.columns), nullptr) !=
            MV_NOERR)
            return MV_EREADDATA;
        split_words(rows.values.get(), nullptr, rows.words.get(), columns);
        const std::size_t used =
            encode_value_records(rows.values.get(), columns, r == 0, &previous, records.get());
        if (!writer.put(records.get(), used)) return MV_EWRITEDATA;
    }
    for (int64_t r = 0; r < layout.rows; ++r) {
        if (read_window(copy, rows.words.get(), layout, row_window(r, layout.columns), nullptr) !=
            MV_NOERR)
            return MV_EREADDATA;
        split_words(nullptr, rows.graphics.get(), rows.words.get(), columns);
        const std::size_t used = encode_run_records(rows.graphics.get(), columns, records.get());
        if (!writer.put(records.get(), used)) return MV_EWRITEDATA;
    }
    // Synced here: once the new file takes the dataset's place, a lost
    // write could no longer be reported.
    if (!writer.flush() || !sync_file(out)) return MV_EWRITEDATA;
    return MV_NOERR;
}

}  // namespace

int decompress_dataset(Dataset& ds) {
    Descriptor copy(create_temporary_file());
    if (!copy) return MV_ECOMPRESSED;

    std::unique_ptr<uint8_t[]> header(new (std::nothrow) uint8_t[header_block_bytes]);
    if (!header) return MV_ENOMEM;

    if (!read_at(ds.current, header.get(), header_block_bytes, 0)) return MV_EREADDATA;
    if (!write_at(copy.get(), header.get(), header_block_bytes, 0, false)) return MV_EWRITEDATA;
    // The copy keeps the whole header block ahead of row 0, and completes
    // a longer header row with zeros.
    const int64_t data_offset = std::max<int64_t>(header_block_bytes, int64_t{ds.columns} * 2);
    if (!write_zeros_at(copy.get(), data_offset - header_block_bytes, header_block_bytes))
        return MV_EWRITEDATA;

    const ImageLayout layout{data_offset, ds.rows, ds.columns, 2};
    const int status = expand_image(ds.current, copy.get(), layout);
    if (status != MV_NOERR) return status;

    // The copy takes the dataset file's place behind the same descriptor
    // number, which closes the dataset file. Its identity, noted first,
    // tells a child of fork() that finds this step done that the copy is
    // complete.
    struct stat copy_file;
    if (::fstat(copy.get(), &copy_file) != 0) return MV_ECOMPRESSED;
    ds.copy_identity = {static_cast<uint64_t>(copy_file.st_dev),
                        static_cast<uint64_t>(copy_file.st_ino)};
    ds.data_offset = data_offset;
    if (!replace_descriptor(copy.get(), ds.current)) return MV_ECOMPRESSED;
    copy.release();
    ds.expanded.store(true, std::memory_order_release);
    return MV_NOERR;
}

namespace {

// Whether the dataset's descriptor already stands for its expanded copy:
// a child of fork() may find the copy put in place by a thread of its
// parent, which did not live to mark it so.
bool copy_in_place(const Dataset& ds) {
    struct stat current;
    return ds.copy_identity.inode != 0 && ::fstat(ds.current, &current) == 0 &&
           static_cast<uint64_t>(current.st_dev) == ds.copy_identity.device &&
           static_cast<uint64_t>(current.st_ino) == ds.copy_identity.inode;
}

// Ends the claim on the first read's preparation on every path out.
struct PreparationClaim {
    OnceState& state;
    bool ok = false;
    ~PreparationClaim() { finish_once(state, ok); }
};

}  // namespace

int compression_to_read(const Dataset& ds, Compression* compression) {
    *compression = Compression::none;
    if (ds.pixel_size != 2 || (ds.data_id != DATA_VISIBLE && ds.data_id != DATA_INFRARED) ||
        ds.expanded.load(std::memory_order_acquire))
        return MV_NOERR;
    if (done_once(ds.prepared)) {
        *compression = Compression::record_1b;
        return MV_NOERR;
    }
    if (const int status = read_compression(ds, compression); status != MV_NOERR) return status;
    return *compression == Compression::unsupported ? MV_ECOMPRESSION : MV_NOERR;
}

int prepare_compressed(Dataset& ds) {
    // Threads that arrive together wait here for the first; a failed
    // preparation leaves the dataset as it was, and the next read tries
    // it again from the start, as it would alone.
    const OnceClaim claim = claim_once(ds.prepared);
    if (claim == OnceClaim::done) return MV_NOERR;
    PreparationClaim held{ds.prepared};
    if (ds.access_mode == MV_WRITE) {
        if (claim == OnceClaim::taken_over && copy_in_place(ds)) {
            ds.expanded.store(true, std::memory_order_release);
            held.ok = true;
            return MV_NOERR;
        }
        const int status = decompress_dataset(ds);
        held.ok = status == MV_NOERR;
        return status;
    }
    int64_t failed_at = -1;
    const int status =
        build_row_index(ds.source, ds.rows, ds.columns, &ds.index, index_part_bytes, &failed_at);
    if (status == MV_EREADDATA || status == MV_ECOMPRESSBYTE0)
        ds.failure_byte.store(failed_at, std::memory_order_relaxed);
    held.ok = status == MV_NOERR;
    return status;
}

int compress_dataset(Dataset& ds) {
    Replacement replacement;
    if (const int status = begin_replacement(ds.place, &replacement); status != MV_NOERR)
        return status;

    int status = write_compressed(ds.current, replacement.file.get(), layout_of(ds));
    if (status == MV_NOERR) status = commit_replacement(ds.place, &replacement);
    if (status != MV_NOERR) {
        abandon_replacement(&replacement);
        return status;
    }
    // The new file takes the copy's place behind the descriptor number,
    // which closes the copy and so deletes it.
    if (!replace_descriptor(replacement.file.get(), ds.current)) return MV_ECOMPRESSED;
    replacement.file.release();
    ds.expanded.store(false, std::memory_order_relaxed);
    ds.data_offset = int64_t{ds.columns} * 2;
    return MV_NOERR;
}

bool RecordReader::start(const Source& from, int64_t at, std::size_t bytes) {
    source = from;
    offset = at;
    length = position = 0;
    if (capacity != bytes) {
        buffer.reset(new (std::nothrow) uint8_t[bytes]);
        capacity = buffer ? bytes : 0;
    }
    return buffer != nullptr;
}

bool RecordReader::refill() {
    const std::size_t left = available();
    std::memmove(buffer.get(), data(), left);
    const int64_t got = read_up_to(source, buffer.get() + left, capacity - left, offset);
    if (got <= 0) return false;
    offset += got;
    length = left + static_cast<std::size_t>(got);
    position = 0;
    return true;
}
