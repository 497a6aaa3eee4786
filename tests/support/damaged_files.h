// Damaged copies of a dataset file for the bad-input tables: every
// truncation, and flips of chosen bits, each with a label that names it.
#ifndef MARIVUE_DAMAGED_FILES_H
#define MARIVUE_DAMAGED_FILES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct DamagedFile {
    std::string label;
    std::vector<uint8_t> bytes;
};

// The header words, and the header block of a compressed file.
inline constexpr std::size_t damaged_header_bytes = 136;
inline constexpr std::size_t damaged_header_block_bytes = 1024;

// The file cut to every length from 0 to whole (the last case).
std::vector<DamagedFile> truncations(const std::vector<uint8_t>& whole);

// Flips of the bytes from first to last (exclusive): every bit, or one
// bit a byte, the bit moving on from byte to byte.
void add_flips(std::vector<DamagedFile>& cases, const std::vector<uint8_t>& whole,
               std::size_t first, std::size_t last, bool every_bit);

#endif
