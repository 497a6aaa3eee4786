// The attribute catalogue against the format's own table, written out here
// row by row: each attribute's name, number, header offset, kind and
// divisor. The fixtures put words at these literal offsets (never through
// the library's table) and read every attribute back by name through the
// public interface, so a wrong or swapped offset, kind or divisor in the
// library fails here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <string>

#include "dataset_writer.h"
#include "marivue.h"
#include "test_support.h"

namespace {

struct Row {
    const char* name;
    int offset;
    int kind;         // MV_TEXT, MV_SHORT or MV_FLOAT
    int divisor = 0;  // MV_FLOAT only
    // Text attributes: two codes of the enumeration and their texts.
    int code_a = 0;
    const char* text_a = nullptr;
    int code_b = 0;
    const char* text_b = nullptr;
};

constexpr int T = MV_TEXT, S = MV_SHORT, F = MV_FLOAT;

// In attribute-number order.
constexpr Row rows[] = {
    {"satellite_id", 0, T, 0, 0xD5C1, "sorvan-6", 0xD5C4, "sorvan-12"},
    {"satellite_type", 2, T, 0, 0, "morning", 1, "afternoon"},
    {"data_set_type", 4, T, 0, 1, "lac", 3, "hrpt"},
    {"projection_type", 6, T, 0, 1, "mercator", 2, "polar"},
    {"start_latitude", 8, F, 128},
    {"end_latitude", 10, F, 128},
    {"start_longitude", 12, F, 128},
    {"end_longitude", 14, F, 128},
    {"resolution", 16, F, 100},
    {"polar_grid_size", 22, S},
    {"polar_grid_points", 24, S},
    {"polar_hemisphere", 26, S},
    {"polar_prime_longitude", 28, S},
    {"grid_ioffset", 30, S},
    {"grid_joffset", 32, S},
    {"composite_type", 42, T, 0, 0, "none", 5, "coldest"},
    {"calibration_type", 44, T, 0, 0, "raw", 2, "albedo_temperature"},
    {"fill_type", 46, T, 0, 1, "average", 2, "adjacent"},
    {"channel_number", 48, T, 0, 401, "cloud", 105, "scan_time"},
    {"data_id", 50, T, 0, 3, "cloud", 1, "infrared"},
    {"sun_normalization", 52, T, 0, 0, "no", 1, "yes"},
    {"limb_correction", 54, T, 0, 0, "no", 1, "yes"},
    {"nonlinearity_correction", 56, T, 0, 0, "no", 1, "yes"},
    {"orbits_processed", 58, S},
    {"channels_produced", 60, S},
    {"channel_pixel_size", 62, S},
    {"channel_start_block", 64, S},
    {"channel_end_block", 66, S},
    {"ancillaries_produced", 68, S},
    {"ancillary_pixel_size", 70, S},
    {"ancillary_start_block", 72, S},
    {"ancillary_end_block", 74, S},
    {"image_block_size", 76, S},
    {"compression_type", 78, T, 0, 0, "none", 2, "1b"},
    {"percent_non_zero", 82, S},
    {"horizontal_shift", 84, S},
    {"vertical_shift", 86, S},
    {"horizontal_skew", 88, S},
    {"vertical_skew", 90, S},
    {"orbit_type", 100, T, 0, -1, "ascending", 1, "descending"},
    {"orbit_time", 102, T, 0, 0, "day", 1, "night"},
    {"start_row", 104, S},
    {"start_column", 106, S},
    {"end_row", 108, S},
    {"end_column", 110, S},
    {"orbit_start_year", 112, S},
    {"orbit_start_day", 114, S},
    {"orbit_start_month_day", 116, S},
    {"orbit_start_hour_minute", 118, S},
    {"orbit_start_second", 120, S},
    {"orbit_start_millisecond", 122, S},
    {"orbit_end_year", 124, S},
    {"orbit_end_day", 126, S},
    {"orbit_end_month_day", 128, S},
    {"orbit_end_hour_minute", 130, S},
    {"orbit_end_second", 132, S},
    {"orbit_end_millisecond", 134, S},
};
constexpr int row_count = static_cast<int>(std::size(rows));
static_assert(row_count == 57, "the format lists 57 attributes");

// Numeric words: distinct for every row, negative for half of them so the
// sign is checked too. A data_id of 3 (cloud) needs no pixel-size word to
// open, so channel_pixel_size is free; data_id 1, the other choice below,
// needs a channel_pixel_size of 2, which its first word is.
int16_t numeric_word(int row, bool second) {
    if (std::strcmp(rows[row].name, "channel_pixel_size") == 0) return second ? 7 : 2;
    const int word = 0x0101 * (row + 1) + (second ? 0x40 : 0);
    return static_cast<int16_t>(row % 2 == 0 ? word : -word);
}

// The header with every attribute's first word, and with the second word
// at `changed` (or none when changed is -1).
DatasetDescription header_with(int changed) {
    DatasetDescription ds = make_dataset(3, 2, 200);
    for (int r = 0; r < row_count; ++r) {
        const bool second = r == changed;
        const int word = rows[r].kind == T ? (second ? rows[r].code_b : rows[r].code_a)
                                           : numeric_word(r, second);
        set_word(ds, rows[r].offset, static_cast<uint16_t>(word));
    }
    return ds;
}

// Checks every attribute of an open dataset against the header_with(changed)
// words, by name, through the public reads.
void expect_attributes(int id, int changed) {
    for (int r = 0; r < row_count; ++r) {
        const Row& row = rows[r];
        const bool second = r == changed;
        SCOPED_TRACE(std::string(row.name) + (second ? " (second word)" : ""));
        int16_t kind = -1;
        int length = -1;
        ASSERT_EQ(mv_inq_att(id, 0, row.name, &kind, &length), MV_NOERR);
        EXPECT_EQ(kind, row.kind);
        if (row.kind == T) {
            const char* text = second ? row.text_b : row.text_a;
            char got[32] = "";
            EXPECT_EQ(mv_get_att_text(id, 0, row.name, got), MV_NOERR);
            EXPECT_STREQ(got, text);
            EXPECT_EQ(length, static_cast<int>(std::strlen(text)));
            continue;
        }
        const int16_t word = numeric_word(r, second);
        float value = 0;
        ASSERT_EQ(mv_get_att_float(id, 0, row.name, &value), MV_NOERR);
        EXPECT_EQ(length, 1);
        if (row.kind == F) {
            EXPECT_EQ(value, static_cast<float>(static_cast<double>(word) / row.divisor));
        } else {
            int16_t got = 0;
            EXPECT_EQ(mv_get_att_short(id, 0, row.name, &got), MV_NOERR);
            EXPECT_EQ(got, word);
            EXPECT_EQ(value, static_cast<float>(word));
        }
    }
}

int open_header(const ScratchDir& dir, const DatasetDescription& ds) {
    const std::string path = dir.file("dataset");
    int id = -1;
    EXPECT_TRUE(write_file(path, encode_plain(ds)));
    EXPECT_EQ(mv_open(path.c_str(), MV_READ, &id), MV_NOERR);
    return id;
}

TEST(CatalogueLiteral, NamesInNumberOrder) {
    ScratchDir dir;
    const int id = open_header(dir, header_with(-1));
    int natts = 0;
    ASSERT_EQ(mv_inq_var(id, 0, nullptr, nullptr, nullptr, nullptr, &natts), MV_NOERR);
    EXPECT_EQ(natts, row_count);
    EXPECT_EQ(MV_NUM_ATTS, row_count);
    for (int r = 0; r < row_count; ++r) {
        char name[32] = "";
        EXPECT_EQ(mv_inq_attname(id, 0, r, name), MV_NOERR);
        EXPECT_STREQ(name, rows[r].name) << "attribute number " << r;
    }
    char name[32];
    EXPECT_EQ(mv_inq_attname(id, 0, row_count, name), MV_EBADATTID);
    EXPECT_EQ(mv_close(id), MV_NOERR);
}

// Every attribute reads its own word: first all of them at once, then with
// each one's word changed in turn, which must show at that attribute and
// nowhere else. Two attributes whose offsets were exchanged, even two of
// one enumeration, read each other's word and fail.
TEST(CatalogueLiteral, EachAttributeReadsItsOwnWord) {
    for (int changed = -1; changed < row_count; ++changed) {
        ScratchDir dir;
        const int id = open_header(dir, header_with(changed));
        ASSERT_GE(id, 0) << "changed row " << changed;
        expect_attributes(id, changed);
        EXPECT_EQ(mv_close(id), MV_NOERR);
    }
}

}  // namespace
