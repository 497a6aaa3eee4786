// Compressed datasets: expansion into a temporary copy on first read,
// recompression of a copy opened for writing, and the end of define mode.
//
// Layout after the 1024-byte header block: one value record per pixel
// (absolute, 2 bytes: 1000svvv vvvvvvvv; difference, 1 byte: 0sdddddd
// from the previous pixel, across row ends), then graphics runs of two
// bytes (graphics byte, run length - 1).
#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

namespace {

constexpr int max_difference = 63;
constexpr int max_run = 256;
constexpr std::size_t copy_block_bytes = 512;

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

bool write_zeros(std::FILE* stream, int64_t count) {
    static const uint8_t zeros[4096] = {};
    while (count > 0) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<int64_t>(count, sizeof zeros));
        if (std::fwrite(zeros, 1, chunk, stream) != chunk) return false;
        count -= static_cast<int64_t>(chunk);
    }
    return true;
}

// Reads one section of the compressed file in order, through a buffer of
// its own and by absolute offsets, so that the value and the graphics
// sections can be read side by side.
struct SectionReader {
    static constexpr std::size_t buffer_bytes = 1 << 16;
    int fd;
    int64_t offset;
    std::unique_ptr<uint8_t[]> buffer{new (std::nothrow) uint8_t[buffer_bytes]};
    std::size_t length = 0;
    std::size_t position = 0;

    SectionReader(int file, int64_t start) : fd(file), offset(start) {}

    // The next byte, or -1 at the end of the file or on a read error.
    int next() {
        if (position < length) return buffer[position++];
        return refill() ? buffer[position++] : -1;
    }

    bool refill() {
        const ssize_t got = pread(fd, buffer.get(), buffer_bytes, static_cast<off_t>(offset));
        if (got <= 0) return false;
        offset += got;
        length = static_cast<std::size_t>(got);
        position = 0;
        return true;
    }
};

// Counting records is a walk from one record to the next, bound by each
// byte's load. It goes faster by blocks of 8 bytes that start on a
// record: the top bits of the 8 bytes fix how many records begin in the
// block and whether the last of them runs on into the byte after it.
struct BlockCount {
    uint8_t records;
    uint8_t runs_on;
};
using BlockTable = std::array<BlockCount, 256>;

constexpr BlockTable make_block_table() {
    BlockTable table{};
    for (int top_bits = 0; top_bits < 256; ++top_bits) {
        int records = 0;
        bool second_byte = false;
        for (int b = 0; b < 8; ++b) {
            if (second_byte) {
                second_byte = false;
            } else {
                ++records;
                second_byte = (top_bits >> b) & 1;
            }
        }
        table[static_cast<std::size_t>(top_bits)] = {static_cast<uint8_t>(records),
                                                      static_cast<uint8_t>(second_byte)};
    }
    return table;
}
constexpr BlockTable block_table = make_block_table();

// Bit b of the result is the top bit of bytes[b], for 8 bytes.
unsigned top_bits(const uint8_t* bytes) {
    uint64_t word;
    std::memcpy(&word, bytes, 8);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    word &= 0x8080808080808080u;
    return static_cast<unsigned>((word * 0x0002040810204081u) >> 56);
}

// Walks the value records of all pixels without decoding them, to find
// where the graphics section begins. Reports what decoding them would:
// 48 for a first record that is a difference, 32 for a short section.
int measure_value_section(SectionReader& in, uint64_t pixels, int64_t* bytes) {
    const int64_t start = in.offset;
    uint64_t i = 0;
    if (pixels > 0) {
        const int lead = in.next();
        if (lead < 0) return MV_EREADDATA;
        if (!(lead & 0x80)) return MV_ECOMPRESSBYTE0;
        if (in.next() < 0) return MV_EREADDATA;
        i = 1;
    }
    while (i < pixels) {
        const uint8_t* section = in.buffer.get();
        std::size_t at = in.position;
        // Blocks that leave at least one record to count, with the byte
        // after them in the buffer too.
        while (pixels - i > 8 && at + 9 < in.length) {
            const BlockCount count = block_table[top_bits(section + at)];
            i += count.records;
            at += 8 + count.runs_on;
        }
        const std::size_t safe_end = in.length > 0 ? in.length - 1 : 0;
        for (; i < pixels && at < safe_end; ++i) at += 1 + (section[at] >> 7);
        in.position = at;
        if (i == pixels) break;
        const int lead = in.next();
        if (lead < 0) return MV_EREADDATA;
        if ((lead & 0x80) && in.next() < 0) return MV_EREADDATA;
        ++i;
    }
    *bytes = in.offset - static_cast<int64_t>(in.length - in.position) - start;
    return MV_NOERR;
}

