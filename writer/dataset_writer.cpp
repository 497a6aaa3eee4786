/*
 * Builds the bytes of a dataset in memory and writes them to disk. make_dataset fills a
 * description with default header words and zero pixels, callers change words or pixels, and one
 * of the two encoders turns the result into a file image for write_file. Header words stay
 * big-endian in the description, and a swap happens only as encode_plain puts words out. The
 * encoders take their sizes from the rows, columns and pixel_size fields and from the pixel
 * vectors, not from the header, so changing a header word does not reshape the image.
 */
#include "dataset_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "catalogue.h"

namespace {

constexpr int offset_rows = 34;
constexpr int offset_columns = 36;
constexpr int offset_compression_type = 78;

int default_channel(int data_id) {
    switch (data_id) {
    case 0: return 1;     // avhrr_ch1
    case 1: return 4;     // avhrr_ch4
    case 2: return 103;   // solar_zenith
    default: return 401;  // cloud
    }
}

// Inverse of pixel_word for the value part: bit 15 is the sign and bits 4 to 14 the magnitude, not
// two's complement. 0x8053 gives 5 and a set sign, so -5.
int data_value(uint16_t word) {
    const int magnitude = (word >> 4) & 0x7FF;
    return (word & 0x8000) ? -magnitude : magnitude;
}

void put_word(std::vector<uint8_t>& out, std::size_t at, uint16_t word, bool swapped) {
    out[at] = static_cast<uint8_t>(swapped ? word & 0xFF : word >> 8);
    out[at + 1] = static_cast<uint8_t>(swapped ? word >> 8 : word & 0xFF);
}

}  // namespace

DatasetDescription make_dataset(int data_id, int rows, int columns) {
    DatasetDescription ds;
    ds.rows = rows;
    ds.columns = columns;
    ds.pixel_size = data_id == 3 ? 1 : 2;
    // A negative size counts as zero pixels. The cast comes first so that the product is formed in
    // size_t, not int.
    const std::size_t pixels = static_cast<std::size_t>(std::max(rows, 0)) * std::max(columns, 0);
    if (ds.pixel_size == 2)
        ds.words.assign(pixels, 0);
    else
        ds.bytes.assign(pixels, 0);

    set_attribute_text(ds, "satellite_id", "sorvan-14");
    set_attribute_text(ds, "satellite_type", "afternoon");
    set_attribute_text(ds, "data_set_type", "lac");
    set_attribute_text(ds, "projection_type", "mercator");
    // Latitudes and longitudes are stored in 1/128 degree: 30 becomes 3840 and -80 becomes -10240,
    // which fits a signed word.
    set_attribute(ds, "start_latitude", 30 * 128);
    set_attribute(ds, "end_latitude", 45 * 128);
    set_attribute(ds, "start_longitude", -80 * 128);
    set_attribute(ds, "end_longitude", -60 * 128);
    set_attribute(ds, "resolution", 147);
    set_word(ds, offset_rows, static_cast<uint16_t>(rows));
    set_word(ds, offset_columns, static_cast<uint16_t>(columns));
    set_attribute_text(ds, "composite_type", "none");
    set_attribute_text(ds, "calibration_type", "albedo_temperature");
    set_attribute(ds, "channel_number", static_cast<int16_t>(default_channel(data_id)));
    set_attribute(ds, "data_id", static_cast<int16_t>(data_id));
    set_attribute(ds, "orbits_processed", 1);
    set_attribute(ds, "channels_produced", data_id <= 1 ? 1 : 0);
    set_attribute(ds, "channel_pixel_size", 2);
    set_attribute(ds, "ancillaries_produced", data_id == 2 ? 1 : 0);
    set_attribute(ds, "ancillary_pixel_size", 2);
    set_attribute_text(ds, "compression_type", "none");
    set_attribute_text(ds, "orbit_type", "descending");
    set_attribute_text(ds, "orbit_time", "day");
    set_attribute(ds, "end_row", static_cast<int16_t>(rows));
    set_attribute(ds, "end_column", static_cast<int16_t>(columns));
    set_attribute(ds, "orbit_start_year", 1999);
    set_attribute(ds, "orbit_start_day", 312);
    // Month times 100 plus day. November 8 is day 312 of 1999, so this word and orbit_start_day
    // must change together.
    set_attribute(ds, "orbit_start_month_day", 1108);
    set_attribute(ds, "orbit_start_hour_minute", 1423);
    set_attribute(ds, "orbit_start_second", 5);
    set_attribute(ds, "orbit_end_year", 1999);
    set_attribute(ds, "orbit_end_day", 312);
    set_attribute(ds, "orbit_end_month_day", 1108);
    set_attribute(ds, "orbit_end_hour_minute", 1437);
    set_attribute(ds, "orbit_end_second", 41);
    return ds;
}

// Stores the high byte first whatever the host's order. The offset is not checked; it must lie in
// 0..1022 for both bytes to fit the header.
void set_word(DatasetDescription& ds, int offset, uint16_t word) {
    ds.header[static_cast<std::size_t>(offset)] = static_cast<uint8_t>(word >> 8);
    ds.header[static_cast<std::size_t>(offset) + 1] = static_cast<uint8_t>(word & 0xFF);
}

uint16_t get_word(const DatasetDescription& ds, int offset) {
    return static_cast<uint16_t>(ds.header[static_cast<std::size_t>(offset)] << 8 |
                                 ds.header[static_cast<std::size_t>(offset) + 1]);
}

bool set_attribute(DatasetDescription& ds, const char* name, int16_t word) {
    const int attnum = find_attribute(name);
    if (attnum < 0) return false;
    set_word(ds, catalogue[attnum].offset, static_cast<uint16_t>(word));
    return true;
}

