// Internal interfaces of the dataset library: the handle table, header
// word access, windows, calibration and compression.
#ifndef MARIVUE_INTERNAL_H
#define MARIVUE_INTERNAL_H

#include <array>
#include <cstdint>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

#include <sys/types.h>
#include <time.h>

#include "marivue.h"

// --- Files (file_io.cpp) ---------------------------------------------------
//
// Every file of the library is a descriptor read and written by position:
// no shared file position, no stream buffer, so that threads can read one
// descriptor at once. Interrupted calls are retried and short transfers
// continued here, and nowhere else.

// Owns a descriptor and closes it.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    ~Descriptor();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();

private:
    int fd_ = -1;
};

// Opens a dataset file read-only (MV_READ) or read-write (MV_WRITE, which
// neither creates nor truncates). -1 on failure.
int open_dataset_file(const char* path, int mode);
// Reads up to length bytes from the descriptor's own position: the bytes
// read (fewer only at the end of the file), or -1 on an error.
int read_next(int fd, void* buffer, std::size_t length);
// Writes length bytes at offset; with swap_words the bytes of every word
// are exchanged on the way, the caller's buffer left as it is.
bool write_at(int fd, const void* buffer, std::size_t length, int64_t offset, bool swap_words);
bool write_zeros_at(int fd, int64_t count, int64_t offset);
// The file's length in bytes, or -1.
int64_t file_length(int fd);
// Copies all of source into destination from their start: 0 or -1.
int copy_file(int destination, int source);
// An anonymous read-write file in TMPDIR (or the system default); it has
// no name, so it vanishes when closed or when the process ends. -1 on
// failure.
int create_temporary_file();
// Makes the descriptor number `into` refer to the file of `from`, which
// is closed. Threads that hold the number keep a valid descriptor
// throughout: they read either the old file or the new one.
bool replace_descriptor(int from, int into);
bool sync_file(int fd);

// --- Sources (sources.cpp) -------------------------------------------------
//
// Where a dataset's bytes come from: a descriptor (opened by path, or the
// caller's, duplicated), memory, or the caller's positioned-read function.
// Every read of a dataset goes through one of these calls, whatever its
// source, so that the layouts above them (plain rows, compressed records)
// never know which it is. Reads may come from several threads at once;
// a serial function source is called under a lock of its own.

enum class SourceKind { descriptor, memory, function };

struct Source {
    SourceKind kind = SourceKind::descriptor;
    int fd = -1;                            // descriptor
    const unsigned char* memory = nullptr;  // memory
    mv_source function{};                   // function
    int64_t size = 0;                       // memory and function
    std::mutex* serial = nullptr;           // a serial function's lock

    Source() = default;
    // A descriptor's source: what the expansion and recompression read
    // their own files through, and what tests build from a file.
    Source(int descriptor) : fd(descriptor) {}  // NOLINT: implicit on purpose
};

// Reads up to length bytes at offset: the bytes read (fewer only at the
// end of the data), or -1 on a bad offset or an error, with errno set to
// the reason.
int64_t read_up_to(const Source& source, void* buffer, std::size_t length, int64_t offset);
// Reads exactly length bytes at offset; false otherwise (errno then holds
// the reason of a failure, or 0 at the end of the data).
bool read_at(const Source& source, void* buffer, std::size_t length, int64_t offset);
// The source's length in bytes, or -1.
int64_t source_length(const Source& source);
// Whether the source reads many ranges in one call (read_ranges).
inline bool reads_ranges(const Source& source) {
    return source.kind == SourceKind::function && source.function.read_ranges != nullptr;
}
// Reads count ranges, each whole, through the source's read_ranges: true,
// or false with errno set to the reason.
bool read_ranges(const Source& source, int count, void* const* buffers, const std::size_t* sizes,
                 const int64_t* offsets);

