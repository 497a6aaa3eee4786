// The catalogue, and the dimension, variable and attribute inquiries.
#include <gtest/gtest.h>
#include <algorithm>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "catalogue.h"
#include "dataset_writer.h"
#include "internal.h"
#include "marivue.h"
#include "open_fixture.h"
#include "test_support.h"

namespace {

// Adds the channel to a generated dataset, because the name of variable 0 follows from
// channel_number. The default shape serves tests in which the size plays no part.
DatasetDescription dataset(int data_id, int channel, int rows = 4, int columns = 80) {
    DatasetDescription ds = make_dataset(data_id, rows, columns);
    set_attribute(ds, "channel_number", static_cast<int16_t>(channel));
    return ds;
}

TEST(Catalogue, ShapeAndLookups) {
    int texts = 0, shorts = 0, floats = 0, marks = 0;
    for (int i = 0; i < MV_NUM_ATTS; ++i) {
        const AttributeEntry& entry = catalogue[i];
        // Each comparison adds 0 or 1, so the loop counts the entries of each kind while checking
        // the rules that tie an entry's fields together.
        texts += entry.kind == MV_TEXT;
        shorts += entry.kind == MV_SHORT;
        floats += entry.kind == MV_FLOAT;
        marks += entry.layout_mark;
        // The header consists of two-byte words, so an odd offset would straddle two of them.
        EXPECT_EQ(entry.offset % 2, 0) << entry.name;
        // The kind and its helper field must agree in both directions: a text attribute has a
        // table of values and the others have none, and a divisor other than zero belongs to float
        // attributes alone.
        EXPECT_EQ(entry.kind == MV_TEXT, entry.values != nullptr) << entry.name;
        EXPECT_EQ(entry.kind == MV_FLOAT, entry.divisor != 0) << entry.name;
    }
    // The three kinds add up to 57, the number of attributes reported for variable 0, so no entry
    // is of another kind.
    EXPECT_EQ(texts, 15);
    EXPECT_EQ(shorts, 37);
    EXPECT_EQ(floats, 5);
    EXPECT_EQ(marks, 8);

    EXPECT_EQ(find_attribute("satellite_id"), 0);
    EXPECT_EQ(find_attribute("data_id"), 19);
    EXPECT_EQ(find_attribute("orbit_end_millisecond"), 56);
    // Names must match exactly, in case and length; rows is a dimension and not an attribute.
    EXPECT_EQ(find_attribute("Data_ID"), -1);
    EXPECT_EQ(find_attribute("data_id "), -1);
    EXPECT_EQ(find_attribute("rows"), -1);

    const struct {
        const char* attribute;
        // Unsigned so that codes such as 0xD5C4 can be written as they stand in the header; they
        // are cast to the signed word the functions take, where 0xFFFF becomes -1.
        uint16_t code;
        const char* text;  // null: no text
        // clang-format off
    } codes[] = {
        {"satellite_id", 0xD5C4, "sorvan-12"}, {"satellite_id", 0xD5C1, "sorvan-6"},
        {"satellite_id", 0xD5D4, "sorvan-17"}, {"satellite_id", 0xD5C2, nullptr},
        {"channel_number", 7, nullptr},        {"channel_number", 301, "ocean_reflect"},
        {"calibration_type", 1, nullptr},      {"calibration_type", 2, "albedo_temperature"},
        {"orbit_type", 0xFFFF, "ascending"},   {"orbit_type", 1, "descending"},
        {"orbit_type", 0, nullptr},            {"orbit_type", 2, "both"},
        {"compression_type", 2, "1b"},         {"data_set_type", 0, nullptr},
    };
    // clang-format on
    for (const auto& c : codes) {
        // Filled beforehand, so that a code without text can be seen to leave the buffer alone.
        char text[32] = "untouched";
        const int attnum = find_attribute(c.attribute);
        EXPECT_EQ(enum_code_to_text(attnum, static_cast<int16_t>(c.code), text), c.text != nullptr)
            << c.attribute << " " << c.code;
        EXPECT_STREQ(text, c.text ? c.text : "untouched");
        // Where a text exists, the way back must give the same code, which means that no two codes
        // tried here can share a text.
        if (c.text != nullptr) {
            int16_t code = 0;
            EXPECT_TRUE(enum_text_to_code(attnum, c.text, &code));
            EXPECT_EQ(static_cast<uint16_t>(code), c.code);
        }
    }
    int16_t code = 5;
    // Texts are matched by case as well, and a failed lookup leaves code at 5.
    EXPECT_FALSE(enum_text_to_code(find_attribute("data_id"), "Visible", &code));
    EXPECT_EQ(code, 5);
}

TEST(Dimensions, IdsNamesAndLengths) {
    // 300 does not fit in one byte, so the length comes out right only if both bytes of the header
    // word are used.
    DatasetDescription ds = dataset(1, 4, 300, 80);
    OpenFixture open(ds);
    int dimid = -1, length = -1;
    char name[16];
    EXPECT_EQ(mv_inq_dimid(open.id, "rows", &dimid), MV_NOERR);
    EXPECT_EQ(dimid, 0);
    EXPECT_EQ(mv_inq_dimid(open.id, "columns", &dimid), MV_NOERR);
    EXPECT_EQ(dimid, 1);
    // Covers wrong case, a part of a name, a trailing space, the name of a variable and the empty
    // name; the lookup accepts nothing but the exact name.
    for (const char* bad : {"Rows", "row", "columns ", "graphics", ""})
        EXPECT_EQ(mv_inq_dimid(open.id, bad, &dimid), MV_EBADDIM) << bad;
    EXPECT_EQ(mv_inq_dim(open.id, 0, name, &length), MV_NOERR);
    EXPECT_STREQ(name, "rows");
    EXPECT_EQ(length, 300);
    // Each output may be null on its own, and then both together: the caller asks only for what it
    // needs.
    EXPECT_EQ(mv_inq_dim(open.id, 1, name, nullptr), MV_NOERR);
    EXPECT_STREQ(name, "columns");
    EXPECT_EQ(mv_inq_dim(open.id, 1, nullptr, &length), MV_NOERR);
    EXPECT_EQ(length, 80);
    EXPECT_EQ(mv_inq_dim(open.id, 1, nullptr, nullptr), MV_NOERR);
    for (int bad : {-1, 2}) EXPECT_EQ(mv_inq_dim(open.id, bad, name, &length), MV_EBADDIMID);
    EXPECT_EQ(mv_inq_dimid(99, "rows", &dimid), MV_EBADID);
    EXPECT_EQ(mv_inq_dim(-1, 0, name, &length), MV_EBADID);
}

TEST(Dimensions, UndefinedAndNegativeLengths) {
    DatasetDescription ds = dataset(1, 4, 0, 80);
    // 0xFFFF at offset 34, the rows word, is -1 as a signed word and marks the dimension as
    // undefined.
    set_word(ds, 34, 0xFFFF);
    OpenFixture open(ds);
    int dimid = 7, length = 7;
    // An undefined dimension behaves as if it did not exist, with the error that suits the
    // question: MV_EBADDIM by name, MV_EBADDIMID by number. columns keeps its id 1.
    EXPECT_EQ(mv_inq_dimid(open.id, "rows", &dimid), MV_EBADDIM);
    EXPECT_EQ(mv_inq_dim(open.id, 0, nullptr, &length), MV_EBADDIMID);
    EXPECT_EQ(dimid, 7);
    EXPECT_EQ(length, 7);
    EXPECT_EQ(mv_inq_dimid(open.id, "columns", &dimid), MV_NOERR);
    EXPECT_EQ(dimid, 1);

    DatasetDescription negative = dataset(1, 4, 0, 80);
    // Only -1 means undefined. Any code that takes a length from here has to reckon with other
    // negative values, as -5 is passed on unchanged.
    set_word(negative, 34, static_cast<uint16_t>(-5));
    OpenFixture open_negative(negative);
    EXPECT_EQ(mv_inq_dim(open_negative.id, 0, nullptr, &length), MV_NOERR);
    EXPECT_EQ(length, -5);
}

TEST(Dimensions, WordsBeyondAShortHeaderFail) {
    // 64 bytes, the shortest infrared file that opens: the header words
    // after channel_pixel_size are missing, those before it there.
    ScratchDir dir;
    const std::string path = dir.file("short");
    std::vector<uint8_t> bytes = encode_plain(dataset(1, 4));
    // channel_pixel_size occupies bytes 62 and 63, so 64 bytes are just enough for the open to
    // succeed.
    bytes.resize(64);
    ASSERT_TRUE(write_file(path, bytes));
    int id;
    ASSERT_EQ(mv_open(path.c_str(), MV_READ, &id), MV_NOERR);
    int length = 7;
    EXPECT_EQ(mv_inq_dim(id, 0, nullptr, &length), MV_NOERR);
    EXPECT_EQ(length, 4);
    int16_t value;
    EXPECT_EQ(mv_get_att_short(id, 0, "orbit_start_year", &value), MV_EREADATT);
    // compression_type is text, so asking for a short is wrong in type too. The missing word is
    // reported because it is read before the type is checked; data_id, whose word is present, gets
    // MV_EATTTYPE.
    EXPECT_EQ(mv_get_att_short(id, 0, "compression_type", &value), MV_EREADATT);  // read first
    EXPECT_EQ(mv_get_att_short(id, 0, "data_id", &value), MV_EATTTYPE);
    float real;
    EXPECT_EQ(mv_get_att_float(id, 0, "channel_start_block", &real), MV_EREADATT);
    EXPECT_EQ(mv_get_att_float(id, 0, "channel_pixel_size", &real), MV_NOERR);
    char text[32];
    EXPECT_EQ(mv_get_att_text(id, 0, "compression_type", text), MV_EREADATT);
    EXPECT_EQ(mv_get_att_text(id, 0, "data_id", text), MV_NOERR);
    int varid;
    // Works on the short header because the words it depends on, channel_number and data_id, lie
    // below byte 64.
    EXPECT_EQ(mv_inq_varid(id, "avhrr_ch4", &varid), MV_NOERR);  // channel_number at 48
    EXPECT_EQ(mv_inq_varid(id, "graphics", &varid), MV_NOERR);
    EXPECT_EQ(mv_close(id), MV_NOERR);
}

TEST(Variables, LookupByNameFollowsTheDatasetsChannel) {
    // Variable 0 answers only to the name of the dataset's own channel, so avhrr_ch5 is unknown to
    // a channel 4 dataset, and with the unknown channel 7 even avhrr_ch4 is. graphics is tried for
    // infrared, where it is variable 1, and for cloud and ancillary, which lack it.
    const struct {
        int data_id;
        int channel;
        const char* name;
        int expected;
        int varid;
        // clang-format off
    } cases[] = {
        {1, 4, "avhrr_ch4", MV_NOERR, 0},   {1, 4, "graphics", MV_NOERR, 1},
        {1, 4, "avhrr_ch5", MV_EBADVAR, -1}, {1, 4, "AVHRR_CH4", MV_EBADVAR, -1},
        {1, 4, "data", MV_EBADVAR, -1},      {3, 401, "cloud", MV_NOERR, 0},
        {3, 401, "graphics", MV_EBADVAR, -1}, {2, 105, "scan_time", MV_NOERR, 0},
        {2, 105, "graphics", MV_EBADVAR, -1}, {1, 7, "avhrr_ch4", MV_EBADVAR, -1},
        {0, 201, "mcsst_split", MV_NOERR, 0},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenFixture open(dataset(c.data_id, c.channel));
        // A failed lookup must leave this -1 in place, which the table expects in its last column.
        int varid = -1;
        EXPECT_EQ(mv_inq_varid(open.id, c.name, &varid), c.expected);
        EXPECT_EQ(varid, c.varid);
    }
}

TEST(Variables, Descriptions) {
    // -9 and the empty name stand for outputs that must not be written. Variable 0 carries the 57
    // attributes and graphics none. Cloud and ancillary have no variable 1, and channel 7 fails
    // with MV_ECHANNEL because its name cannot be given.
    const struct {
        int data_id;
        int channel;
        int varid;
        int expected;
        const char* name;
        int16_t type;
        int natts;
    } cases[] = {
        {1, 4, 0, MV_NOERR, "avhrr_ch4", MV_FLOAT, 57},
        {1, 4, 1, MV_NOERR, "graphics", MV_BYTE, 0},
        {0, 301, 0, MV_NOERR, "ocean_reflect", MV_FLOAT, 57},
        {3, 401, 0, MV_NOERR, "cloud", MV_BYTE, 57},
        {3, 401, 1, MV_EBADVARID, "", -9, -9},
        {2, 105, 0, MV_NOERR, "scan_time", MV_FLOAT, 57},
        {2, 105, 1, MV_EBADVARID, "", -9, -9},
        {1, 4, 2, MV_EBADVARID, "", -9, -9},
        {1, 4, -1, MV_EBADVARID, "", -9, -9},
        {1, 7, 0, MV_ECHANNEL, "", -9, -9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.data_id) + "/" + std::to_string(c.varid));
        OpenFixture open(dataset(c.data_id, c.channel));
        char name[32] = "";
        int16_t type = -9;
        int ndims = -9, natts = -9;
        int dimids[2] = {-9, -9};
        EXPECT_EQ(mv_inq_var(open.id, c.varid, name, &type, &ndims, dimids, &natts), c.expected);
        EXPECT_STREQ(name, c.name);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(natts, c.natts);
        // The dimensions are the same for both variables, rows then columns, so they are checked
        // here and not listed in the table.
        if (c.expected == MV_NOERR) {
            EXPECT_EQ(ndims, 2);
            EXPECT_EQ(dimids[0], 0);
            EXPECT_EQ(dimids[1], 1);
        }
    }
    // Without a name buffer an unknown channel is no obstacle.
    OpenFixture unknown(dataset(1, 7));
    int16_t type;
    // The channel is needed only to build the name, so without a name buffer the type can be had
    // even where the channel is unknown.
    EXPECT_EQ(mv_inq_var(unknown.id, 0, nullptr, &type, nullptr, nullptr, nullptr), MV_NOERR);
    EXPECT_EQ(mv_inq_var(unknown.id, 0, nullptr, nullptr, nullptr, nullptr, nullptr), MV_NOERR);
    EXPECT_EQ(mv_inq_var(42, 0, nullptr, nullptr, nullptr, nullptr, nullptr), MV_EBADID);
}

