// Calibration: raw pixel values into physical units. Each conversion is
// formed in double precision from single-precision constants, given here
// by their exact bits, and rounded once to single precision.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <memory>
#include <new>

#include "internal.h"

namespace {

constexpr double constant(uint32_t bits) { return std::bit_cast<float>(bits); }

constexpr double albedo_factor = constant(0x3D481904);            // 100/2047, one ulp up
constexpr double temperature_step_outer = constant(0x3DCCCCCD);   // 0.1
constexpr double temperature_step_middle = constant(0x3D4CCCCD);  // 0.05
constexpr double temperature_base = constant(0x42BE4CCC);         // T0, one ulp below 95.15
constexpr double middle_offset = constant(0x40499980);            // T0 - 92
constexpr double upper_offset = constant(0x42136668);             // 40 - (T0 - 92)
constexpr double zero_snap_limit = constant(0x3C23D70A);          // 0.01
constexpr double angle_step = constant(0x3C000000);               // 1/128
constexpr double minutes_to_hours = constant(0x3C888889);         // 1/60

constexpr int16_t channel_scan_angle = 101;
constexpr int16_t channel_rel_azimuth = 104;
constexpr int16_t channel_scan_time = 105;

float temperature(int a) {
    if (a < 1 || a > 2047) return MV_BAD_VALUE;
    if (a <= 920) return static_cast<float>((a - 1) * temperature_step_outer - temperature_base);
    if (a <= 1721) {
        const double x = (a - 921) * temperature_step_middle - middle_offset;
        return std::fabs(x) < zero_snap_limit ? 0.0f : static_cast<float>(x);
    }
    return static_cast<float>((a - 1721) * temperature_step_outer + upper_offset);
}

}  // namespace

void counts_to_raw(float* out, const int16_t* values, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const int a = values[i];
        out[i] = (a >= 1 && a <= 1024) ? static_cast<float>(a - 1.0) : MV_BAD_VALUE;
    }
}

void counts_to_albedo(float* out, const int16_t* values, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const int a = values[i];
        out[i] = (a >= 1 && a <= 2047) ? static_cast<float>((a - 1) * albedo_factor) : MV_BAD_VALUE;
    }
}

void counts_to_temperature(float* out, const int16_t* values, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = temperature(values[i]);
}

namespace {

enum Conversion { conversion_raw, conversion_albedo, conversion_temperature };

// The value of every pixel word under one conversion, built on first use
// from the formulas above, so that a lookup gives their very bits; a row
// then costs one load per pixel instead of the arithmetic. The value is
// the word's top 12 bits (sign and magnitude), so the table is indexed by
// them alone: 16 KiB that stay in the cache, and little to build in a
// short run.
constexpr int graphics_bits = 4;
using WordTable = std::array<float, std::size_t{1} << (16 - graphics_bits)>;

WordTable build_word_table(Conversion conversion) {
    WordTable table;
    std::array<uint16_t, std::tuple_size_v<WordTable>> words;
    std::array<int16_t, std::tuple_size_v<WordTable>> values;
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<uint16_t>(i << graphics_bits);
    split_words(values.data(), nullptr, words.data(), words.size());
    switch (conversion) {
    case conversion_raw: counts_to_raw(table.data(), values.data(), values.size()); break;
    case conversion_albedo: counts_to_albedo(table.data(), values.data(), values.size()); break;
    case conversion_temperature:
        counts_to_temperature(table.data(), values.data(), values.size());
        break;
    }
    return table;
}

// Each table is built once, by whichever thread needs it first; the others
// wait for it (initialisation of a local static).
const WordTable& word_table(Conversion conversion) {
    switch (conversion) {
    case conversion_raw: {
        static const WordTable raw = build_word_table(conversion_raw);
        return raw;
    }
    case conversion_albedo: {
        static const WordTable albedo = build_word_table(conversion_albedo);
        return albedo;
    }
    default: {
        static const WordTable temperature = build_word_table(conversion_temperature);
        return temperature;
    }
    }
}

const WordTable& counts_word_table(int16_t calibration_type, int16_t data_id) {
    return word_table(calibration_type == 0     ? conversion_raw
                      : data_id == DATA_VISIBLE ? conversion_albedo
                                                : conversion_temperature);
}

}  // namespace

int calibrate_counts(float* out, const uint16_t* words, std::size_t n, int16_t calibration_type,
                     int16_t data_id) {
    const WordTable& table = counts_word_table(calibration_type, data_id);
    for (std::size_t i = 0; i < n; ++i) out[i] = table[words[i] >> graphics_bits];
    return MV_NOERR;
}

const float* counts_table(int16_t calibration_type, int16_t data_id) {
    return counts_word_table(calibration_type, data_id).data();
}

const float* counts_table(const Dataset& ds) {
    int16_t calibration_type;
    if ((ds.data_id != DATA_VISIBLE && ds.data_id != DATA_INFRARED) ||
        header_word(ds, OFFSET_CALIBRATION_TYPE, &calibration_type) != 0)
        return nullptr;
    return counts_table(calibration_type, ds.data_id);
}

void calibrate_values(float* out, const int16_t* values, std::size_t n, const float* table) {
    // The words of a few values at a time, as vector code, then their
    // lookups.
    constexpr std::size_t chunk = 256;
    std::array<uint16_t, chunk> words;
    for (std::size_t done = 0; done < n; done += chunk) {
        const std::size_t m = std::min(chunk, n - done);
        for (std::size_t i = 0; i < m; ++i)
            words[i] = static_cast<uint16_t>(joined_word(values[done + i], 0) >> graphics_bits);
        for (std::size_t i = 0; i < m; ++i) out[done + i] = table[words[i]];
    }
}

int calibrate_ancillary(float* out, const uint16_t* words, std::size_t n, int16_t channel_number) {
    if (channel_number >= channel_scan_angle && channel_number <= channel_rel_azimuth) {
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned v = words[i];
            out[i] = v == 0 ? MV_BAD_VALUE : static_cast<float>((v - 1) * angle_step);
        }
        return MV_NOERR;
    }
    if (channel_number == channel_scan_time) {
        for (std::size_t i = 0; i < n; ++i) {
            const int v = static_cast<int16_t>(words[i]);
            const int hours = v / 100;
            const int minutes = v - 100 * hours;
            out[i] = static_cast<float>(hours + minutes * minutes_to_hours);
        }
        return MV_NOERR;
    }
    return MV_ECHANNEL;
}

int calibrate_window(const Dataset& ds, void* out, const void* raw, std::size_t n, int16_t type) {
    const auto* words = static_cast<const uint16_t*>(raw);
    switch (ds.data_id) {
    case DATA_VISIBLE:
    case DATA_INFRARED: {
        if (type != MV_FLOAT) return MV_ERANGE;
        int16_t calibration_type;
        if (header_word(ds, OFFSET_CALIBRATION_TYPE, &calibration_type) != 0) return MV_EREADATT;
        return calibrate_counts(static_cast<float*>(out), words, n, calibration_type, ds.data_id);
    }
    case DATA_ANCILLARY: {
        if (type != MV_FLOAT) return MV_ERANGE;
        int16_t channel;
        if (header_word(ds, OFFSET_CHANNEL_NUMBER, &channel) != 0) return MV_EREADATT;
        return calibrate_ancillary(static_cast<float*>(out), words, n, channel);
    }
    default: return convert_bytes(out, static_cast<const uint8_t*>(raw), type, n);
    }
}
