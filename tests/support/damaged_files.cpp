#include "damaged_files.h"

#include <algorithm>

std::vector<DamagedFile> truncations(const std::vector<uint8_t>& whole) {
    std::vector<DamagedFile> cases;
    for (std::size_t size = 0; size <= whole.size(); ++size)
        cases.push_back({"cut to " + std::to_string(size) + " bytes",
                         std::vector<uint8_t>(whole.begin(),
                                              whole.begin() + static_cast<std::ptrdiff_t>(size))});
    return cases;
}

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