// What a dataset opened read-only from a descriptor was, when it was
// opened: a read that finds its file changed since fails rather than mix
// two files' bytes.
struct FileStamp {
    bool watched = false;
    int64_t size = 0;
    timespec modified{};
};
// Notes the descriptor's file as it is now.
void stamp_file(int fd, FileStamp* stamp);
// MV_NOERR while the file is as stamped; MV_EREADDATA when it was cut
// short, MV_ECHANGED when it was written or grew.
int check_stamp(int fd, const FileStamp& stamp);

// --- Threads of the library's own (threads.cpp) -------------------------

// Whether a read may use threads of the library's own (the index pass's
// read-ahead, two-thread decoding and expansion): mv_set_threads, else
// MARIVUE_NUM_THREADS as the first open found it.
bool library_threads_allowed();
// Reads MARIVUE_NUM_THREADS once, on the thread of the first open.
void read_thread_setting();

// --- Byte order (header_words.cpp) ---------------------------------------

enum class ByteOrder { undetermined, swap, no_swap };

// The process-wide flag; determined by the first mv_open. Tests may set
// it to read files written in the other byte order.
std::atomic<ByteOrder>& byte_order_flag();
void determine_byte_order();
bool host_is_big_endian();
inline bool must_swap() {
    return byte_order_flag().load(std::memory_order_relaxed) == ByteOrder::swap;
}

// The 16-bit header word at offset, from the header that mv_open read:
// 0, -1 (bad offset) or -2 (beyond what the file held). No header word is
// read from the file after the open.
struct Dataset;
int header_word(const Dataset& ds, int16_t offset, int16_t* word);
void swap_byte_pairs(void* buffer, std::size_t length);

// Header word offsets the library interprets itself.
enum : int16_t {
    OFFSET_ROWS = 34,
    OFFSET_COLUMNS = 36,
    OFFSET_CALIBRATION_TYPE = 44,
    OFFSET_CHANNEL_NUMBER = 48,
    OFFSET_DATA_ID = 50,
    OFFSET_CHANNEL_PIXEL_SIZE = 62,
    OFFSET_ANCILLARY_PIXEL_SIZE = 70,
    OFFSET_COMPRESSION_TYPE = 78,
    OFFSET_HORIZONTAL_SHIFT = 84,
    OFFSET_VERTICAL_SHIFT = 86,
};
inline constexpr int magic_byte = 0xD5;
inline constexpr int header_bytes = 136;
inline constexpr int header_block_bytes = 1024;  // of a compressed dataset
inline constexpr int16_t compression_none = 0;
inline constexpr int16_t compression_1b = 2;

enum class Compression { none, record_1b, unsupported };

// Classifies the compression_type header word: MV_NOERR or MV_EREADATT.
int read_compression(const Dataset& ds, Compression* compression);

enum : int16_t { DATA_VISIBLE = 0, DATA_INFRARED = 1, DATA_ANCILLARY = 2, DATA_CLOUD = 3 };

// --- File replacement (file_replacement.cpp) ------------------------------

// Where a dataset opened for writing lies, found once when it is opened:
// its folder, held open, and its name there, through any symbolic links;
// and which file it was then, so that a rewrite goes over that very file
// and nothing else, whatever the process's working folder has become.
struct FilePlace {
    Descriptor folder;
    std::unique_ptr<char[]> name;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
};

// Fills place for the file that path names and fd holds open: MV_NOERR,
// MV_EACCESS or MV_ENOMEM.
int find_place(const char* path, int fd, FilePlace* place);

// A new file that takes an existing file's place in one step once it is
// complete, or vanishes.
struct Replacement {
    Descriptor file;
    int folder = -1;      // the place's, borrowed
    char name[256] = "";  // the new file's name in it while it has one
};

// Creates the new file in the place's folder, with the permissions of the
// file there. Where the file system allows, it has no name until it is
// complete, so that a process that dies while writing it leaves nothing
// behind. MV_NOERR; MV_ECHANGED when the place no longer holds the file
// that was opened (replaced, removed, renamed or written by another);
// MV_EUNCOMPRESSED on other failures. Nothing is left after a failure.
int begin_replacement(const FilePlace& place, Replacement* replacement);
// Puts the complete file in the place, after checking once more that the
// place still holds the file that was opened: MV_NOERR (the place then
// holds the new file), MV_ECHANGED or MV_EUNCOMPRESSED.
int commit_replacement(FilePlace& place, Replacement* replacement);
// Removes a new file that was not committed.
void abandon_replacement(Replacement* replacement);