// The value a record gives: an absolute record (bit 7 of lead set) from
// its two bytes, a difference record from the value before it. A corrupt
// chain wraps, as 16-bit words do.
int16_t record_value(int lead, int low, int16_t previous) {
    if (lead & 0x80) {
        const int magnitude = ((lead & 0x07) << 8) | low;
        return static_cast<int16_t>((lead & 0x08) ? -magnitude : magnitude);
    }
    const int difference = lead & 0x3F;
    return static_cast<int16_t>(previous + ((lead & 0x40) ? -difference : difference));
}

// Decodes the value records of one row, continuing the chain of
// differences from *previous. The section is known to be complete. The
// chain and the buffer place stay in locals, so that the loop runs in
// registers rather than through memory.
void decode_values(SectionReader& in, int16_t* values, std::size_t n, int16_t* previous) {
    int16_t last = *previous;
    std::size_t c = 0;
    while (c < n) {
        // Records that lie whole in the buffer, without a check per byte.
        const uint8_t* bytes = in.buffer.get();
        std::size_t at = in.position;
        const std::size_t safe_end = in.length > 0 ? in.length - 1 : 0;
        for (; c < n && at < safe_end; ++c) {
            const int lead = bytes[at++];
            const int low = (lead & 0x80) ? bytes[at++] : 0;
            values[c] = last = record_value(lead, low, last);
        }
        in.position = at;
        if (c == n) break;
        // A record at the buffer's end: byte by byte, refilling.
        const int lead = in.next();
        const int low = (lead & 0x80) ? in.next() : 0;
        values[c++] = last = record_value(lead, low, last);
    }
    *previous = last;
}

// Decodes the graphics runs that cover one row. A run may reach into the
// rows after it: what does not fit is left in *remainder of *run_byte.
int decode_runs(SectionReader& in, uint8_t* graphics, std::size_t n, std::size_t* remainder,
                uint8_t* run_byte) {
    std::size_t placed = std::min(*remainder, n);
    std::fill_n(graphics, placed, *run_byte);
    *remainder -= placed;
    while (placed < n) {
        const int byte = in.next();
        const int length = in.next();
        if (byte < 0 || length < 0) return MV_EREADDATA;
        *run_byte = static_cast<uint8_t>(byte);
        const std::size_t run = static_cast<std::size_t>(length) + 1;
        const std::size_t fits = std::min(run, n - placed);
        std::fill_n(graphics + placed, fits, *run_byte);
        placed += fits;
        *remainder = run - fits;
    }
    return MV_NOERR;
}

