// Byte order and single header words. Every multi-byte number in a
// dataset is big-endian; one process-wide flag says whether to swap.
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

// Read by the file's own offset rather than through the stream, so that
// the stream's buffer, which holds the rows being read, survives the
// header words that every row's read consults. Output still waiting in
// the stream goes to the file first, so that the word is the current one.
int read_header_word(std::FILE* file, int16_t offset, int16_t* word) {
    if (offset < 0) return -1;
    if (__fpending(file) > 0 && std::fflush(file) != 0) return -1;
    unsigned char bytes[2];
    if (pread(fileno(file), bytes, 2, offset) != 2) return -2;
    if (must_swap()) swap_byte_pairs(bytes, 2);
    std::memcpy(word, bytes, 2);
    return 0;
}