// --- Handles (handles.cpp) -----------------------------------------------

// --- Work done once (once.cpp) -------------------------------------------
//
// The first read of a compressed dataset prepares it (an index, or an
// expanded copy) once, whichever thread reads first; the others wait for
// it. No lock is held meanwhile: the state word names the process of the
// thread at work, so that in a child of fork(), where that thread does
// not exist, the next caller takes the work over rather than waiting for
// ever.
struct OnceState {
    // 0: not done; 1: done; else (pid << 2) | 2: under way in thread of pid.
    std::atomic<int> word{0};
};
enum class OnceClaim { done, claimed, taken_over };
// done: nothing to do. claimed or taken_over (from a thread of the parent
// process): the caller does the work and then calls finish_once.
OnceClaim claim_once(OnceState& state);
// Publishes the work (ok) or lets the next caller try again (not ok), and
// wakes the waiting threads.
void finish_once(OnceState& state, bool ok);
inline bool done_once(const OnceState& state) {
    return state.word.load(std::memory_order_acquire) == 1;
}

// --- Row index (row_index.cpp) ---------------------------------------------
//
// A compressed dataset opened read-only is read in place: one pass over
// its records, on the first read, notes where each row begins, and every
// window is then decoded from the file, its rows only.

// Where one row's records begin.
struct RowStart {
    int64_t values;    // the byte of its first value record
    int64_t runs;      // the byte of the first graphics run that begins in it (or later)
    int16_t previous;  // the chain's value before its first value record
    uint16_t owed;     // pixels it takes from the run before `runs`
    uint8_t run_byte;  // their graphics byte
};
struct RowIndex {
    int64_t rows = 0;
    int64_t columns = 0;
    // rows + 1 entries: the last holds the ends of the two sections.
    std::unique_ptr<RowStart[]> starts;
};

// Reads every record of the compressed file once and builds its index.
// On failure, *failed_at (or null) is the byte where the records were
// found wrong or cut short. Statuses, as expanding the file would meet
// them: MV_ENOMEM,
// MV_ECOMPRESSBYTE0 (the first value record is a difference),
// MV_EREADDATA (a section ends early or cannot be read). The file is
// read by parts of part_bytes; in a file of two parts or more, a second
// thread reads the next part while the pass walks the one before, so
// that the pass costs the longer of the walk and the copying from the
// file, rather than both.
constexpr std::size_t index_part_bytes = std::size_t{1} << 19;
int build_row_index(const Source& source, int16_t rows, int16_t columns,
                    std::unique_ptr<RowIndex>* index, std::size_t part_bytes = index_part_bytes,
                    int64_t* failed_at = nullptr);

// Room for decoding the rows of windows; allocated before a read, so
// that a failure to allocate comes before any work and leaves nothing.
struct DecodeBuffers {
    std::unique_ptr<uint8_t[]> records;
    std::unique_ptr<int16_t[]> values;
    int64_t failed_at = -1;  // after a failed decode: the byte of the row's records
};
bool allocate_decode_buffers(int16_t columns, DecodeBuffers* buffers);

// Where decoded rows go: row k at place + k * stride elements, as pixel
// words in the host's order with graphics nibbles of 0, or, given a
// counts_table, as the floats it calibrates them to.
struct DecodedRows {
    void* place;
    std::size_t stride;
    const float* table = nullptr;
};

// Decodes `count` rows from first_row, columns [first_column,
// first_column + columns), from the file into `out`.
// MV_EREADDATA when the file no longer holds the records indexed.
int decode_value_rows(const Source& source, const RowIndex& index, DecodeBuffers& buffers,
                      int64_t first_row, int64_t count, int64_t first_column, int64_t columns,
                      const DecodedRows& out);