bool set_attribute_text(DatasetDescription& ds, const char* name, const char* text) {
    const int attnum = find_attribute(name);
    int16_t code;
    // The number is tested first, so a name not found never reaches the lookup of the text, and
    // code is used only once that lookup has succeeded.
    if (attnum < 0 || !enum_text_to_code(attnum, text, &code)) return false;
    set_word(ds, catalogue[attnum].offset, static_cast<uint16_t>(code));
    return true;
}

// Sign, magnitude and graphics share one word: value -5 with graphics 3 gives 0x8000 | 0x50 | 3 =
// 0x8053. Larger inputs are masked, not clamped, so 2048 would become 0.
uint16_t pixel_word(int value, int graphics) {
    const unsigned magnitude = static_cast<unsigned>(std::abs(value)) & 0x7FF;
    return static_cast<uint16_t>((value < 0 ? 0x8000u : 0u) | magnitude << 4 |
                                 (static_cast<unsigned>(graphics) & 0x0F));
}

// Works on words only, so the dataset needs 2-byte pixels, and row and column must lie inside the
// image.
void set_pixel(DatasetDescription& ds, int row, int column, int value, int graphics) {
    ds.words[static_cast<std::size_t>(row) * ds.columns + column] = pixel_word(value, graphics);
}

std::vector<uint8_t> encode_plain(const DatasetDescription& ds, bool swapped_byte_order) {
    const std::size_t row_bytes = static_cast<std::size_t>(std::max(ds.columns, 0)) * ds.pixel_size;
    const std::size_t rows = static_cast<std::size_t>(std::max(ds.rows, 0));
    // One header row comes before the pixel rows. For 12 rows of 40 two-byte pixels a row is 80
    // bytes and the image 13 * 80 = 1040. The header loop then writes 136 bytes, and the first 28
    // pixels replace bytes 80 to 135.
    const std::size_t size = std::max<std::size_t>((rows + 1) * row_bytes, 136);
    std::vector<uint8_t> out(size, 0);
    // Header words first; a narrow image's first row then overlays the
    // last of them, as the format has it.
    const std::size_t header_row =
        std::min<std::size_t>(std::max<std::size_t>(row_bytes, 136), 1024);
    for (std::size_t at = 0; at < header_row; at += 2)
        put_word(out, at, get_word(ds, static_cast<int>(at)), swapped_byte_order);
    if (ds.pixel_size == 2) {
        // The words must number rows * columns, since out was sized from those two fields.
        for (std::size_t i = 0; i < ds.words.size(); ++i)
            put_word(out, row_bytes + 2 * i, ds.words[i], swapped_byte_order);
    } else {
        // Single bytes have no byte order, so swapped_byte_order affects only the header here.
        std::copy(ds.bytes.begin(), ds.bytes.end(), out.begin() + static_cast<long>(row_bytes));
    }
    return out;
}

// Marks a copy as compressed, so the caller's description can still be encoded plain.
std::vector<uint8_t> compressed_header(const DatasetDescription& ds) {
    DatasetDescription copy = ds;
    set_word(copy, offset_compression_type, 2);
    return std::vector<uint8_t>(copy.header.begin(), copy.header.end());
}

// Encodes words only; a dataset of 1-byte pixels yields just the header block. The words must make
// up whole rows, because the graphics loop steps by columns.
std::vector<uint8_t> encode_compressed(const DatasetDescription& ds) {
    std::vector<uint8_t> out = compressed_header(ds);
    // Value records: absolute for the first pixel and for jumps beyond
    // 63, else one byte of difference from the pixel before.
    int previous = 0;
    for (std::size_t i = 0; i < ds.words.size(); ++i) {
        const int value = data_value(ds.words[i]);
        const int difference = value - previous;
        if (i > 0 && difference >= -63 && difference <= 63) {
            // The top bit stays clear to tell a difference from an absolute record, and 0x40 marks
            // a negative one: +5 is 0x05, -5 is 0x45. At -64 the sum would reach 0x80 and look
            // absolute, hence the limit of 63.
            out.push_back(static_cast<uint8_t>(difference < 0 ? 0x40 - difference : difference));
        } else {
            const int magnitude = std::abs(value);
            // A magnitude of at most 2047 leaves three high bits, just below the sign at 0x08.
            // -600 is 0x258 and becomes 0x8A 0x58.
            out.push_back(static_cast<uint8_t>(0x80 | (value < 0 ? 0x08 : 0) | magnitude >> 8));
            out.push_back(static_cast<uint8_t>(magnitude & 0xFF));
        }
        // Carried over row ends too, so the first pixel of a later row may be a difference from
        // the last pixel of the row before.
        previous = value;
    }
    // Graphics runs: each ends at a change, at 256 pixels or at a row end.
    const std::size_t columns = static_cast<std::size_t>(std::max(ds.columns, 0));
    for (std::size_t row_start = 0; row_start < ds.words.size(); row_start += columns) {
        std::size_t c = 0;
        while (c < columns) {
            const uint8_t graphics = ds.words[row_start + c] & 0x0F;
            std::size_t length = 1;
            while (c + length < columns && length < 256 &&
                   (ds.words[row_start + c + length] & 0x0F) == graphics)
                ++length;
            out.push_back(graphics);
            // Length less one lets 256 fit a byte: 300 equal pixels in a row become runs of 256
            // and 44, stored as 255 and 43.
            out.push_back(static_cast<uint8_t>(length - 1));
            c += length;
        }
    }
    return out;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written =
        bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose stands first so that the file is closed even after a short write; it can also report
    // an error from flushing buffered bytes.
    return std::fclose(file) == 0 && written;
}
