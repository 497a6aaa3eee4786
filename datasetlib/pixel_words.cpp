// Pixel words: a value of sign and magnitude with its graphics nibble,
// split into the two and joined from them, and bytes widened to a type.
#include <cstring>

#include "internal.h"

void split_words(int16_t* values, uint8_t* graphics, const uint16_t* words, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const uint16_t w = words[i];
        if (values != nullptr) {
            const int magnitude = (w >> 4) & 0x7FF;
            values[i] = static_cast<int16_t>((w & 0x8000) ? -magnitude : magnitude);
        }
        if (graphics != nullptr) graphics[i] = static_cast<uint8_t>(w & 0x0F);
    }
}

void join_words(const int16_t* values, const uint8_t* graphics, uint16_t* words, std::size_t n) {
    if (values != nullptr && graphics != nullptr) {
        // The expansion's case, kept free of tests in the loop.
        for (std::size_t i = 0; i < n; ++i) words[i] = joined_word(values[i], graphics[i]);
        return;
    }
    for (std::size_t i = 0; i < n; ++i)
        words[i] = joined_word(values != nullptr ? values[i] : int16_t{0},
                               graphics != nullptr ? graphics[i] : uint8_t{0});
}

int convert_bytes(void* out, const uint8_t* bytes, int16_t type, std::size_t n) {
    if (type == MV_BYTE) {
        std::memcpy(out, bytes, n);
        return MV_NOERR;
    }
    if (type == MV_FLOAT) {
        auto* floats = static_cast<float*>(out);
        for (std::size_t i = 0; i < n; ++i) floats[i] = bytes[i];
        return MV_NOERR;
    }
    return MV_ERANGE;
}
