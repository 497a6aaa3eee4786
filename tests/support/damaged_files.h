// Damaged copies of a dataset file for the bad-input tables: every
// truncation, and flips of chosen bits, each with a label that names it.
#ifndef MARIVUE_DAMAGED_FILES_H
#define MARIVUE_DAMAGED_FILES_H

#include <cstdint>
#include <string>
#include <vector>

struct DamagedFile {
    std::string label;
    std::vector<uint8_t> bytes;
};

// The file cut to every length from 0 to whole (the last case).
std::vector<DamagedFile> truncations(const std::vector<uint8_t>& whole);

// Of a plain dataset: every bit of the header words, one bit of every
// data byte.
std::vector<DamagedFile> plain_bit_flips(const std::vector<uint8_t>& whole);

// Of a compressed dataset: every bit of the header words that decide how
// the data are read (the others are read as in a plain dataset) and of
// the value and graphics sections.
std::vector<DamagedFile> compressed_bit_flips(const std::vector<uint8_t>& whole);

#endif