TEST(Attributes, NamesByNumber) {
    OpenFixture open(dataset(1, 4));
    char name[32] = "untouched";
    EXPECT_EQ(mv_inq_attname(open.id, 0, 0, name), MV_NOERR);
    EXPECT_STREQ(name, "satellite_id");
    EXPECT_EQ(mv_inq_attname(open.id, 0, 56, name), MV_NOERR);
    EXPECT_STREQ(name, "orbit_end_millisecond");
    EXPECT_EQ(mv_inq_attname(open.id, 0, 22, name), MV_NOERR);
    EXPECT_STREQ(name, "nonlinearity_correction");
    // Fills the buffer again after the successful calls; the single comparison at the end then
    // covers the failures that follow.
    std::strcpy(name, "untouched");
    EXPECT_EQ(mv_inq_attname(open.id, 0, 57, name), MV_EBADATTID);
    EXPECT_EQ(mv_inq_attname(open.id, 0, -1, name), MV_EBADATTID);
    // Variable 1 exists but has no attributes, so even number 0 is out of range. Variable 2 does
    // not exist, which is a different error.
    EXPECT_EQ(mv_inq_attname(open.id, 1, 0, name), MV_EBADATTID);
    EXPECT_EQ(mv_inq_attname(open.id, 2, 0, name), MV_EBADVARID);
    EXPECT_EQ(mv_inq_attname(open.id, 2, 99, name), MV_EBADVARID);  // variable before number
    EXPECT_EQ(mv_inq_attname(100, 0, 0, name), MV_EBADID);
    EXPECT_STREQ(name, "untouched");
}

