// A cache of what a float value maps to, keyed by the value's bits.
// Calibrated data hold a few thousand distinct values at most, so nearly
// every pixel of a row costs a lookup instead of the mapping's arithmetic.
#ifndef MARIVUE_COMMON_VALUE_CACHE_H
#define MARIVUE_COMMON_VALUE_CACHE_H

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

template <class Result>
class ValueCache {
public:
    // Every entry starts with a key no lookup can match except the NaN
    // of those very bits, so empty entries hold what a NaN maps to.
    explicit ValueCache(Result of_nan) { entries_.fill({empty_key, of_nan}); }

    // What v was stored with, or null when its entry holds another value.
    const Result* find(float v) const {
        const Entry& entry = entries_[slot(std::bit_cast<uint32_t>(v))];
        return entry.key == std::bit_cast<uint32_t>(v) ? &entry.result : nullptr;
    }

    // Stores what v maps to, in place of the entry's earlier value.
    Result store(float v, Result result) {
        const uint32_t key = std::bit_cast<uint32_t>(v);
        entries_[slot(key)] = {key, result};
        return result;
    }

private:
    static constexpr int bits = 12;
    static constexpr uint32_t empty_key = 0xFFFFFFFF;  // a NaN

    struct Entry {
        uint32_t key;  // the value's bits
        Result result;
    };

    static std::size_t slot(uint32_t key) { return (key * 0x9E3779B1u) >> (32 - bits); }

    std::array<Entry, std::size_t{1} << bits> entries_;
};

#endif
