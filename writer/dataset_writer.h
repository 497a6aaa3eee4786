// The dataset writer: builds Marivue datasets, plain or compressed, from a
// description. Tests, benchmarks, the fuzz corpus and the sample data use
// it; the dataset library itself offers no way to create a dataset.
//
// The compressed encoder here is written from the record layout alone,
// apart from the library's own, so that each checks the other.
#ifndef MARIVUE_DATASET_WRITER_H
#define MARIVUE_DATASET_WRITER_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct DatasetDescription {
    // Header words at their byte offsets, big-endian; a compressed file's
    // whole header block. A plain file keeps as much as its header row holds.
    std::array<uint8_t, 1024> header{};
    int rows = 0;
    int columns = 0;
    int pixel_size = 2;
    std::vector<uint16_t> words;  // 2-byte pixels, row-major
    std::vector<uint8_t> bytes;   // 1-byte (cloud) pixels, row-major
};

// A dataset of the given kind (0 visible, 1 infrared, 2 ancillary, 3 cloud)
// and size, all pixels zero, with a plausible header: sorvan-14, mercator,
// the kind's usual channel (avhrr_ch1, avhrr_ch4, solar_zenith, cloud),
// calibrated, orbit starting 1999 day 312 14:23:05.
DatasetDescription make_dataset(int data_id, int rows, int columns);

void set_word(DatasetDescription& ds, int offset, uint16_t word);
uint16_t get_word(const DatasetDescription& ds, int offset);

// Header words by attribute name through the catalogue; false for a name
// or text that the catalogue does not know.
bool set_attribute(DatasetDescription& ds, const char* name, int16_t word);
bool set_attribute_text(DatasetDescription& ds, const char* name, const char* text);

// A visible or infrared pixel word from a data value (-2047..2047) and a
// graphics byte (0..15).
uint16_t pixel_word(int value, int graphics);
void set_pixel(DatasetDescription& ds, int row, int column, int value, int graphics);

// The file image of a plain dataset. With swapped_byte_order every 16-bit
// word is stored least significant byte first, as a host of the other
// byte order would see the file.
std::vector<uint8_t> encode_plain(const DatasetDescription& ds, bool swapped_byte_order = false);

// The file image of a compressed dataset (compression_type set to 2):
// header block, value records, graphics runs, in the library's choices.
std::vector<uint8_t> encode_compressed(const DatasetDescription& ds);

// Just the 1024-byte header block of a compressed dataset, for tests that
// append sections of their own making.
std::vector<uint8_t> compressed_header(const DatasetDescription& ds);

// Writes bytes to path, replacing it; false on failure.
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes);

#endif
