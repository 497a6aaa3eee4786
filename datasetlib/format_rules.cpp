// Rules of the format that callers need beside the netCDF-like model: a
// dataset told from its first bytes, the orbit's times, and the physical
// quantity of each variable. The quantities are tables of plain rows.
#include <cstring>
#include <iterator>

#include "catalogue.h"
#include "internal.h"

namespace {

static_assert(MV_HEADER_BYTES == header_bytes);
static_assert(int{MV_VISIBLE} == DATA_VISIBLE && int{MV_INFRARED} == DATA_INFRARED &&
              int{MV_ANCILLARY} == DATA_ANCILLARY && int{MV_CLOUD} == DATA_CLOUD);

// The 16-bit word at offset of the bytes at hand, as header_word reads it.
bool word_at(const unsigned char* header, std::size_t length, int16_t offset, int16_t* word) {
    const auto at = static_cast<std::size_t>(offset);
    if (at + 2 > length) return false;
    unsigned char bytes[2] = {header[at], header[at + 1]};
    if (must_swap()) swap_byte_pairs(bytes, 2);
    std::memcpy(word, bytes, 2);
    return true;
}

// --- Least sizes ---

// A graphics run record covers at most this many pixels.
constexpr uint64_t longest_run = 256;

uint64_t least_size(const mv_identification& found) {
    const uint64_t pixels = uint64_t(found.rows) * uint64_t(found.columns);
    if (found.compressed) {
        // Every pixel's value record takes a byte at least, the first
        // (absolute) two; every 256 pixels take a two-byte run at least.
        return header_block_bytes + pixels + 1 + 2 * ((pixels + longest_run - 1) / longest_run);
    }
    // The header row, then the image rows, all of the same length.
    return (uint64_t(found.rows) + 1) * uint64_t(found.columns) * uint64_t(found.pixel_size);
}

// --- Times ---

bool is_leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days from 1970-01-01 to 1 January of year, Gregorian calendar.
int64_t days_to_new_year(int64_t year) {
    // Counted from 1 March of year 0, so that a leap day ends a year.
    const int64_t y = year - 1;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t year_of_era = y - era * 400;
    const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + 306;
    return era * 146097 + day_of_era - 719468;
}

constexpr int last_two_digit_year = 99;
constexpr int first_1900s_year = 70;  // 70..99 are 1970..1999, 0..69 are 2000..2069

// The header's orbit time words, by attribute name, in the order of
// mv_time_from_words' arguments.
struct OrbitWords {
    const char* year;
    const char* day;
    const char* hour_minute;
    const char* second;
    const char* millisecond;
};
constexpr OrbitWords orbit_words[] = {
    {"orbit_start_year", "orbit_start_day", "orbit_start_hour_minute", "orbit_start_second",
     "orbit_start_millisecond"},
    {"orbit_end_year", "orbit_end_day", "orbit_end_hour_minute", "orbit_end_second",
     "orbit_end_millisecond"},
};
static_assert(std::size(orbit_words) == MV_ORBIT_END + 1 && MV_ORBIT_START == 0);

bool read_attribute_word(const Dataset& ds, const char* name, int16_t* word) {
    const int attnum = find_attribute(name);
    return attnum >= 0 && header_word(ds, catalogue[attnum].offset, word) == 0;
}

// --- Quantities ---

struct Quantity {
    const char* units;
    const char* standard_name;
    const char* long_name;
};

constexpr Quantity raw_counts{"1", nullptr, "raw counts"};
constexpr Quantity cloud_byte{"1", nullptr, "cloud byte"};
constexpr Quantity graphics_planes{"1", nullptr, "graphics planes"};

// The calibrated quantity of visible and infrared data, by data_id; raw
// counts instead for calibration_type 0.
struct CalibratedRow {
    int16_t data_id;
    Quantity quantity;
};
constexpr CalibratedRow calibrated[] = {
    {DATA_VISIBLE, {"percent", "toa_bidirectional_reflectance", "albedo"}},
    {DATA_INFRARED, {"degree_Celsius", "toa_brightness_temperature", "brightness temperature"}},
};
constexpr int16_t calibration_raw = 0;

// Ancillary data by channel_number: the channels that reads convert.
struct AncillaryRow {
    int16_t channel;
    Quantity quantity;
};
constexpr AncillaryRow ancillary[] = {
    {101, {"degree", nullptr, "scan angle"}},
    {102, {"degree", "sensor_zenith_angle", "satellite zenith angle"}},
    {103, {"degree", "solar_zenith_angle", "solar zenith angle"}},
    {104, {"degree", nullptr, "relative azimuth angle"}},
    {105, {"hour", nullptr, "scan time, hours of the day"}},
};

// The data_id enumeration's text of a code: static text of the catalogue.
const char* kind_name(int16_t data_id) {
    const AttributeEntry& entry = catalogue[find_attribute("data_id")];
    for (int i = 0; i < entry.enum_size; ++i)
        if (entry.values[i].code == data_id) return entry.values[i].text;
    return nullptr;
}

int data_quantity(const Dataset& ds, const Quantity** quantity) {
    if (ds.data_id == DATA_CLOUD) {
        *quantity = &cloud_byte;
        return MV_NOERR;
    }
    int16_t word;
    if (ds.data_id == DATA_ANCILLARY) {
        if (header_word(ds, OFFSET_CHANNEL_NUMBER, &word) != 0) return MV_EREADATT;
        for (const AncillaryRow& row : ancillary) {
            if (row.channel == word) {
                *quantity = &row.quantity;
                return MV_NOERR;
            }
        }
        return MV_ECHANNEL;
    }
    if (header_word(ds, OFFSET_CALIBRATION_TYPE, &word) != 0) return MV_EREADATT;
    // Any calibration_type but raw reads as calibrated.
    if (word == calibration_raw) {
        *quantity = &raw_counts;
        return MV_NOERR;
    }
    for (const CalibratedRow& row : calibrated) {
        if (row.data_id == ds.data_id) {
            *quantity = &row.quantity;
            return MV_NOERR;
        }
    }
    return MV_EINTERNAL;
}

}  // namespace