// One row per attribute operation and outcome, in the order of the checks.
TEST(Attributes, KindsLengthsAndValues) {
    DatasetDescription ds = dataset(1, 4);
    // Coordinates are stored in units of 1/128 degree: 0xB000 is -20480 as a signed word and reads
    // as -160, and 0xF100 is -3840 and reads as -30. resolution has a divisor of 100, so 1234
    // reads as 12.34.
    set_attribute(ds, "start_longitude", static_cast<int16_t>(0xB000));
    set_attribute(ds, "resolution", 1234);
    set_attribute(ds, "start_latitude", static_cast<int16_t>(0xF100));
    set_attribute(ds, "orbit_type", 2);
    OpenFixture open(ds);

    // Expected status and value for the inquiry and the three getters; -9 or an empty text marks
    // an output left alone. A short can also be read as a float, as 1999 shows, but a float not as
    // a short. The variable is checked before the name, so nonsense of variable -1 gives
    // MV_EBADVARID, and graphics knows no attribute, not even data_id.
    const struct {
        const char* name;
        int varid;
        int inq_status;
        int16_t kind;
        int length;
        int text_status;
        const char* text;
        int short_status;
        int16_t short_value;
        int float_status;
        float float_value;
    } rows[] = {
        {"data_id", 0, 0, MV_TEXT, 8, 0, "infrared", MV_EATTTYPE, -9, MV_EATTTYPE, -9},
        {"calibration_type", 0, 0, MV_TEXT, 18, 0, "albedo_temperature", MV_EATTTYPE, -9,
         MV_EATTTYPE, -9},
        {"orbit_type", 0, 0, MV_TEXT, 4, 0, "both", MV_EATTTYPE, -9, MV_EATTTYPE, -9},
        {"resolution", 0, 0, MV_FLOAT, 1, MV_EATTTYPE, "", MV_EATTTYPE, -9, 0, 12.34f},
        {"start_longitude", 0, 0, MV_FLOAT, 1, MV_EATTTYPE, "", MV_EATTTYPE, -9, 0, -160.0f},
        {"start_latitude", 0, 0, MV_FLOAT, 1, MV_EATTTYPE, "", MV_EATTTYPE, -9, 0, -30.0f},
        {"end_latitude", 0, 0, MV_FLOAT, 1, MV_EATTTYPE, "", MV_EATTTYPE, -9, 0, 45.0f},
        {"orbit_start_year", 0, 0, MV_SHORT, 1, MV_EATTTYPE, "", 0, 1999, 0, 1999.0f},
        {"rows", 0, MV_EBADATT, -9, -9, MV_EBADATT, "", MV_EBADATT, -9, MV_EBADATT, -9},
        {"Data_id", 0, MV_EBADATT, -9, -9, MV_EBADATT, "", MV_EBADATT, -9, MV_EBADATT, -9},
        {"data_id", 1, MV_EBADATT, -9, -9, MV_EBADATT, "", MV_EBADATT, -9, MV_EBADATT, -9},
        {"data_id", 2, MV_EBADVARID, -9, -9, MV_EBADVARID, "", MV_EBADVARID, -9, MV_EBADVARID, -9},
        {"nonsense", -1, MV_EBADVARID, -9, -9, MV_EBADVARID, "", MV_EBADVARID, -9, MV_EBADVARID,
         -9},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " of variable " + std::to_string(row.varid));
        int16_t kind = -9;
        int length = -9;
        EXPECT_EQ(mv_inq_att(open.id, row.varid, row.name, &kind, &length), row.inq_status);
        EXPECT_EQ(kind, row.kind);
        EXPECT_EQ(length, row.length);
        char text[32] = "";
        EXPECT_EQ(mv_get_att_text(open.id, row.varid, row.name, text), row.text_status);
        EXPECT_STREQ(text, row.text);
        int16_t short_value = -9;
        EXPECT_EQ(mv_get_att_short(open.id, row.varid, row.name, &short_value), row.short_status);
        EXPECT_EQ(short_value, row.short_value);
        float float_value = -9;
        EXPECT_EQ(mv_get_att_float(open.id, row.varid, row.name, &float_value), row.float_status);
        // Compares the bits, so that the float must be exactly the nearest one to 12.34 and not
        // merely close to it.
        EXPECT_EQ(std::bit_cast<uint32_t>(float_value), std::bit_cast<uint32_t>(row.float_value));
    }
    int16_t kind = -9;
    EXPECT_EQ(mv_inq_att(open.id, 0, "data_id", &kind, nullptr), MV_NOERR);
    EXPECT_EQ(kind, MV_TEXT);
    EXPECT_EQ(mv_inq_att(open.id, 0, "data_id", nullptr, nullptr), MV_NOERR);
    EXPECT_EQ(mv_inq_att(-3, 0, "data_id", nullptr, nullptr), MV_EBADID);
}