// Writes the expanded image into the copy, whose header is in place: the
// value and graphics sections are read side by side, so that every row is
// written once, in order.
int expand_image(int fd, std::FILE* out, const ImageLayout& layout, RowBuffers& buffers) {
    const std::size_t n = static_cast<std::size_t>(std::max<int16_t>(layout.columns, 0));
    const uint64_t pixels = uint64_t(std::max<int16_t>(layout.rows, 0)) * n;
    SectionReader values(fd, header_block_bytes);
    if (!values.buffer) return MV_ENOMEM;
    int64_t value_bytes = 0;
    int status = measure_value_section(values, pixels, &value_bytes);
    if (status != MV_NOERR) return status;

    values = SectionReader(fd, header_block_bytes);
    SectionReader graphics(fd, header_block_bytes + value_bytes);
    if (!values.buffer || !graphics.buffer) return MV_ENOMEM;
    int16_t previous = 0;
    std::size_t remainder = 0;
    uint8_t run_byte = 0;
    for (int16_t r = 0; r < layout.rows; ++r) {
        decode_values(values, buffers.values.get(), n, &previous);
        status = decode_runs(graphics, buffers.graphics.get(), n, &remainder, &run_byte);
        if (status != MV_NOERR) return status;
        join_words(buffers.values.get(), buffers.graphics.get(), buffers.words.get(), n);
        status = write_window(out, buffers.words.get(), layout, row_window(r, layout.columns));
        if (status != MV_NOERR) return status;
    }
    return MV_NOERR;
}

// Encodes one row of values as records, continuing the chain from
// *previous; returns the bytes used in out (at most 2 per value).
std::size_t encode_values(const int16_t* values, std::size_t n, bool first_row, int16_t* previous,
                          uint8_t* out) {
    std::size_t used = 0;
    for (std::size_t c = 0; c < n; ++c) {
        const int v = values[c];
        const int difference = v - *previous;
        if (!(first_row && c == 0) && std::abs(difference) <= max_difference) {
            out[used++] = static_cast<uint8_t>((difference < 0 ? 0x40 : 0) | std::abs(difference));
        } else {
            const int magnitude = std::abs(v);
            out[used++] = static_cast<uint8_t>(0x80 | (v < 0 ? 0x08 : 0) | ((magnitude >> 8) & 0x07));
            out[used++] = static_cast<uint8_t>(magnitude & 0xFF);
        }
        *previous = static_cast<int16_t>(v);
    }
    return used;
}

// Encodes one row of graphics bytes as runs that end at the row's end;
// returns the bytes used in out (at most 2 per pixel).
std::size_t encode_runs(const uint8_t* graphics, std::size_t n, uint8_t* out) {
    std::size_t used = 0;
    for (std::size_t c = 0; c < n;) {
        std::size_t run = 1;
        while (c + run < n && graphics[c + run] == graphics[c] && run < max_run) ++run;
        out[used++] = graphics[c];
        out[used++] = static_cast<uint8_t>(run - 1);
        c += run;
    }
    return used;
}

// The file that path names, through any symbolic links, so that a
// replacement lands where the dataset really lies.
std::string resolved_path(const char* path) {
    char* real = realpath(path, nullptr);
    if (real == nullptr) return path;
    std::string result(real);
    std::free(real);
    return result;
}

// The directory part of path, where a file beside it goes.
std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A new file beside target with target's permissions, for writing the
// compressed form before it replaces the dataset. Where the file system
// allows, the file has no name until it is complete (*name stays empty),
// so that a process that dies while writing it leaves nothing behind.
std::FILE* create_sibling(const std::string& target, std::string* name) {
    name->clear();
    int fd = open(directory_of(target).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        *name = target + ".XXXXXX";
        fd = mkstemp(name->data());
        if (fd < 0) return nullptr;
    }
    struct stat original;
    mode_t permissions;
    if (stat(target.c_str(), &original) == 0) {
        permissions = original.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        permissions = 0666 & ~mask;
    }
    std::FILE* stream = fchmod(fd, permissions) == 0 ? fdopen(fd, "w+b") : nullptr;
    if (stream == nullptr) {
        close(fd);
        if (!name->empty()) unlink(name->c_str());
    }
    return stream;
}

// Puts the complete file in the dataset's place. An unnamed file is first
// linked under a fresh name beside the dataset; the rename then replaces
// the dataset in one step. On failure *name is what is left to remove.
bool put_in_place(std::FILE* stream, std::string* name, const std::string& target) {
    if (name->empty()) {
        const std::string unnamed = "/proc/self/fd/" + std::to_string(fileno(stream));
        for (int attempt = 0; name->empty(); ++attempt) {
            const std::string candidate =
                target + "." + std::to_string(getpid()) + "." + std::to_string(attempt);
            if (linkat(AT_FDCWD, unnamed.c_str(), AT_FDCWD, candidate.c_str(),
                       AT_SYMLINK_FOLLOW) == 0 ||
                linkat(fileno(stream), "", AT_FDCWD, candidate.c_str(), AT_EMPTY_PATH) == 0)
                *name = candidate;
            else if (errno != EEXIST || attempt == 99)
                return false;
        }
    }
    return std::rename(name->c_str(), target.c_str()) == 0;
}

