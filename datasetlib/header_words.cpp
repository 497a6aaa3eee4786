// Byte order and single header words. Every multi-byte number in a
// dataset is big-endian; one process-wide flag says whether to swap.
#include <cstring>

#include "internal.h"

std::atomic<ByteOrder>& byte_order_flag() {
    static std::atomic<ByteOrder> flag{ByteOrder::undetermined};
    return flag;
}

void determine_byte_order() {
    // Every thread that finds the flag undetermined computes the same
    // answer; only the first store counts.
    ByteOrder expected = ByteOrder::undetermined;
    byte_order_flag().compare_exchange_strong(
        expected, host_is_big_endian() ? ByteOrder::no_swap : ByteOrder::swap);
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

int read_compression(const Dataset& ds, Compression* compression) {
    int16_t word;
    if (header_word(ds, OFFSET_COMPRESSION_TYPE, &word) != 0) return MV_EREADATT;
    *compression = word == compression_none ? Compression::none
                   : word == compression_1b ? Compression::record_1b
                                            : Compression::unsupported;
    return MV_NOERR;
}

int header_word(const Dataset& ds, int16_t offset, int16_t* word) {
    if (offset < 0) return -1;
    if (offset + 2 > ds.header_length) return -2;
    unsigned char bytes[2] = {ds.header[static_cast<std::size_t>(offset)],
                              ds.header[static_cast<std::size_t>(offset) + 1]};
    if (must_swap()) swap_byte_pairs(bytes, 2);
    std::memcpy(word, bytes, 2);
    return 0;
}