TEST(Attributes, CodesWithoutTextFailAfterStoringTheKind) {
    DatasetDescription ds = dataset(1, 4);
    // The first byte is still 0xD5, so the file opens, but the word as a whole is a satellite code
    // without a text.
    set_word(ds, 0, 0xD5C2);
    set_attribute(ds, "calibration_type", 1);
    OpenFixture open(ds);
    for (const char* name : {"satellite_id", "calibration_type"}) {
        SCOPED_TRACE(name);
        char text[32] = "untouched";
        EXPECT_EQ(mv_get_att_text(open.id, 0, name, text), MV_EATTVALUE);
        EXPECT_STREQ(text, "untouched");
        int16_t kind = -9;
        int length = -9;
        // The length of a text attribute is the length of its text, so it fails where there is
        // none. The kind has been stored by then, and the length stays at -9.
        EXPECT_EQ(mv_inq_att(open.id, 0, name, &kind, &length), MV_EATTVALUE);
        EXPECT_EQ(kind, MV_TEXT);
        EXPECT_EQ(length, -9);
        // Without a request for the length the code is not translated, and the same attribute
        // gives no error.
        EXPECT_EQ(mv_inq_att(open.id, 0, name, &kind, nullptr), MV_NOERR);
    }
}

TEST(Attributes, EveryAttributeReadsByItsKind) {
    OpenFixture open(dataset(0, 1));
    for (int i = 0; i < MV_NUM_ATTS; ++i) {
        char name[32];
        ASSERT_EQ(mv_inq_attname(open.id, 0, i, name), MV_NOERR);
        int16_t kind;
        int length;
        ASSERT_EQ(mv_inq_att(open.id, 0, name, &kind, &length), MV_NOERR) << name;
        char text[32];
        int16_t short_value;
        float float_value;
        switch (kind) {
        case MV_TEXT:
            EXPECT_EQ(mv_get_att_text(open.id, 0, name, text), MV_NOERR) << name;
            // The length leaves out the terminating zero, so a caller must allow one byte more for
            // the buffer.
            EXPECT_EQ(static_cast<int>(std::strlen(text)), length) << name;
            break;
        case MV_SHORT:
            EXPECT_EQ(mv_get_att_short(open.id, 0, name, &short_value), MV_NOERR) << name;
            // A short has to be readable as a float too, so it goes on through the float checks,
            // including the one for length 1.
            [[fallthrough]];
        case MV_FLOAT:
            EXPECT_EQ(mv_get_att_float(open.id, 0, name, &float_value), MV_NOERR) << name;
            EXPECT_EQ(length, 1);
            break;
        default: ADD_FAILURE() << name;
        }
    }
}