// Writes the compressed form of the expanded copy into out.
int write_compressed(std::FILE* copy, std::FILE* out, const ImageLayout& layout) {
    const std::size_t columns = static_cast<std::size_t>(std::max<int16_t>(layout.columns, 0));
    RowBuffers rows;
    std::unique_ptr<uint8_t[]> records(new (std::nothrow) uint8_t[2 * columns + 2]);
    std::unique_ptr<uint8_t[]> header(new (std::nothrow) uint8_t[header_block_bytes]);
    if (!rows.allocate(columns) || !records || !header) return MV_ENOMEM;

    // The header block: the copy's header row, cut or padded to 1024 bytes.
    const std::size_t head =
        static_cast<std::size_t>(std::min<int64_t>(layout.data_offset, header_block_bytes));
    if (std::fseek(copy, 0, SEEK_SET) != 0 || std::fread(header.get(), 1, head, copy) != head)
        return MV_EREADDATA;
    std::memset(header.get() + head, 0, header_block_bytes - head);
    if (std::fwrite(header.get(), 1, header_block_bytes, out) != header_block_bytes)
        return MV_EWRITEDATA;

    int16_t previous = 0;
    for (int64_t r = 0; r < layout.rows; ++r) {
        if (read_window(copy, rows.words.get(), layout, row_window(r, layout.columns), nullptr) !=
            MV_NOERR)
            return MV_EREADDATA;
        split_words(rows.values.get(), nullptr, rows.words.get(), columns);
        const std::size_t used = encode_values(rows.values.get(), columns, r == 0, &previous,
                                               records.get());
        if (std::fwrite(records.get(), 1, used, out) != used) return MV_EWRITEDATA;
    }
    for (int64_t r = 0; r < layout.rows; ++r) {
        if (read_window(copy, rows.words.get(), layout, row_window(r, layout.columns), nullptr) !=
            MV_NOERR)
            return MV_EREADDATA;
        split_words(nullptr, rows.graphics.get(), rows.words.get(), columns);
        const std::size_t used = encode_runs(rows.graphics.get(), columns, records.get());
        if (std::fwrite(records.get(), 1, used, out) != used) return MV_EWRITEDATA;
    }
    // Flushed and synced here: once the new file takes the dataset's
    // place, a lost write could no longer be reported.
    if (std::fflush(out) != 0 || fsync(fileno(out)) != 0) return MV_EWRITEDATA;
    return MV_NOERR;
}

}  // namespace

int decompress_dataset(int id) {
    Dataset& ds = *find_dataset(id);
    FilePtr copy(create_temporary_stream());
    if (!copy) return MV_ECOMPRESSED;

    const std::size_t columns = static_cast<std::size_t>(std::max<int16_t>(ds.columns, 0));
    RowBuffers rows;
    std::unique_ptr<uint8_t[]> header(new (std::nothrow) uint8_t[header_block_bytes]);
    if (!rows.allocate(columns) || !header) return MV_ENOMEM;

    if (std::fseek(ds.current, 0, SEEK_SET) != 0 ||
        std::fread(header.get(), 1, header_block_bytes, ds.current) != header_block_bytes)
        return MV_EREADDATA;
    if (std::fwrite(header.get(), 1, header_block_bytes, copy.get()) != header_block_bytes)
        return MV_EWRITEDATA;
    // The copy keeps the whole header block ahead of row 0, and completes
    // a longer header row with zeros.
    const int64_t data_offset = std::max<int64_t>(header_block_bytes, int64_t{ds.columns} * 2);
    if (!write_zeros(copy.get(), data_offset - header_block_bytes)) return MV_EWRITEDATA;

    const ImageLayout layout{data_offset, ds.rows, ds.columns, 2};
    const int status = expand_image(fileno(ds.current), copy.get(), layout, rows);
    if (status != MV_NOERR) return status;
    // A copy that could not be written whole (a full disk) fails here, as
    // a write, rather than at some later read.
    if (std::fflush(copy.get()) != 0) return MV_EWRITEDATA;

    std::fclose(ds.current);
    ds.current = ds.temporary = copy.release();
    ds.data_offset = data_offset;
    return MV_NOERR;
}

