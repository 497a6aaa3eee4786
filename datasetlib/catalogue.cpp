// The attribute catalogue and its enumerations, in the order attributes
// are numbered and listed. Offsets are byte offsets in the header; kinds
// are type codes (1 text, 2 short, 3 scaled float).
#include "catalogue.h"

#include <cstring>
#include <iterator>

#include "marivue.h"

namespace {

// Satellite codes are the stored 16-bit words; their high byte is the
// magic byte, so they are negative as signed values.
constexpr int16_t word(unsigned stored) { return static_cast<int16_t>(stored); }

// Each row pairs a text with its stored code, and the lookups compare codes instead of using them
// as indexes, so the gaps and the out-of-order sorvan-12 do no harm. The conversion to a signed
// word matters: 0xD5C1 becomes 54721 - 65536 = -10815, the value an int16_t read from the header
// holds. A plain 0xD5C1 would not fit the code field.
constexpr EnumValue satellite_ids[] = {
    {"sorvan-6", word(0xD5C1)},  {"sorvan-7", word(0xD5C3)},  {"sorvan-8", word(0xD5C5)},
    {"sorvan-9", word(0xD5C6)},  {"sorvan-10", word(0xD5C7)}, {"sorvan-11", word(0xD5C8)},
    {"sorvan-12", word(0xD5C4)}, {"sorvan-14", word(0xD5D1)}, {"sorvan-15", word(0xD5D2)},
    {"sorvan-16", word(0xD5D3)}, {"sorvan-17", word(0xD5D4)},
};
constexpr EnumValue satellite_types[] = {{"morning", 0}, {"afternoon", 1}};
// Codes start at 1 here, so a stored 0 has no text and enum_code_to_text returns false for it.
constexpr EnumValue data_set_types[] = {{"lac", 1}, {"gac", 2}, {"hrpt", 3}};
// clang-format off
constexpr EnumValue projection_types[] = {
    {"unmapped", 0}, {"mercator", 1}, {"polar", 2}, {"linear", 3}};
constexpr EnumValue composite_types[] = {{"none", 0},   {"nadir", 1},   {"average", 2},
                                         {"latest", 3}, {"warmest", 4}, {"coldest", 5}};
// Code 1 is absent, so it is reported as not found. "albedo_temperature" is the longest text in
// these tables: 18 characters, or 19 bytes with its NUL, which sets the least room a caller of
// enum_code_to_text must provide.
constexpr EnumValue calibration_types[] = {{"raw", 0}, {"albedo_temperature", 2}};
constexpr EnumValue fill_types[] = {{"none", 0}, {"average", 1}, {"adjacent", 2}};
// The codes come in separate groups (1 to 6, 101 to 105, 201 to 209, 301 to 302, 401), so a
// position in this table says nothing about the code.
constexpr EnumValue channel_numbers[] = {
    {"avhrr_ch1", 1},      {"avhrr_ch2", 2},       {"avhrr_ch3", 3},       {"avhrr_ch4", 4},
    {"avhrr_ch5", 5},      {"mcsst", 6},           {"scan_angle", 101},    {"sat_zenith", 102},
    {"solar_zenith", 103}, {"rel_azimuth", 104},   {"scan_time", 105},     {"mcsst_split", 201},
    {"mcsst_dual", 202},   {"mcsst_triple", 203},  {"cpsst_split", 204},   {"cpsst_dual", 205},
    {"cpsst_triple", 206}, {"nlsst_split", 207},   {"nlsst_dual", 208},    {"nlsst_triple", 209},
    {"ocean_reflect", 301}, {"turbidity", 302},    {"cloud", 401},
};
// clang-format on
// clang-format off
constexpr EnumValue data_ids[] = {
    {"visible", 0}, {"infrared", 1}, {"ancillary", 2}, {"cloud", 3}};
// Shared by three rows of the catalogue; a change here alters the accepted values of all of them.
constexpr EnumValue no_yes[] = {{"no", 0}, {"yes", 1}};
constexpr EnumValue compression_types[] = {{"none", 0}, {"1b", 2}};
// A stored 2 reads as "both": the value is part of the format's table and
// a dataset that holds it should not lose it.
constexpr EnumValue orbit_types[] = {{"ascending", -1}, {"descending", 1}, {"both", 2}};
constexpr EnumValue orbit_times[] = {{"day", 0}, {"night", 1}};

// Taking the enumeration by reference to array lets N be deduced, so enum_size follows the table
// when values are added or removed. The entry keeps only a pointer, which stays valid because the
// tables have static storage duration.
template <std::size_t N>
constexpr AttributeEntry text(const char* name, int16_t offset, const EnumValue (&values)[N],
                              uint16_t mark = 0) {
    return {name, offset, static_cast<int16_t>(N), values, mark, 0, MV_TEXT};
}
// With enum_size 0 the lookup loops run no pass, so the null values pointer is never dereferenced
// and both lookups return false.
constexpr AttributeEntry integer(const char* name, int16_t offset, uint16_t mark = 0) {
    return {name, offset, 0, nullptr, mark, 0, MV_SHORT};
}
// The divisor turns the stored integer into a fraction: with 128, a stored 5760 stands for 45.0,
// and neighbouring values lie 1/128 apart.
constexpr AttributeEntry scaled(const char* name, int16_t offset, int16_t divisor) {
    return {name, offset, 0, nullptr, 0, divisor, MV_FLOAT};
}

}  // namespace

