// The value and graphics records of a compressed dataset, on memory
// buffers only.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal.h"

namespace {

constexpr int max_difference = 63;
constexpr std::size_t max_run = 256;

// Counting records is a walk from one record to the next, bound by each
// byte's load. It goes faster by blocks of 8 bytes that start on a
// record: the top bits of the 8 bytes fix how many records begin in the
// block and whether the last of them runs on into the byte after it.
struct BlockCount {
    uint8_t records;
    uint8_t runs_on;
};
using BlockTable = std::array<BlockCount, 256>;

constexpr BlockTable make_block_table() {
    BlockTable table{};
    for (int top_bits = 0; top_bits < 256; ++top_bits) {
        int records = 0;
        bool second_byte = false;
        for (int b = 0; b < 8; ++b) {
            if (second_byte) {
                second_byte = false;
            } else {
                ++records;
                second_byte = (top_bits >> b) & 1;
            }
        }
        table[static_cast<std::size_t>(top_bits)] = {static_cast<uint8_t>(records),
                                                     static_cast<uint8_t>(second_byte)};
    }
    return table;
}
constexpr BlockTable block_table = make_block_table();

// Bit b of the result is the top bit of bytes[b], for 8 bytes.
unsigned top_bits(const uint8_t* bytes) {
    uint64_t word;
    std::memcpy(&word, bytes, 8);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    word &= 0x8080808080808080u;
    return static_cast<unsigned>((word * 0x0002040810204081u) >> 56);
}

// The same over 64 bytes: bit b is the top bit of bytes[b].
uint64_t top_bits_64(const uint8_t* bytes) {
    uint64_t bits = 0;
#if defined(__SSE2__)
    for (unsigned k = 0; k < 4; ++k) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * k));
        bits |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(block))} << (16 * k);
    }
#else
    for (unsigned k = 0; k < 8; ++k) bits |= uint64_t{top_bits(bytes + 8 * k)} << (8 * k);
#endif
    return bits;
}

// The bits set in a word, without a call (no popcount instruction is
// assumed of the machine).
unsigned count_bits(uint64_t word) {
    word -= (word >> 1) & 0x5555555555555555u;
    word = (word & 0x3333333333333333u) + ((word >> 2) & 0x3333333333333333u);
    word = (word + (word >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return static_cast<unsigned>((word * 0x0101010101010101u) >> 56);
}

// Counts the records that begin among 64 bytes whose first byte begins a
// record, without a walk: a byte with the top bit clear ends whatever
// came before it (a difference record, or the second byte of an absolute
// one), so within a run of bytes with the top bit set, absolute records
// begin on every other byte from the run's start. Adding a run's first
// bit to the run carries through it, which marks the runs that start on
// even and on odd bytes. *runs_on tells whether the last record begun is
// an absolute one whose second byte is bytes[64].
unsigned records_in_64(const uint8_t* bytes, bool* runs_on) {
    constexpr uint64_t even = 0x5555555555555555u;
    const uint64_t top = top_bits_64(bytes);
    const uint64_t starts = top & ~(top << 1);
    const uint64_t from_even = top & ~(top + (starts & even));
    const uint64_t from_odd = top & ~(top + (starts & ~even));
    const uint64_t absolute = (from_even & even) | (from_odd & ~even);
    *runs_on = (absolute >> 63) != 0;
    return 64u - count_bits(absolute << 1);
}

// The same as records_in_64, from the block's top bits, with the bits of
// its absolute records and of its difference records: bit b set where
// bytes[b] begins a record of that kind.
unsigned record_kinds_in_64(uint64_t top, bool* runs_on, uint64_t* absolute,
                            uint64_t* differences) {
    constexpr uint64_t even = 0x5555555555555555u;
    const uint64_t starts = top & ~(top << 1);
    const uint64_t from_even = top & ~(top + (starts & even));
    const uint64_t from_odd = top & ~(top + (starts & ~even));
    *absolute = (from_even & even) | (from_odd & ~even);
    *differences = ~top & ~(*absolute << 1);
    *runs_on = (*absolute >> 63) != 0;
    return 64u - count_bits(*absolute << 1);
}

// Byte b of entry k is 0xFF where bit b of k is set: a mask of bits as a
// mask of bytes.
constexpr std::array<uint64_t, 256> make_byte_masks() {
    std::array<uint64_t, 256> masks{};
    for (unsigned k = 0; k < 256; ++k)
        for (unsigned b = 0; b < 8; ++b)
            if ((k >> b) & 1) masks[k] |= uint64_t{0xFF} << (8 * b);
    return masks;
}
constexpr std::array<uint64_t, 256> byte_masks = make_byte_masks();

// The sum, as 16-bit words wrap, of the difference records at the bytes
// of 64 that `which` marks (bit b for bytes[b]); with every_byte, of all
// 64, which are then all difference records: the common block of a
// smooth image, summed with no mask. Eight bytes at a time: magnitudes of
// the positive and of the negative ones summed apart, in 16-bit lanes
// that cannot overflow over 64 bytes.
template <bool every_byte>
uint16_t sum_of_differences(const uint8_t* bytes, uint64_t which = ~uint64_t{0}) {
#if defined(__SSE2__)
    // Sixteen bytes at a time; the sums of absolute differences with zero
    // add the magnitudes of each half.
    const __m128i magnitude_bits = _mm_set1_epi8(0x3F);
    const __m128i zero = _mm_setzero_si128();
    __m128i up = zero, down = zero;
    for (unsigned k = 0; k < 4; ++k, which >>= 16) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * k));
        if constexpr (!every_byte)
            block = _mm_and_si128(
                block, _mm_set_epi64x(static_cast<long long>(byte_masks[(which >> 8) & 0xFF]),
                                      static_cast<long long>(byte_masks[which & 0xFF])));
        // The bytes kept have the top bit clear: above 0x3F, the sign bit.
        const __m128i magnitude = _mm_and_si128(block, magnitude_bits);
        const __m128i negative = _mm_cmpgt_epi8(block, magnitude_bits);
        up = _mm_add_epi64(up, _mm_sad_epu8(_mm_andnot_si128(negative, magnitude), zero));
        down = _mm_add_epi64(down, _mm_sad_epu8(_mm_and_si128(negative, magnitude), zero));
    }
    const __m128i total = _mm_sub_epi64(up, down);
    return static_cast<uint16_t>(_mm_cvtsi128_si32(total) +
                                 _mm_cvtsi128_si32(_mm_unpackhi_epi64(total, total)));
