#include "damaged_files.h"

#include <algorithm>
#include <cstddef>

namespace {

// The header words, and the header block of a compressed file.
constexpr std::size_t header_bytes = 136;
constexpr std::size_t header_block_bytes = 1024;

// Flips of the bytes from first to last (exclusive): every bit, or one
// bit a byte, the bit moving on from byte to byte.
void add_flips(std::vector<DamagedFile>& cases, const std::vector<uint8_t>& whole,
               std::size_t first, std::size_t last, bool every_bit) {
    for (std::size_t at = first; at < std::min(last, whole.size()); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            if (!every_bit && bit != static_cast<int>(at % 8)) continue;
            std::vector<uint8_t> bytes = whole;
            bytes[at] = static_cast<uint8_t>(bytes[at] ^ (1u << bit));
            cases.push_back({"byte " + std::to_string(at) + " bit " + std::to_string(bit), bytes});
        }
    }
}

}  // namespace

std::vector<DamagedFile> truncations(const std::vector<uint8_t>& whole) {
    std::vector<DamagedFile> cases;
    for (std::size_t size = 0; size <= whole.size(); ++size)
        cases.push_back({"cut to " + std::to_string(size) + " bytes",
                         std::vector<uint8_t>(whole.begin(),
                                              whole.begin() + static_cast<std::ptrdiff_t>(size))});
    return cases;
}

std::vector<DamagedFile> plain_bit_flips(const std::vector<uint8_t>& whole) {
    std::vector<DamagedFile> cases;
    add_flips(cases, whole, 0, header_bytes, true);
    add_flips(cases, whole, header_bytes, whole.size(), false);
    return cases;
}

std::vector<DamagedFile> compressed_bit_flips(const std::vector<uint8_t>& whole) {
    std::vector<DamagedFile> cases;
    for (const std::size_t word : {34, 36, 44, 48, 50, 62, 70, 78, 84, 86})
        add_flips(cases, whole, word, word + 2, true);
    add_flips(cases, whole, header_block_bytes, whole.size(), true);
    return cases;
}
