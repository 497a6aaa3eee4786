// Internal interfaces of the dataset library: the handle table, header
// word access, windows, calibration and compression.
#ifndef MARIVUE_INTERNAL_H
#define MARIVUE_INTERNAL_H

#include <cstdint>
#include <cstdio>
#include <memory>

#include "marivue.h"

// --- Byte order (header_words.cpp) ---------------------------------------

enum class ByteOrder { undetermined, swap, no_swap };

// The process-wide flag; determined by the first mv_open. Tests may set
// it to read files written in the other byte order.
ByteOrder& byte_order_flag();
bool host_is_big_endian();
inline bool must_swap() { return byte_order_flag() == ByteOrder::swap; }

// Reads length bytes at offset of the stream's file, by the file's own
// offset: the stream's position and buffer stay as they are, and output
// still waiting in the stream goes to the file first. False on a bad
// offset, a read error or a short read.
bool read_at(std::FILE* file, void* buffer, std::size_t length, int64_t offset);

// Writes length bytes at offset of the stream's file, as read_at reads
// them; with swap_words the bytes of every word are exchanged on the way.
bool write_at(std::FILE* file, const void* buffer, std::size_t length, int64_t offset,
              bool swap_words);

// Reads the 16-bit header word at offset: 0, -1 (seek failed) or -2
// (short read).
int read_header_word(std::FILE* file, int16_t offset, int16_t* word);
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

enum : int16_t { DATA_VISIBLE = 0, DATA_INFRARED = 1, DATA_ANCILLARY = 2, DATA_CLOUD = 3 };

// --- Handles (handles.cpp) -----------------------------------------------

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct Dataset {
    std::FILE* current = nullptr;    // the stream every operation reads
    std::FILE* temporary = nullptr;  // the expanded copy, also current
    std::unique_ptr<char[]> path;
    int16_t define_mode = 0;
    int16_t access_mode = MV_READ;
    int16_t data_id = 0;
    int16_t graphics = -1;  // 1 with a "graphics" variable, else -1
    int16_t rows = 0;
    int16_t columns = 0;
    int16_t pixel_size = 2;
    // Where image row 0 begins in the current stream. A plain dataset's
    // header takes one row; an expanded copy keeps the whole header block
    // of the compressed file ahead of its data, so that narrow images do
    // not overwrite header words.
    int64_t data_offset = 0;
};

// The open dataset of id, or null.
Dataset* find_dataset(int id);

// Creates an anonymous read-write temporary file in TMPDIR (or the system
// default); its name is gone at once, so it vanishes when closed or when
// the process ends. Null on failure.
std::FILE* create_temporary_stream();

// --- Windows (windows.cpp) -----------------------------------------------

struct Window {
    uint32_t start[2];
    uint32_t count[2];
};
struct Shifts {
    int16_t vertical;
    int16_t horizontal;
};

struct ImageLayout {
    int64_t data_offset;  // byte where image row 0 begins
    int16_t rows;
    int16_t columns;
    int16_t pixel_size;
};
inline ImageLayout layout_of(const Dataset& ds) {
    return {ds.data_offset, ds.rows, ds.columns, ds.pixel_size};
}

int get_vara(int id, int varid, const uint32_t start[2], const uint32_t count[2], void* out,
             int16_t type);
int read_window(std::FILE* stream, void* raw, const ImageLayout& layout, const Window& window,
                const Shifts* shifts);
int write_window(std::FILE* stream, const void* raw, const ImageLayout& layout,
                 const Window& window);
void split_words(int16_t* values, uint8_t* graphics, const uint16_t* words, std::size_t n);
void join_words(const int16_t* values, const uint8_t* graphics, uint16_t* words, std::size_t n);
int convert_bytes(void* out, const uint8_t* bytes, int16_t type, std::size_t n);

// --- Calibration (calibration.cpp) ---------------------------------------

int calibrate_window(const Dataset& ds, void* out, const void* raw, std::size_t n, int16_t type);
int calibrate_counts(float* out, const uint16_t* words, std::size_t n, int16_t calibration_type,
                     int16_t data_id);
void counts_to_raw(float* out, const int16_t* values, std::size_t n);
void counts_to_albedo(float* out, const int16_t* values, std::size_t n);
void counts_to_temperature(float* out, const int16_t* values, std::size_t n);
int calibrate_ancillary(float* out, const uint16_t* words, std::size_t n,
                        int16_t channel_number);

// --- Compression (compression.cpp) ---------------------------------------

int decompress_dataset(int id);
int compress_dataset(int id);
int copy_stream(std::FILE* destination, std::FILE* source);

#endif