// The same for the graphics bytes.
int decode_graphics_rows(const Source& source, const RowIndex& index, DecodeBuffers& buffers,
                         int64_t first_row, int64_t count, int64_t first_column, int64_t columns,
                         uint8_t* graphics, std::size_t stride);

// One open dataset. Reads from any number of threads touch only what
// mv_open set, the descriptor's file, and what the first read's
// preparation publishes through `prepared` (the index) and `expanded`;
// everything else changes only in operations that the caller runs alone
// on the dataset (mv_close, mv_enddef).
struct Dataset {
    // The descriptor of a dataset opened by path or descriptor (-1 for
    // memory and function sources). Its number stays the same for the
    // dataset's life: expansion and rewriting put another file behind it,
    // so a thread that read the number earlier never holds a closed one.
    int current = -1;
    // What every read of the dataset reads: `current`, memory, or the
    // caller's function.
    Source source;
    std::mutex serial_lock;  // a serial function source's
    // The file as it was opened, for a dataset opened read-only from a
    // descriptor: reads check it, so that no window mixes two files.
    FileStamp stamp;
    // Set once the current file is the expanded copy; data_offset is then
    // the copy's. Stored with release after both, read with acquire.
    std::atomic<bool> expanded{false};
    // The first read's preparation of a compressed dataset: its index
    // when opened read-only, its expanded copy when opened for writing.
    OnceState prepared;
    // Set before `prepared` is done, for a compressed dataset opened
    // read-only; null otherwise.
    std::unique_ptr<RowIndex> index;
    // The expanded copy's file, once it is complete.
    struct {
        uint64_t device = 0;
        uint64_t inode = 0;
    } copy_identity;
    FilePlace place;  // opened for writing only
    int16_t define_mode = 0;
    int16_t access_mode = MV_READ;
    int16_t data_id = 0;
    int16_t graphics = -1;  // 1 with a "graphics" variable, else -1
    int16_t rows = 0;
    int16_t columns = 0;
    int16_t pixel_size = 2;
    // Where image row 0 begins in the current file. A plain dataset's
    // header takes one row; an expanded copy keeps the whole header block
    // of the compressed file ahead of its data, so that narrow images do
    // not overwrite header words.
    int64_t data_offset = 0;
    // The header as mv_open found it, read once: every header word that
    // any operation uses comes from here rather than from the file, so
    // that inquiries, attributes and windows agree with one another
    // whatever others do to the file meanwhile.
    std::array<unsigned char, header_bytes> header{};
    int header_length = 0;  // bytes of it that the file holds
    // The byte where the last failed read of a compressed dataset found its
    // records wrong or cut short; -1 when none has.
    std::atomic<int64_t> failure_byte{-1};
};

// The open dataset of id, or null.
Dataset* find_dataset(int id);

// The status an exception that reached a public entry point stands for:
// 22 for a failed allocation, 38 for anything else. Call only inside a
// catch block.
int status_of_exception() noexcept;

// --- Windows (windows.cpp) -----------------------------------------------

struct Window {
    uint32_t start[2];
    uint32_t count[2];
};
struct Shifts {
    int16_t vertical;
    int16_t horizontal;
};

// The part of one dimension of a shifted window that lies in the image.
struct Span {
    int64_t first;  // first image row (column) read
    int64_t count;  // rows (columns) read
    int64_t skip;   // window rows (columns) before the image
};
// False when the shifted window lies wholly outside the image. Computed in
// 64 bits, so that no shift or start can overflow.
bool clip_span(uint32_t start, uint32_t count, int16_t shift, int16_t extent, Span* span);

struct ImageLayout {
    int64_t data_offset;  // byte where image row 0 begins
    int16_t rows;
    int16_t columns;
    int16_t pixel_size;
};
inline ImageLayout layout_of(const Dataset& ds) {
    return {ds.data_offset, ds.rows, ds.columns, ds.pixel_size};
}