// Everything the interface tells of a dataset: inquiries, every attribute
// as status and value, and the image read whole and by windows.
std::vector<std::string> everything(int id, int rows, int columns) {
    std::vector<std::string> all;
    for (int d = 0; d < 2; ++d) {
        int length = -1;
        const int status = mv_inq_dim(id, d, nullptr, &length);
        all.push_back("dim " + std::to_string(status) + " " + std::to_string(length));
    }
    char name[32] = "";
    int16_t type = -1;
    int status = mv_inq_var(id, 0, name, &type, nullptr, nullptr, nullptr);
    all.push_back("var " + std::to_string(status) + " " + name + " " + std::to_string(type));
    int varid = -1;
    status = mv_inq_varid(id, name, &varid);
    all.push_back("varid " + std::to_string(status) + " " + std::to_string(varid));
    for (int a = 0; a < MV_NUM_ATTS; ++a) {
        char text[32] = "";
        int16_t kind = 0;
        int length = 0;
        float value = 0;
        mv_inq_attname(id, 0, a, name);
        const int inq = mv_inq_att(id, 0, name, &kind, &length);
        // Shorts go through the float getter, which accepts them, so two getters are enough for
        // the three kinds. value stays 0 for a text, and text stays empty for a number.
        const int read = kind == MV_TEXT ? mv_get_att_text(id, 0, name, text)
                                         : mv_get_att_float(id, 0, name, &value);
        all.push_back(std::string(name) + " " + std::to_string(inq) + " " + std::to_string(length) +
                      " " + std::to_string(read) + " " + text + " " +
                      std::to_string(std::bit_cast<uint32_t>(value)));
    }
    std::vector<float> values(static_cast<std::size_t>(rows) * columns);
    const uint32_t start[2] = {0, 0}, count[2] = {uint32_t(rows), uint32_t(columns)};
    status = mv_get_vara_float(id, 0, start, count, values.data());
    all.push_back("image " + std::to_string(status));
    for (float v : values) all.push_back(std::to_string(std::bit_cast<uint32_t>(v)));
    // Two rows from row 1 and three columns from column 2, so the dataset needs at least 3 rows
    // and 5 columns. The result reuses the first six elements of values, which have already been
    // recorded.
    const uint32_t corner[2] = {1, 2}, small[2] = {2, 3};
    status = mv_get_vara_float(id, 0, corner, small, values.data());
    all.push_back("window " + std::to_string(status));
    for (int k = 0; k < 6; ++k) all.push_back(std::to_string(std::bit_cast<uint32_t>(values[k])));
    return all;
}