// The row index is the attribute number, so inserting, removing or moving a row renumbers those
// after it. Offsets have gaps (16 is followed by 22, 32 by 42) and cannot be computed from the
// index. The extern declaration in catalogue.h gives this constexpr array external linkage;
// without it the table would be private to this file.
constexpr AttributeEntry catalogue[] = {
    text("satellite_id", 0, satellite_ids),                      // 0
    text("satellite_type", 2, satellite_types),                  // 1
    text("data_set_type", 4, data_set_types),                    // 2
    text("projection_type", 6, projection_types),                // 3
    scaled("start_latitude", 8, 128),                            // 4
    scaled("end_latitude", 10, 128),                             // 5
    scaled("start_longitude", 12, 128),                          // 6
    scaled("end_longitude", 14, 128),                            // 7
    scaled("resolution", 16, 100),                               // 8
    integer("polar_grid_size", 22),                              // 9
    integer("polar_grid_points", 24),                            // 10
    integer("polar_hemisphere", 26),                             // 11
    integer("polar_prime_longitude", 28),                        // 12
    integer("grid_ioffset", 30),                                 // 13
    integer("grid_joffset", 32),                                 // 14
    text("composite_type", 42, composite_types),                 // 15
    text("calibration_type", 44, calibration_types, 1),          // 16
    text("fill_type", 46, fill_types),                           // 17
    text("channel_number", 48, channel_numbers, 1),              // 18
    text("data_id", 50, data_ids, 1),                            // 19
    text("sun_normalization", 52, no_yes),                       // 20
    text("limb_correction", 54, no_yes),                         // 21
    text("nonlinearity_correction", 56, no_yes),                 // 22
    integer("orbits_processed", 58),                             // 23
    integer("channels_produced", 60, 1),                         // 24
    integer("channel_pixel_size", 62, 1),                        // 25
    integer("channel_start_block", 64),                          // 26
    integer("channel_end_block", 66),                            // 27
    integer("ancillaries_produced", 68, 1),                      // 28
    integer("ancillary_pixel_size", 70, 1),                      // 29
    integer("ancillary_start_block", 72),                        // 30
    integer("ancillary_end_block", 74),                          // 31
    integer("image_block_size", 76),                             // 32
    text("compression_type", 78, compression_types, 1),          // 33
    integer("percent_non_zero", 82),                             // 34
    integer("horizontal_shift", 84),                             // 35
    integer("vertical_shift", 86),                               // 36
    integer("horizontal_skew", 88),                              // 37
    integer("vertical_skew", 90),                                // 38
    text("orbit_type", 100, orbit_types),                        // 39
    text("orbit_time", 102, orbit_times),                        // 40
    integer("start_row", 104),                                   // 41
    integer("start_column", 106),                                // 42
    integer("end_row", 108),                                     // 43
    integer("end_column", 110),                                  // 44
    integer("orbit_start_year", 112),                            // 45
    integer("orbit_start_day", 114),                             // 46
    integer("orbit_start_month_day", 116),                       // 47
    integer("orbit_start_hour_minute", 118),                     // 48
    integer("orbit_start_second", 120),                          // 49
    integer("orbit_start_millisecond", 122),                     // 50
    integer("orbit_end_year", 124),                              // 51
    integer("orbit_end_day", 126),                               // 52
    integer("orbit_end_month_day", 128),                         // 53
    integer("orbit_end_hour_minute", 130),                       // 54
    integer("orbit_end_second", 132),                            // 55
    integer("orbit_end_millisecond", 134),                       // 56
};
// clang-format on

static_assert(std::size(catalogue) == MV_NUM_ATTS, "one row per attribute");

namespace {

// std::strcmp cannot be relied on in a constant expression, hence this loop for the compile-time
// check.
constexpr bool same_text(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    // The loop stops at the first difference or at the end of a, so equality here means both
    // strings ended together: "ab" against "abc" compares NUL with 'c' and gives false.
    return *a == *b;
}

}  // namespace

// The row count alone would not notice two rows changing places; this stops the build if row 18 is
// no longer the channel number.
static_assert(same_text(catalogue[attribute_channel_number].name, "channel_number"));

// The index found is the attribute number itself: "resolution" gives 8. The name must be a
// non-null, NUL-terminated string.
int find_attribute(const char* name) {
    for (int i = 0; i < MV_NUM_ATTS; ++i)
        if (std::strcmp(catalogue[i].name, name) == 0) return i;
    // The -1 is no valid row, so callers have to test for it before passing the result to the
    // enumeration lookups, which index the table directly.
    return -1;
}

// attnum must lie in 0 to MV_NUM_ATTS - 1, as it is not checked here. For attribute 39, code -1
// gives "ascending", while code 0 matches nothing.
bool enum_code_to_text(int attnum, int16_t code, char* text) {
    const AttributeEntry& entry = catalogue[attnum];
    for (int i = 0; i < entry.enum_size; ++i) {
        if (entry.values[i].code == code) {
            std::strcpy(text, entry.values[i].text);
            return true;
        }
    }
    return false;
}

// The inverse of enum_code_to_text, with the same precondition on attnum. For attribute 15,
// "coldest" gives 5.
bool enum_text_to_code(int attnum, const char* text, int16_t* code) {
    const AttributeEntry& entry = catalogue[attnum];
    for (int i = 0; i < entry.enum_size; ++i) {
        // The whole text must match, case included: "Nadir" or "nad" does not find "nadir".
        if (std::strcmp(entry.values[i].text, text) == 0) {
            *code = entry.values[i].code;
            return true;
        }
    }
    // *code has not been written on this path, so the caller must not take a value from it.
    return false;
}