// bad_value: what a data pixel that cannot be calibrated reads as (floats).
int get_vara(int id, int varid, const uint32_t start[2], const uint32_t count[2], void* out,
             int16_t type, float bad_value = MV_BAD_VALUE);

// --- The plain layout (plain_layout.cpp) and pixel words (pixel_words.cpp) --

// Reads a window's pixels into raw, 2-byte pixels as words in the host's
// order, or left in the file's (big-endian) order where in_file_order.
int read_window(const Source& source, void* raw, const ImageLayout& layout, const Window& window,
                const Shifts* shifts, bool in_file_order = false);
int write_window(int fd, const void* raw, const ImageLayout& layout, const Window& window);
void split_words(int16_t* values, uint8_t* graphics, const uint16_t* words, std::size_t n);
void join_words(const int16_t* values, const uint8_t* graphics, uint16_t* words, std::size_t n);

// A pixel word from a value (sign and magnitude) and its graphics nibble,
// in 16-bit operations only (the sign by a negative mask), so that a loop
// of them becomes vector code.
inline uint16_t joined_word(int16_t value, uint8_t graphics) {
    const auto v = static_cast<uint16_t>(value);
    const auto negative = static_cast<uint16_t>(-(v >> 15));
    const auto magnitude = static_cast<uint16_t>((v ^ negative) - negative);
    return static_cast<uint16_t>(magnitude << 4 | (negative & 0x8000u) | (graphics & 0x0Fu));
}
int convert_bytes(void* out, const uint8_t* bytes, int16_t type, std::size_t n);

// --- Calibration (calibration.cpp) ---------------------------------------

int calibrate_window(const Dataset& ds, void* out, const void* raw, std::size_t n, int16_t type);
int calibrate_counts(float* out, const uint16_t* words, std::size_t n, int16_t calibration_type,
                     int16_t data_id);
// The calibration of counts as a table of every pixel word's value,
// indexed by the word's top 12 bits, as calibrate_counts looks it up.
const float* counts_table(int16_t calibration_type, int16_t data_id);
// The dataset's; none (nullptr) for data that are not counts, or whose
// calibration cannot be read.
const float* counts_table(const Dataset& ds);
// The calibrated value of each value's pixel word (graphics nibble 0),
// through its counts_table.
void calibrate_values(float* out, const int16_t* values, std::size_t n, const float* table);
void counts_to_raw(float* out, const int16_t* values, std::size_t n);
void counts_to_albedo(float* out, const int16_t* values, std::size_t n);
void counts_to_temperature(float* out, const int16_t* values, std::size_t n);
int calibrate_ancillary(float* out, const uint16_t* words, std::size_t n, int16_t channel_number);

// --- Record codec (record_codec.cpp) ------------------------------------
//
// The records of a compressed dataset, encoded into and decoded from
// memory. After the 1024-byte header block: one value record per pixel
// (absolute, 2 bytes: 1000svvv vvvvvvvv; difference, 1 byte: 0sdddddd
// from the previous pixel, across row ends), then graphics runs of two
// bytes (graphics byte, run length - 1). Decoders take the bytes at hand
// and stop before a record that is not whole among them, so that a caller
// can hand them a file piece by piece.

// The value a record gives: an absolute record (bit 7 of lead set) from
// its two bytes, a difference record from the value before it. A corrupt
// chain wraps, as 16-bit words do.
int16_t record_value(int lead, int low, int16_t previous);

// Skips up to n value records that lie whole in bytes[0, length) without
// decoding them; returns how many, with their bytes in *used.
uint64_t skip_value_records(const uint8_t* bytes, std::size_t length, uint64_t n,
                            std::size_t* used);

// Decodes up to n value records into values, continuing the chain from
// *previous; returns how many, with their bytes in *used.
std::size_t decode_value_records(const uint8_t* bytes, std::size_t length, int16_t* values,
                                 std::size_t n, int16_t* previous, std::size_t* used);