int compress_dataset(int id) {
    Dataset& ds = *find_dataset(id);
    const std::string target = resolved_path(ds.path.get());
    std::string new_name;
    FilePtr out(create_sibling(target, &new_name));
    if (!out) return MV_EUNCOMPRESSED;

    int status = write_compressed(ds.temporary, out.get(), layout_of(ds));
    if (status == MV_NOERR && !put_in_place(out.get(), &new_name, target))
        status = MV_EUNCOMPRESSED;
    if (status != MV_NOERR) {
        out.reset();
        if (!new_name.empty()) unlink(new_name.c_str());
        return status;
    }
    const bool closed = std::fclose(ds.temporary) == 0;
    ds.current = out.release();
    ds.temporary = nullptr;
    ds.data_offset = int64_t{ds.columns} * 2;
    return closed ? MV_NOERR : MV_ECOMPRESSED;
}

int copy_stream(std::FILE* destination, std::FILE* source) {
    if (std::fseek(destination, 0, SEEK_SET) != 0 || std::fseek(source, 0, SEEK_SET) != 0)
        return -1;
    uint8_t block[copy_block_bytes];
    for (;;) {
        const std::size_t got = std::fread(block, 1, sizeof block, source);
        if (got == 0) return 0;
        if (std::fwrite(block, 1, got, destination) != got) return -1;
    }
}

int mv_enddef(int id) {
    Dataset* ds = find_dataset(id);
    if (ds == nullptr) return MV_EBADID;
    if (ds->define_mode == 0) return MV_ENOTINDEFINE;
    if (ds->rows == -1 || ds->columns == -1) return MV_ENODIM;
    if (ds->data_id == -1) return MV_ENOVAR;

    // Image row 0 follows the header row; in the copy of a compressed
    // dataset it follows the whole header block, as after an expansion.
    const int64_t header_row = int64_t{ds->columns} * ds->pixel_size;
    int64_t data_offset = header_row;
    if ((ds->data_id == DATA_VISIBLE || ds->data_id == DATA_INFRARED) && ds->pixel_size == 2) {
        int16_t compression;
        if (read_header_word(ds->current, OFFSET_COMPRESSION_TYPE, &compression) != 0)
            return MV_EREADATT;
        if (compression == compression_1b) {
            FilePtr copy(create_temporary_stream());
            if (!copy || copy_stream(copy.get(), ds->current) != 0) return MV_ECOMPRESSED;
            data_offset = std::max<int64_t>(header_block_bytes, header_row);
            const bool closed = std::fclose(ds->current) == 0;
            // The dataset's stream is gone either way; carry on from the copy.
            ds->current = ds->temporary = copy.release();
            ds->data_offset = data_offset;
            if (!closed) return MV_ECOMPRESSED;
        }
    }
    if (std::fseek(ds->current, 0, SEEK_END) != 0) return MV_EWRITEDATA;
    const int64_t length = std::ftell(ds->current);
    if (length < 0) return MV_EWRITEDATA;
    if (length < data_offset && !write_zeros(ds->current, data_offset - length))
        return MV_EWRITEDATA;
    if (!write_zeros(ds->current, int64_t{ds->rows} * ds->columns * ds->pixel_size))
        return MV_EWRITEDATA;
    ds->data_offset = data_offset;
    ds->define_mode = 0;
    return MV_NOERR;
}