#else
    constexpr uint64_t magnitude_bits = 0x3F3F3F3F3F3F3F3Fu;
    constexpr uint64_t low_bits = 0x0101010101010101u;
    constexpr uint64_t low_bytes = 0x00FF00FF00FF00FFu;
    uint64_t up = 0, down = 0;
    for (unsigned k = 0; k < 8; ++k, which >>= 8) {
        uint64_t word;
        std::memcpy(&word, bytes + 8 * k, 8);
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        const uint64_t magnitude = word & magnitude_bits & byte_masks[which & 0xFF];
        const uint64_t negative = ((word >> 6) & low_bits) * 0xFF;
        const uint64_t plus = magnitude & ~negative, minus = magnitude & negative;
        up += (plus & low_bytes) + ((plus >> 8) & low_bytes);
        down += (minus & low_bytes) + ((minus >> 8) & low_bytes);
    }
    constexpr uint64_t lanes = 0x0001000100010001u;
    return static_cast<uint16_t>(((up * lanes) >> 48) - ((down * lanes) >> 48));
#endif
}

// values[k] = last + the differences of records 0 to k, for 64 bytes that
// are all difference records, in 16-bit words that wrap as the chain
// does; returns the last of them.
int16_t running_sums_of_64(const uint8_t* bytes, int16_t last, int16_t* values) {
#if defined(__SSE2__)
    // Eight words at a time: their running sums in three steps of shifted
    // adds, then the sum of all before them.
    const __m128i magnitude_bits = _mm_set1_epi8(0x3F);
    const __m128i zero = _mm_setzero_si128();
    __m128i carry = _mm_set1_epi16(last);
    const auto add_eight = [&](__m128i words, int16_t* out) {
        words = _mm_add_epi16(words, _mm_slli_si128(words, 2));
        words = _mm_add_epi16(words, _mm_slli_si128(words, 4));
        words = _mm_add_epi16(words, _mm_slli_si128(words, 8));
        words = _mm_add_epi16(words, carry);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), words);
        const __m128i top = _mm_shufflehi_epi16(words, 0xFF);
        carry = _mm_unpackhi_epi64(top, top);
    };
    for (unsigned k = 0; k < 64; k += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + k));
        const __m128i magnitude = _mm_and_si128(block, magnitude_bits);
        const __m128i negative = _mm_cmpgt_epi8(block, magnitude_bits);
        const __m128i difference = _mm_sub_epi8(_mm_xor_si128(magnitude, negative), negative);
        const __m128i sign = _mm_cmpgt_epi8(zero, difference);
        add_eight(_mm_unpacklo_epi8(difference, sign), values + k);
        add_eight(_mm_unpackhi_epi8(difference, sign), values + k + 8);
    }
    return values[63];
