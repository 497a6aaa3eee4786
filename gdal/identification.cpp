#include "identification.h"

namespace {

constexpr uint8_t magic_byte = 0xD5;
// Byte offsets of the header words that settle how the image is stored.
constexpr std::size_t rows_offset = 34;
constexpr std::size_t columns_offset = 36;
constexpr std::size_t data_id_offset = 50;
constexpr std::size_t channel_pixel_size_offset = 62;
constexpr std::size_t ancillary_pixel_size_offset = 70;
constexpr std::size_t compression_offset = 78;

enum : int { visible = 0, infrared = 1, ancillary = 2, cloud = 3 };
enum : int { not_compressed = 0, compressed = 2 };

constexpr uint64_t header_block_bytes = 1024;
// A graphics run record covers at most this many pixels.
constexpr uint64_t longest_run = 256;

// The signed big-endian word at offset, when the header holds it.
bool word_at(const uint8_t* header, std::size_t header_bytes, std::size_t offset, int* word) {
    if (offset + 2 > header_bytes) return 0;
    *word = static_cast<int16_t>(static_cast<uint16_t>(header[offset] << 8 | header[offset + 1]));
    return true;
}

}  // namespace

uint64_t least_file_size(const uint8_t* header, std::size_t header_bytes) {
    if (header == nullptr || header_bytes == 0 || header[0] != magic_byte) return 0;
    int rows = 0, columns = 0, data_id = -1;
    if (!word_at(header, header_bytes, rows_offset, &rows) ||
        !word_at(header, header_bytes, columns_offset, &columns) ||
        !word_at(header, header_bytes, data_id_offset, &data_id))
        return 0;
    if (rows <= 0 || columns <= 0) return 0;

    int pixel_size = 1;
    int compression = not_compressed;
    switch (data_id) {
    case visible:
    case infrared:
        // The compression type is read at the first data read of these
        // kinds only; a value the library does not know fails that read.
        if (!word_at(header, header_bytes, channel_pixel_size_offset, &pixel_size) ||
            !word_at(header, header_bytes, compression_offset, &compression))
            return 0;
        if (compression != not_compressed && compression != compressed) return 0;
        break;
    case ancillary:
        if (!word_at(header, header_bytes, ancillary_pixel_size_offset, &pixel_size)) return 0;
        break;
    case cloud:
        break;
    default:
        return 0;
    }
    if (data_id != cloud && pixel_size != 2) return 0;

    const uint64_t pixels = uint64_t(rows) * uint64_t(columns);
    if (compression == compressed) {
        // One byte a pixel at least (the first pixel's record takes two),
        // and a two-byte run record for every 256 pixels at least.
        return header_block_bytes + pixels + 1 + 2 * ((pixels + longest_run - 1) / longest_run);
    }
    // The header row, then the image rows, all of the same length.
    return (uint64_t(rows) + 1) * uint64_t(columns) * uint64_t(pixel_size);
}