// Where the graphics runs stand between rows: pixels of run_byte still
// owed by a run that reached past the end of the last row filled.
struct RunState {
    std::size_t remainder = 0;
    uint8_t run_byte = 0;
};

// Fills up to n graphics bytes, first from what state owes, then from the
// runs that lie whole in bytes[0, length); what a run leaves over goes to
// state. Returns the bytes filled, with the record bytes in *used.
std::size_t decode_run_records(const uint8_t* bytes, std::size_t length, uint8_t* graphics,
                               std::size_t n, RunState* state, std::size_t* used);

// Walks up to n value records that lie whole in bytes[0, length) as
// decoding them would, without storing their values: continues the chain
// in *previous, returns how many, with their bytes in *used.
uint64_t follow_value_records(const uint8_t* bytes, std::size_t length, uint64_t n,
                              int16_t* previous, std::size_t* used);

// Walks the graphics runs as decode_run_records does, without filling:
// covers up to n pixels, first from what state owes. Returns the pixels
// covered, with the record bytes in *used.
uint64_t skip_run_records(const uint8_t* bytes, std::size_t length, uint64_t n, RunState* state,
                          std::size_t* used);

// Encodes one row of values as records, continuing the chain from
// *previous; the first pixel of the image (first_row, column 0) is always
// absolute. Returns the bytes written to out (at most 2 per value).
std::size_t encode_value_records(const int16_t* values, std::size_t n, bool first_row,
                                 int16_t* previous, uint8_t* out);

// Encodes one row of graphics bytes as runs that end at the row's end;
// returns the bytes written to out (at most 2 per pixel).
std::size_t encode_run_records(const uint8_t* graphics, std::size_t n, uint8_t* out);

// Records of a compressed file read in order through a buffer of their
// own, by absolute offsets, so that the value and the graphics sections
// can be read side by side.
struct RecordReader {
    Source source;
    int64_t offset = 0;  // of the byte after those in the buffer
    std::unique_ptr<uint8_t[]> buffer;
    std::size_t capacity = 0;
    std::size_t length = 0;
    std::size_t position = 0;

    // Reads from byte `at` of file through a buffer of `bytes`, which
    // holds at least one whole record; false when it cannot be allocated.
    bool start(const Source& from, int64_t at, std::size_t bytes);
    const uint8_t* data() const { return buffer.get() + position; }
    std::size_t available() const { return length - position; }
    // The file offset of the first byte not yet used.
    int64_t used_offset() const { return offset - static_cast<int64_t>(available()); }
    // Keeps the bytes not yet used (part of a record at most) and reads
    // more after them; false at the end of the file or on an error.
    bool refill();
};

// --- Compression (compression.cpp, define_mode.cpp) -----------------------

int decompress_dataset(Dataset& ds);
int compress_dataset(Dataset& ds);
// Before any window of a visible or infrared dataset is read: whether it
// must be read as compressed (record_1b), and not yet from an expanded
// copy. MV_EREADATT, MV_ECOMPRESSION.
int compression_to_read(const Dataset& ds, Compression* compression);
// On the first read of a compressed dataset, once, whichever thread reads
// first: builds its row index (opened read-only) or expands it into its
// temporary copy (opened for writing).
int prepare_compressed(Dataset& ds);

// Decodes the image of a compressed file into the words of rows [0, rows)
// of an image laid out as layout, in the copy; safe for any dimensions.
int expand_image(const Source& source, int copy, const ImageLayout& layout);

// --- Format rules (format_rules.cpp) -------------------------------------

// What mv_open keeps of a header.
struct HeaderFacts {
    int16_t data_id;
    int16_t rows;
    int16_t columns;
    int16_t pixel_size;
};

// The checks that mv_open and mv_identify make of a header's first length
// bytes after its magic byte, in their order: MV_EREADATT (a word beyond
// the bytes), MV_EDATAID, MV_EPIXELSIZE. Words in the byte order of the
// process-wide flag, which must be determined.
int read_header_facts(const unsigned char* header, std::size_t length, HeaderFacts* facts);

#endif