#else
    // The differences apart from the chain, so that the compiler can work
    // them out side by side.
    int16_t differences[64];
    for (std::size_t k = 0; k < 64; ++k) {
        const int lead = bytes[k];
        const int magnitude = lead & 0x3F;
        differences[k] = static_cast<int16_t>((lead & 0x40) ? -magnitude : magnitude);
    }
    for (std::size_t k = 0; k < 64; ++k) {
        last = static_cast<int16_t>(last + differences[k]);
        values[k] = last;
    }
    return last;
#endif
}

// Whether a record starting at bytes[at] lies whole before length.
bool record_fits(const uint8_t* bytes, std::size_t length, std::size_t at) {
    return at < length && at + 1 + (bytes[at] >> 7) <= length;
}

}  // namespace

int16_t record_value(int lead, int low, int16_t previous) {
    if (lead & 0x80) {
        const int magnitude = ((lead & 0x07) << 8) | low;
        return static_cast<int16_t>((lead & 0x08) ? -magnitude : magnitude);
    }
    const int difference = lead & 0x3F;
    return static_cast<int16_t>(previous + ((lead & 0x40) ? -difference : difference));
}

uint64_t skip_value_records(const uint8_t* bytes, std::size_t length, uint64_t n,
                            std::size_t* used) {
    uint64_t i = 0;
    std::size_t at = 0;
    // Blocks of 64 bytes, then of 8, that hold no more records than are
    // left to count, with the byte after them at hand too.
    while (n - i >= 64 && at + 64 < length) {
        bool runs_on;
        i += records_in_64(bytes + at, &runs_on);
        at += 64u + runs_on;
    }
    while (n - i > 8 && at + 9 < length) {
        const BlockCount count = block_table[top_bits(bytes + at)];
        i += count.records;
        at += 8u + count.runs_on;
    }
    for (; i < n && record_fits(bytes, length, at); ++i) at += 1u + (bytes[at] >> 7);
    *used = at;
    return i;
}

uint64_t follow_value_records(const uint8_t* bytes, std::size_t length, uint64_t n,
                              int16_t* previous, std::size_t* used) {
    // In 16-bit words, which wrap as the chain does.
    uint16_t last = static_cast<uint16_t>(*previous);
    uint64_t i = 0;
    std::size_t at = 0;
    // Blocks of 64 bytes that hold no more records than are left, with the
    // byte after them at hand: the chain restarts at the block's last
    // absolute record, if any, and adds the differences after it. A block
    // with no top bit set holds 64 difference records.
    while (n - i >= 64 && at + 64 < length) {
        const uint64_t top = top_bits_64(bytes + at);
        if (top == 0) {
            last = static_cast<uint16_t>(last + sum_of_differences<true>(bytes + at));
            i += 64;
            at += 64;
            continue;
        }
        bool runs_on;
        uint64_t absolute, differences;
        i += record_kinds_in_64(top, &runs_on, &absolute, &differences);
        if (absolute != 0) {
            const int lead = 63 - std::countl_zero(absolute);
            last = static_cast<uint16_t>(
                record_value(bytes[at + static_cast<std::size_t>(lead)],
                             bytes[at + static_cast<std::size_t>(lead) + 1], 0));
            differences = lead >= 62 ? 0 : differences & (~uint64_t{0} << (lead + 2));
        }
        last = static_cast<uint16_t>(last + sum_of_differences<false>(bytes + at, differences));
        at += 64u + runs_on;
    }
    int16_t chain = static_cast<int16_t>(last);
    for (; i < n && record_fits(bytes, length, at); ++i) {
        const int lead = bytes[at];
        chain = record_value(lead, (lead & 0x80) ? bytes[at + 1] : 0, chain);
        at += 1u + static_cast<std::size_t>(lead >> 7);
    }
    *previous = chain;
    *used = at;
    return i;
}

