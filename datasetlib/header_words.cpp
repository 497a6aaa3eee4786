// Byte order and single header words. Every multi-byte number in a
// dataset is big-endian; one process-wide flag says whether to swap.
#include <algorithm>
#include <cstring>

#include <stdio_ext.h>
#include <unistd.h>

#include "internal.h"

ByteOrder& byte_order_flag() {
    static ByteOrder flag = ByteOrder::undetermined;
    return flag;
}

bool host_is_big_endian() {
    const uint16_t probe = 0x0102;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 0x01;
}

void swap_byte_pairs(void* buffer, std::size_t length) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    for (std::size_t i = 0; i + 1 < length; i += 2) {
        uint16_t word;
        std::memcpy(&word, bytes + i, 2);
        word = static_cast<uint16_t>(word << 8 | word >> 8);
        std::memcpy(bytes + i, &word, 2);
    }
}

bool read_at(std::FILE* file, void* buffer, std::size_t length, int64_t offset) {
    if (offset < 0) return false;
    if (__fpending(file) > 0 && std::fflush(file) != 0) return false;
    auto* place = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        const ssize_t got = pread(fileno(file), place, length, static_cast<off_t>(offset));
        if (got <= 0) return false;
        place += got;
        offset += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_at(std::FILE* file, const void* buffer, std::size_t length, int64_t offset,
              bool swap_words) {
    if (offset < 0) return false;
    if (__fpending(file) > 0 && std::fflush(file) != 0) return false;
    // Swapped words go through a buffer of this size, the caller's left as
    // they are.
    constexpr std::size_t chunk_bytes = 1 << 14;
    unsigned char swapped[chunk_bytes];
    const auto* place = static_cast<const unsigned char*>(buffer);
    while (length > 0) {
        std::size_t chunk = length;
        const unsigned char* from = place;
        if (swap_words) {
            chunk = std::min(length, chunk_bytes);
            std::memcpy(swapped, place, chunk);
            swap_byte_pairs(swapped, chunk);
            from = swapped;
        }
        for (std::size_t done = 0; done < chunk;) {
            const ssize_t put = pwrite(fileno(file), from + done, chunk - done,
                                       static_cast<off_t>(offset) + static_cast<off_t>(done));
            if (put <= 0) return false;
            done += static_cast<std::size_t>(put);
        }
        place += chunk;
        offset += static_cast<int64_t>(chunk);
        length -= chunk;
    }
    return true;
}

int read_header_word(std::FILE* file, int16_t offset, int16_t* word) {
    if (offset < 0) return -1;
    unsigned char bytes[2];
    if (!read_at(file, bytes, 2, offset)) return -2;
    if (must_swap()) swap_byte_pairs(bytes, 2);
    std::memcpy(word, bytes, 2);
    return 0;
}