// The header is read once, at the open: a header changed on disk since
// is not seen, by any call, until the dataset is opened again.
TEST(Attributes, HeaderAsTheOpenFoundIt) {
    ScratchDir dir;
    const std::string path = dir.file("changing");
    DatasetDescription ds = dataset(1, 4, 3, 70);
    for (std::size_t k = 0; k < ds.words.size(); ++k)
        ds.words[k] = pixel_word(static_cast<int>(k * 29 % 2000) + 1, 0);
    set_attribute_text(ds, "calibration_type", "albedo_temperature");
    set_attribute(ds, "horizontal_shift", 1);
    set_attribute(ds, "orbit_start_year", 2003);
    ASSERT_TRUE(write_file(path, encode_plain(ds)));
    int id;
    ASSERT_EQ(mv_open(path.c_str(), MV_READ, &id), MV_NOERR);
    const std::vector<std::string> before = everything(id, 3, 70);

    // Another writer changes header words in place, the pixels alone.
    DatasetDescription changed = ds;
    // The words altered below cover a dimension, the variable's name, text, short and layout
    // attributes. Had any been read from disk again, a line of the second listing would differ.
    set_word(changed, 34, 2);                     // rows
    set_attribute(changed, "channel_number", 3);  // avhrr_ch3
    set_attribute_text(changed, "calibration_type", "raw");
    set_attribute(changed, "horizontal_shift", -2);
    set_attribute(changed, "orbit_start_year", 2009);
    set_attribute_text(changed, "compression_type", "1b");
    ASSERT_TRUE(write_file(path, encode_plain(changed)));
    // Every answer from the header stays; the windows, which would be
    // read from the new file, are refused.
    const auto header_part = [](std::vector<std::string> all) {
        // Cuts the listing at the line that starts with "image ", which everything puts after the
        // header answers. If there were no such line, find_if would return the end and nothing
        // would be removed.
        all.erase(
            std::find_if(all.begin(), all.end(),
                         [](const std::string& line) { return line.rfind("image ", 0) == 0; }),
            all.end());
        return all;
    };
    // Asks for 3 rows as before, although the header on disk now says 2.
    const std::vector<std::string> after = everything(id, 3, 70);
    EXPECT_EQ(header_part(after), header_part(before));
    EXPECT_NE(std::find(after.begin(), after.end(), "image " + std::to_string(MV_ECHANGED)),
              after.end());
    EXPECT_NE(std::find(after.begin(), after.end(), "window " + std::to_string(MV_ECHANGED)),
              after.end());
    // The dataset was opened for reading, so the close has nothing to write back and does not fail
    // over the changed file.
    EXPECT_EQ(mv_close(id), MV_NOERR);

    // Opened again, the new header is seen.
    ASSERT_EQ(mv_open(path.c_str(), MV_READ, &id), MV_NOERR);
    int16_t year;
    EXPECT_EQ(mv_get_att_short(id, 0, "orbit_start_year", &year), MV_NOERR);
    EXPECT_EQ(year, 2009);
    EXPECT_EQ(mv_close(id), MV_NOERR);
}

}  // namespace