std::size_t decode_value_records(const uint8_t* bytes, std::size_t length, int16_t* values,
                                 std::size_t n, int16_t* previous, std::size_t* used) {
    // The chain and the place stay in locals, so that the loop runs in
    // registers rather than through memory.
    int16_t last = *previous;
    std::size_t c = 0;
    std::size_t at = 0;
    // Blocks of 64 difference records, the common case of a smooth image:
    // the values are running sums of the differences. A block with any
    // absolute record goes record by record: its 64 records lie whole
    // among the 128 bytes at hand.
    while (n - c >= 64 && at + 128 <= length) {
        if (top_bits_64(bytes + at) != 0) {
            const std::size_t end = c + 64;
            for (; c < end; ++c) {
                const int lead = bytes[at++];
                const int low = (lead & 0x80) ? bytes[at++] : 0;
                values[c] = last = record_value(lead, low, last);
            }
            continue;
        }
        last = running_sums_of_64(bytes + at, last, values + c);
        c += 64;
        at += 64;
    }
    // Records that lie whole before the last byte, without a check of each
    // record's length.
    const std::size_t safe_end = length > 0 ? length - 1 : 0;
    for (; c < n && at < safe_end; ++c) {
        const int lead = bytes[at++];
        const int low = (lead & 0x80) ? bytes[at++] : 0;
        values[c] = last = record_value(lead, low, last);
    }
    if (c < n && at + 1 == length && !(bytes[at] & 0x80)) {
        values[c++] = last = record_value(bytes[at], 0, last);
        ++at;
    }
    *previous = last;
    *used = at;
    return c;
}

std::size_t decode_run_records(const uint8_t* bytes, std::size_t length, uint8_t* graphics,
                               std::size_t n, RunState* state, std::size_t* used) {
    std::size_t placed = std::min(state->remainder, n);
    std::fill_n(graphics, placed, state->run_byte);
    state->remainder -= placed;
    std::size_t at = 0;
    while (placed < n && at + 2 <= length) {
        state->run_byte = bytes[at];
        const std::size_t run = std::size_t{bytes[at + 1]} + 1;
        at += 2;
        const std::size_t fits = std::min(run, n - placed);
        std::fill_n(graphics + placed, fits, state->run_byte);
        placed += fits;
        state->remainder = run - fits;
    }
    *used = at;
    return placed;
}

uint64_t skip_run_records(const uint8_t* bytes, std::size_t length, uint64_t n, RunState* state,
                          std::size_t* used) {
    uint64_t covered = std::min<uint64_t>(state->remainder, n);
    state->remainder -= static_cast<std::size_t>(covered);
    std::size_t at = 0;
    while (covered < n && at + 2 <= length) {
        state->run_byte = bytes[at];
        const uint64_t run = uint64_t{bytes[at + 1]} + 1;
        at += 2;
        const uint64_t fits = std::min(run, n - covered);
        covered += fits;
        state->remainder = static_cast<std::size_t>(run - fits);
    }
    *used = at;
    return covered;
}

std::size_t encode_value_records(const int16_t* values, std::size_t n, bool first_row,
                                 int16_t* previous, uint8_t* out) {
    std::size_t used = 0;
    for (std::size_t c = 0; c < n; ++c) {
        const int v = values[c];
        const int difference = v - *previous;
        if (!(first_row && c == 0) && std::abs(difference) <= max_difference) {
            out[used++] = static_cast<uint8_t>((difference < 0 ? 0x40 : 0) | std::abs(difference));
        } else {
            const int magnitude = std::abs(v);
            out[used++] =
                static_cast<uint8_t>(0x80 | (v < 0 ? 0x08 : 0) | ((magnitude >> 8) & 0x07));
            out[used++] = static_cast<uint8_t>(magnitude & 0xFF);
        }
        *previous = static_cast<int16_t>(v);
    }
    return used;
}

std::size_t encode_run_records(const uint8_t* graphics, std::size_t n, uint8_t* out) {
    std::size_t used = 0;
    for (std::size_t c = 0; c < n;) {
        std::size_t run = 1;
        while (c + run < n && graphics[c + run] == graphics[c] && run < max_run) ++run;
        out[used++] = graphics[c];
        out[used++] = static_cast<uint8_t>(run - 1);
        c += run;
    }
    return used;
}