int read_header_facts(const unsigned char* header, std::size_t length, HeaderFacts* facts) {
    if (!word_at(header, length, OFFSET_DATA_ID, &facts->data_id) ||
        !word_at(header, length, OFFSET_ROWS, &facts->rows) ||
        !word_at(header, length, OFFSET_COLUMNS, &facts->columns))
        return MV_EREADATT;
    if (facts->data_id < DATA_VISIBLE || facts->data_id > DATA_CLOUD) return MV_EDATAID;
    if (facts->data_id == DATA_CLOUD) {
        facts->pixel_size = 1;
        return MV_NOERR;
    }
    const int16_t offset =
        facts->data_id == DATA_ANCILLARY ? OFFSET_ANCILLARY_PIXEL_SIZE : OFFSET_CHANNEL_PIXEL_SIZE;
    if (!word_at(header, length, offset, &facts->pixel_size)) return MV_EREADATT;
    if (facts->pixel_size != 2) return MV_EPIXELSIZE;
    return MV_NOERR;
}

int mv_identify(const void* bytes, size_t length, mv_identification* out) {
    determine_byte_order();
    const auto* header = static_cast<const unsigned char*>(bytes);
    if (length == 0) return MV_ENOMAGIC;
    if (header[0] != magic_byte) return MV_EMAGIC;
    HeaderFacts facts{};
    if (const int status = read_header_facts(header, length, &facts); status != MV_NOERR)
        return status;
    mv_identification found{};
    found.kind = facts.data_id;
    found.rows = facts.rows;
    found.columns = facts.columns;
    found.pixel_size = facts.pixel_size;
    // Only visible and infrared data are ever read as compressed.
    if (facts.data_id == DATA_VISIBLE || facts.data_id == DATA_INFRARED) {
        int16_t compression;
        if (!word_at(header, length, OFFSET_COMPRESSION_TYPE, &compression)) return MV_EREADATT;
        if (compression != compression_none && compression != compression_1b)
            return MV_ECOMPRESSION;
        found.compressed = compression == compression_1b;
    }
    if (facts.rows <= 0 || facts.columns <= 0) return MV_EDIMSIZE;
    found.least_size = least_size(found);
    if (out != nullptr) *out = found;
    return MV_NOERR;
}

int mv_time_from_words(int year, int day, int hour_minute, int second, int millisecond,
                       int64_t* seconds, int* milliseconds) {
    if (year < 0) return MV_ENOTIME;
    int64_t full_year = year;
    if (year <= last_two_digit_year) full_year += year >= first_1900s_year ? 1900 : 2000;
    const int hour = hour_minute / 100;
    const int minute = hour_minute % 100;
    if (day < 1 || day > (is_leap(full_year) ? 366 : 365) || hour_minute < 0 || hour > 23 ||
        minute > 59 || second < 0 || second > 60 || (second == 60 && hour_minute != 2359) ||
        millisecond < 0 || millisecond > 999)
        return MV_ENOTIME;
    const int64_t days = days_to_new_year(full_year) + day - 1;
    if (seconds != nullptr) *seconds = days * 86400 + hour * 3600 + minute * 60 + second;
    if (milliseconds != nullptr) *milliseconds = millisecond;
    return MV_NOERR;
}

int mv_inq_orbit_time(int id, int which, int64_t* seconds, int* milliseconds) {
    const Dataset* ds = find_dataset(id);
    if (ds == nullptr) return MV_EBADID;
    if (which != MV_ORBIT_START && which != MV_ORBIT_END) return MV_EBADATT;
    const OrbitWords& names = orbit_words[which];
    int16_t year, day, hour_minute, second, millisecond;
    if (!read_attribute_word(*ds, names.year, &year) ||
        !read_attribute_word(*ds, names.day, &day) ||
        !read_attribute_word(*ds, names.hour_minute, &hour_minute) ||
        !read_attribute_word(*ds, names.second, &second) ||
        !read_attribute_word(*ds, names.millisecond, &millisecond))
        return MV_EREADATT;
    return mv_time_from_words(year, day, hour_minute, second, millisecond, seconds, milliseconds);
}

int mv_inq_quantity(int id, int varid, mv_quantity* quantity) {
    const Dataset* ds = find_dataset(id);
    if (ds == nullptr) return MV_EBADID;
    if (varid != 0 && !(varid == 1 && ds->graphics == 1)) return MV_EBADVARID;
    const Quantity* found = &graphics_planes;
    if (varid == 0) {
        if (const int status = data_quantity(*ds, &found); status != MV_NOERR) return status;
    }
    const char* kind = kind_name(ds->data_id);
    if (kind == nullptr) return MV_EINTERNAL;
    *quantity = {kind, found->units, found->standard_name, found->long_name};
    return MV_NOERR;
}
