// The format's rules as calls: identification from a file's first bytes,
// orbit times from their header words, and each variable's quantity.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dataset_writer.h"
#include "internal.h"
#include "marivue.h"
#include "open_fixture.h"
#include "test_support.h"

namespace {

// A header as bytes, written word by word at literal offsets, big-endian,
// apart from the library's tables and the writer's.
struct Header {
    // The bytes start as zero, so a word that no case writes reads as 0, which counts as plain
    // data in the compression word at 78.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(MV_HEADER_BYTES, 0);
    // Keeps the low 16 bits of value, high byte first, so 0xFFFF stands for -1 and 0x8000 for
    // -32768 once read as signed. Returning the header lets calls be chained, and a later call at
    // the same offset replaces the earlier word. The offset is not checked: it must leave room for
    // two bytes within MV_HEADER_BYTES.
    Header& word(int offset, int value) {
        bytes[static_cast<std::size_t>(offset)] = static_cast<uint8_t>((value >> 8) & 0xFF);
        bytes[static_cast<std::size_t>(offset) + 1] = static_cast<uint8_t>(value & 0xFF);
        return *this;
    }
};

// satellite_id sorvan-14, rows and columns, data_id, and the kind's pixel
// size: 62 for visible and infrared, 70 for ancillary.
Header header(int data_id, int rows, int columns) {
    Header h;
    // The tests take the first byte, 0xD5, as what marks the format: 0x89 there gives MV_EMAGIC,
    // while 0xD5D5 passes as well as 0xD5D1.
    h.word(0, 0xD5D1).word(34, rows).word(36, columns).word(50, data_id);
    // For data_id 3, and for ids outside 0 to 3, both pixel size words stay 0. Cloud data still
    // gets a pixel size of 1, so that size does not come from the header.
    if (data_id == 0 || data_id == 1) h.word(62, 2);
    if (data_id == 2) h.word(70, 2);
    return h;
}

// A length below MV_HEADER_BYTES acts as a file cut off there, although the vector still holds the
// bytes behind it. A read past the length would therefore find real values and show up as a
// different status, not as a crash. A larger length would claim bytes that the vector does not
// have.
int identify(const Header& h, mv_identification* out, std::size_t length = MV_HEADER_BYTES) {
    return mv_identify(h.bytes.data(), length, out);
}

TEST(Identify, KindsSizesAndCompression) {
    struct Case {
        const char* what;
        Header header;
        int kind, compressed, pixel_size;
        uint64_t least_size;
    };
    // The header takes the room of one row, hence rows + 1: 10 rows of 80 two-byte pixels need 11
    // x 80 x 2 = 1760 bytes. Compressed data counts one byte a pixel at the least, though
    // pixel_size still says 2: 4 x 128 = 512 pixels make two runs of 256, so 1024 + 512 + 1 + 4 =
    // 1541. The largest case comes to 2147418112, just 65536 below 2^31.
    const Case cases[] = {
        // (rows + 1) x columns x pixel bytes.
        {"visible plain", header(0, 10, 80), 0, 0, 2, 11 * 80 * 2},
        {"infrared plain", header(1, 3, 70).word(78, 0), 1, 0, 2, 4 * 70 * 2},
        // 1024 + pixels + 1 + 2 x ceil(pixels / 256): 512 pixels.
        {"visible compressed", header(0, 4, 128).word(78, 2), 0, 1, 2, 1024 + 512 + 1 + 4},
        // 257 pixels need two runs.
        {"infrared compressed", header(1, 1, 257).word(78, 2), 1, 1, 2, 1024 + 257 + 1 + 4},
        // Ancillary and cloud data are read plain whatever compression_type says.
        {"ancillary", header(2, 5, 100).word(78, 2), 2, 0, 2, 6 * 100 * 2},
        {"cloud", header(3, 5, 100).word(62, 7).word(70, 7).word(78, 9), 3, 0, 1, 6 * 100},
        {"largest", header(1, 32767, 32767), 1, 0, 2, 32768ull * 32767 * 2},
    };
    for (const Case& c : cases) {
        mv_identification found{};
        // Stops the test at a failed case, since the fields compared below would still be zero.
        ASSERT_EQ(identify(c.header, &found), MV_NOERR) << c.what;
        EXPECT_EQ(found.kind, c.kind) << c.what;
        EXPECT_EQ(found.compressed, c.compressed) << c.what;
        // Puts the word together from the raw bytes without a sign, which matches the signed
        // reading because no size in these cases exceeds 32767.
        EXPECT_EQ(found.rows, static_cast<int>(c.header.bytes[34] << 8 | c.header.bytes[35]))
            << c.what;
        EXPECT_EQ(found.columns, static_cast<int>(c.header.bytes[36] << 8 | c.header.bytes[37]))
            << c.what;
        EXPECT_EQ(found.pixel_size, c.pixel_size) << c.what;
        EXPECT_EQ(found.least_size, c.least_size) << c.what;
    }
    // A null result is allowed when the status alone is wanted.
    EXPECT_EQ(identify(header(3, 2, 2), nullptr), MV_NOERR);
}

TEST(Identify, RefusalsInOrder) {
    struct Case {
        const char* what;
        Header header;
        std::size_t length;
        int status;
    };
    // A word needs both its bytes within the length: columns, at 36 and 37, cannot be read from 37
    // bytes, nor the compression word, at 78 and 79, from 78. The cut before data_id uses id 5, so
    // a read past the length would give MV_EDATAID in place of MV_EREADATT. Most other cases
    // change one thing in a header that would otherwise pass, so that a single check can account
    // for the status.
    const Case cases[] = {
        {"no bytes", header(0, 4, 80), 0, MV_ENOMAGIC},
        {"other first byte", header(0, 4, 80).word(0, 0x89D5), MV_HEADER_BYTES, MV_EMAGIC},
        {"magic byte alone", header(0, 4, 80), 1, MV_EREADATT},
        {"ends inside columns", header(0, 4, 80), 37, MV_EREADATT},
        {"ends before data_id", header(5, 4, 80), 50, MV_EREADATT},
        {"data_id 4", header(4, 4, 80), MV_HEADER_BYTES, MV_EDATAID},
        {"data_id -1", header(0, 4, 80).word(50, 0xFFFF), MV_HEADER_BYTES, MV_EDATAID},
        {"ends before pixel size", header(0, 4, 80), 62, MV_EREADATT},
        {"pixel size 1", header(0, 4, 80).word(62, 1), MV_HEADER_BYTES, MV_EPIXELSIZE},
        {"ancillary pixel size", header(2, 4, 80).word(70, 4), MV_HEADER_BYTES, MV_EPIXELSIZE},
        {"ends before compression", header(1, 4, 80), 78, MV_EREADATT},
        {"compression 1", header(1, 4, 80).word(78, 1), MV_HEADER_BYTES, MV_ECOMPRESSION},
        // The pixel size comes before the dimensions, as in mv_open.
        {"bad pixel size, no rows", header(1, 0, 80).word(62, 3), MV_HEADER_BYTES, MV_EPIXELSIZE},
        {"no rows", header(1, 0, 80), MV_HEADER_BYTES, MV_EDIMSIZE},
        {"rows not defined", header(3, 0xFFFF, 80), MV_HEADER_BYTES, MV_EDIMSIZE},
        {"negative columns", header(2, 4, 0x8000), MV_HEADER_BYTES, MV_EDIMSIZE},
    };
    for (const Case& c : cases) {
        mv_identification found{};
        // 99 is no kind of the format, so it survives only if a refused call leaves the field
        // alone.
        found.kind = 99;
        EXPECT_EQ(identify(c.header, &found, c.length), c.status) << c.what;
        EXPECT_EQ(found.kind, 99) << c.what << ": written after a failure";
    }
    // Only the words needed: 80 bytes suffice for visible data.
    EXPECT_EQ(identify(header(0, 4, 80), nullptr, 80), MV_NOERR);
}

// mv_open refuses what mv_identify refuses among its own checks, with the
// same status, and mv_identify gives the dimensions that mv_open caches.
TEST(Identify, AgreesWithOpen) {
    ScratchDir dir;
    const Header cases[] = {header(0, 4, 80), header(4, 4, 80), header(0, 4, 80).word(62, 1),
                            header(2, 7, 70), header(3, 3, 90)};
    for (const Header& h : cases) {
        std::vector<uint8_t> file = h.bytes;
        // Zeros fill the file up to 16384 bytes, well above the largest size needed here, 8 x 70 x
        // 2 = 1120, so a short file cannot be what makes mv_open refuse.
        file.resize(1 << 14);
        ASSERT_TRUE(write_file(dir.file("d"), file));
        int id = -1;
        const int opened = mv_open(dir.file("d").c_str(), MV_READ, &id);
        mv_identification found{};
        // The status of mv_open is the expected value, so the refused headers, with data_id 4 and
        // pixel size 1, are compared as well as the accepted ones.
        EXPECT_EQ(identify(h, &found), opened);
        // A refused open gives no id to ask or to close, and the next round writes the same path
        // anew.
        if (opened != MV_NOERR) continue;
        int rows = 0, columns = 0;
        EXPECT_EQ(mv_inq_dim(id, 0, nullptr, &rows), MV_NOERR);
        EXPECT_EQ(mv_inq_dim(id, 1, nullptr, &columns), MV_NOERR);
        EXPECT_EQ(found.rows, rows);
        EXPECT_EQ(found.columns, columns);
        EXPECT_EQ(mv_close(id), MV_NOERR);
    }
}

TEST(Identify, WordsInTheOpensByteOrder) {
    // A host of the other byte order sees every word swapped.
    const ValueSetting other_host(byte_order_flag(),
                                  host_is_big_endian() ? ByteOrder::swap : ByteOrder::no_swap);
    Header h;
    // 0xD5D5 reads the same in either order. The others are stored swapped: 0x0300 reads as 3 and
    // 0x5000 as 0x0050, which is 80. Read in the usual order, data_id would be 768 and be refused.
    // Id 3 is chosen because cloud data needs no pixel size word.
    h.word(0, 0xD5D5).word(34, 0x0300).word(36, 0x5000).word(50, 0x0300);
    mv_identification found{};
    ASSERT_EQ(identify(h, &found), MV_NOERR);
    EXPECT_EQ(found.kind, 3);
    EXPECT_EQ(found.rows, 3);
    EXPECT_EQ(found.columns, 80);
}

// Words, and the time they name: seconds since 1970 and milliseconds, or
// MV_ENOTIME. Expected values worked out by a calendar, not by the rule.
struct TimeCase {
    // hour_minute holds hours x 100 + minutes, so 607 is 06:07 and 1460 is refused for its minute
    // 60. Years 0 to 69 mean 2000 to 2069 and 70 to 99 mean 1970 to 1999, while 100 and above
    // stand as written. Days count from 1.
    int year, day, hour_minute, second, millisecond;
    int status;
    int64_t seconds;
};
// The first case by hand: 1999 begins at 915148800, day 312 adds 311 x 86400 = 26870400, and
// 14:23:05 adds 51785, which gives 942070985. Second 60 passes with hour_minute 2359 and is
// refused at 1423. The refusals sit next to accepted values, such as day 366 in 1999 against day
// 366 in 2000.
const TimeCase time_cases[] = {
    {1999, 312, 1423, 5, 0, MV_NOERR, 942070985},  // 1999-11-08 14:23:05
    {99, 312, 1423, 5, 250, MV_NOERR, 942070985},
    {70, 1, 0, 0, 0, MV_NOERR, 0},
    {69, 1, 0, 0, 0, MV_NOERR, 3124224000},  // 2069
    {0, 1, 0, 0, 0, MV_NOERR, 946684800},    // 2000
    {1999, 1, 0, 0, 999, MV_NOERR, 915148800},
    {2000, 60, 1200, 30, 1, MV_NOERR, 951825630},   // 29 February
    {2000, 366, 2359, 59, 0, MV_NOERR, 978307199},  // 31 December
    {72, 60, 607, 8, 0, MV_NOERR, 68191628},        // 1972-02-29 06:07:08
    {2096, 366, 0, 0, 0, MV_NOERR, 4007750400},
    {1969, 365, 2359, 59, 0, MV_NOERR, -1},
    {1900, 60, 0, 0, 0, MV_NOERR, -2203891200},  // 1 March: 1900 has no leap day
    {100, 1, 0, 0, 0, MV_NOERR, -59011459200},
    // A leap second counts as the next day's first second.
    {1998, 365, 2359, 60, 500, MV_NOERR, 915148800},
    {0, 0, 0, 0, 0, MV_ENOTIME, 0},  // a zeroed time
    {-5, 312, 1423, 5, 0, MV_ENOTIME, 0},
    {-32768, 1, 0, 0, 0, MV_ENOTIME, 0},
    {1999, 312, 2405, 0, 0, MV_ENOTIME, 0},
    {1999, 312, 2400, 0, 0, MV_ENOTIME, 0},
    {1999, 312, 1460, 0, 0, MV_ENOTIME, 0},
    {1999, 312, -1, 0, 0, MV_ENOTIME, 0},
    {1999, 366, 0, 0, 0, MV_ENOTIME, 0},
    {1900, 366, 0, 0, 0, MV_ENOTIME, 0},
    {2001, 0, 0, 0, 0, MV_ENOTIME, 0},
    {2001, -1, 0, 0, 0, MV_ENOTIME, 0},
    {1999, 312, 1423, 60, 0, MV_ENOTIME, 0},  // 60 before the day's last minute
    {1999, 312, 1423, 61, 0, MV_ENOTIME, 0},
    {1999, 312, 1423, -1, 0, MV_ENOTIME, 0},
    {1999, 312, 1423, 5, 1000, MV_ENOTIME, 0},
    {1999, 312, 1423, 5, -1, MV_ENOTIME, 0},
};

TEST(OrbitTime, FromWords) {
    for (const TimeCase& c : time_cases) {
        // No case expects 7 for either value, so a 7 left after a refusal shows that the call
        // wrote nothing.
        int64_t seconds = 7;
        int milliseconds = 7;
        EXPECT_EQ(mv_time_from_words(c.year, c.day, c.hour_minute, c.second, c.millisecond,
                                     &seconds, &milliseconds),
                  c.status)
            << c.year << " " << c.day << " " << c.hour_minute << " " << c.second;
        EXPECT_EQ(seconds, c.status == MV_NOERR ? c.seconds : 7) << c.year << " " << c.day;
        EXPECT_EQ(milliseconds, c.status == MV_NOERR ? c.millisecond : 7) << c.year;
    }
    EXPECT_EQ(mv_time_from_words(1999, 312, 1423, 5, 0, nullptr, nullptr), MV_NOERR);
    // Years beyond the 16-bit words still count correctly.
    int64_t seconds = 0;
    // The largest 32-bit int as a year: counting its days in 32 bits would overflow, so the sum
    // has to be 64 bits wide throughout.
    ASSERT_EQ(mv_time_from_words(2147483647, 1, 0, 0, 0, &seconds, nullptr), MV_NOERR);
    EXPECT_EQ(seconds, 67767976201996800);
}

TEST(OrbitTime, OfAnOpenDataset) {
    for (const TimeCase& c : time_cases) {
        // Guards the 16-bit casts below, which would turn a larger year into a different one. The
        // years now in the table run from -32768 to 2096, so none is skipped.
        if (c.year < -32768 || c.year > 32767) continue;
        DatasetDescription ds = make_dataset(1, 2, 80);
        // The end at literal offsets 124..134, the start through the writer.
        set_attribute(ds, "orbit_start_year", static_cast<int16_t>(c.year));
        set_attribute(ds, "orbit_start_day", static_cast<int16_t>(c.day));
        set_attribute(ds, "orbit_start_hour_minute", static_cast<int16_t>(c.hour_minute));
        set_attribute(ds, "orbit_start_second", static_cast<int16_t>(c.second));
        set_attribute(ds, "orbit_start_millisecond", static_cast<int16_t>(c.millisecond));
        // The end's words are year, day, a word written as 0, hour_minute, second and millisecond,
        // at 124, 126, 128, 130, 132 and 134. Leaving out the 0 would move the last three words to
        // wrong offsets.
        const int end_words[] = {c.year, c.day, 0, c.hour_minute, c.second, c.millisecond};
        // The cast keeps the bits of a negative word: -5 is stored as 0xFFFB and has to be read
        // back as signed to be refused.
        for (int i = 0; i < 6; ++i) set_word(ds, 124 + 2 * i, static_cast<uint16_t>(end_words[i]));
        OpenFixture open(ds);
        // Start and end hold the same time, so a single expected value serves both.
        for (int which : {MV_ORBIT_START, MV_ORBIT_END}) {
            int64_t seconds = 7;
            int milliseconds = 7;
            EXPECT_EQ(mv_inq_orbit_time(open.id, which, &seconds, &milliseconds), c.status)
                << c.year << " " << c.day << " " << which;
            if (c.status != MV_NOERR) continue;
            EXPECT_EQ(seconds, c.seconds);
            EXPECT_EQ(milliseconds, c.millisecond);
        }
    }
}

TEST(OrbitTime, Refusals) {
    DatasetDescription ds = make_dataset(0, 2, 80);
    OpenFixture open(ds);
    int64_t seconds = 7;
    // The id is bad while the selector is good; the next two calls turn that round, so each status
    // has one possible cause.
    EXPECT_EQ(mv_inq_orbit_time(-1, MV_ORBIT_START, &seconds, nullptr), MV_EBADID);
    EXPECT_EQ(mv_inq_orbit_time(open.id, 2, &seconds, nullptr), MV_EBADATT);
    EXPECT_EQ(mv_inq_orbit_time(open.id, -1, &seconds, nullptr), MV_EBADATT);
    // None of the three refusals above has written to seconds.
    EXPECT_EQ(seconds, 7);
    // The writer's start: 1999 day 312 14:23:05.
    EXPECT_EQ(mv_inq_orbit_time(open.id, MV_ORBIT_START, &seconds, nullptr), MV_NOERR);
    EXPECT_EQ(seconds, 942070985);

    // A file that ends before the orbit end's words: 60 columns of 2 bytes
    // and no rows hold 120 bytes of header.
    ScratchDir dir;
    DatasetDescription narrow = make_dataset(0, 0, 60);
    std::vector<uint8_t> bytes = encode_plain(narrow);
    // 126 bytes hold the end's year, at 124 and 125, but stop before its day at 126, so the time
    // is cut off part of the way through.
    bytes.resize(126);
    ASSERT_TRUE(write_file(dir.file("short"), bytes));
    int id = -1;
    ASSERT_EQ(mv_open(dir.file("short").c_str(), MV_READ, &id), MV_NOERR);
    EXPECT_EQ(mv_inq_orbit_time(id, MV_ORBIT_END, &seconds, nullptr), MV_EREADATT);
    // The start's words lie before the cut, so this time can still be read after the end has
    // failed.
    EXPECT_EQ(mv_inq_orbit_time(id, MV_ORBIT_START, &seconds, nullptr), MV_NOERR);
    EXPECT_EQ(mv_close(id), MV_NOERR);
}

TEST(Quantity, PerKindAndVariable) {
    struct Case {
        // data_id chooses the kind, and code goes into the attribute named beside it:
        // calibration_type for kinds 0 and 1, channel_number for 2 and 3. The graphics planes,
        // varid 1, get the same quantity whether the data is calibrated or raw.
        int data_id;
        const char* attribute;  // calibration_type or channel_number
        int code;
        int varid;
        const char *kind, *units, *standard_name, *long_name;
    };
    // clang-format off
    const Case cases[] = {
        {0, "calibration_type", 2, 0, "visible", "percent", "toa_bidirectional_reflectance",
         "albedo"},
        // Every calibration_type but 0 reads as calibrated.
        {0, "calibration_type", 1, 0, "visible", "percent", "toa_bidirectional_reflectance",
         "albedo"},
        {0, "calibration_type", 0, 0, "visible", "1", nullptr, "raw counts"},
        {1, "calibration_type", 2, 0, "infrared", "degree_Celsius", "toa_brightness_temperature",
         "brightness temperature"},
        {1, "calibration_type", 0, 0, "infrared", "1", nullptr, "raw counts"},
        {1, "calibration_type", 2, 1, "infrared", "1", nullptr, "graphics planes"},
        {0, "calibration_type", 0, 1, "visible", "1", nullptr, "graphics planes"},
        {2, "channel_number", 101, 0, "ancillary", "degree", nullptr, "scan angle"},
        {2, "channel_number", 102, 0, "ancillary", "degree", "sensor_zenith_angle",
         "satellite zenith angle"},
        {2, "channel_number", 103, 0, "ancillary", "degree", "solar_zenith_angle",
         "solar zenith angle"},
        {2, "channel_number", 104, 0, "ancillary", "degree", nullptr, "relative azimuth angle"},
        {2, "channel_number", 105, 0, "ancillary", "hour", nullptr,
         "scan time, hours of the day"},
        {3, "channel_number", 401, 0, "cloud", "1", nullptr, "cloud byte"},
    };
    // clang-format on
    for (const Case& c : cases) {
        DatasetDescription ds = make_dataset(c.data_id, 2, 80);
        // The attribute has to be set before the fixture below opens the dataset from this
        // description.
        set_attribute(ds, c.attribute, static_cast<int16_t>(c.code));
        OpenFixture open(ds);
        mv_quantity q{};
        ASSERT_EQ(mv_inq_quantity(open.id, c.varid, &q), MV_NOERR) << c.kind << " " << c.code;
        EXPECT_STREQ(q.kind_name, c.kind);
        EXPECT_STREQ(q.units, c.units) << c.kind << " " << c.code;
        // A null expected name matches only a null result, as EXPECT_STREQ treats null and an
        // empty string as different. Quantities without a standard name must therefore give null.
        EXPECT_STREQ(q.standard_name, c.standard_name) << c.kind << " " << c.code;
        EXPECT_STREQ(q.long_name, c.long_name) << c.kind << " " << c.code;
    }
}

TEST(Quantity, Refusals) {
    mv_quantity q{};
    // A marker that must outlast the four refused calls; the last line checks it.
    q.units = "untouched";
    EXPECT_EQ(mv_inq_quantity(-1, 0, &q), MV_EBADID);
    DatasetDescription ancillary = make_dataset(2, 2, 80);
    set_attribute(ancillary, "channel_number", 4);  // avhrr_ch4: no conversion
    OpenFixture unknown(ancillary);
    // The channel is unknown too, yet the status is MV_EBADVARID, so the variable is checked
    // before the channel. The call with varid 0 then reaches MV_ECHANNEL.
    EXPECT_EQ(mv_inq_quantity(unknown.id, 1, &q), MV_EBADVARID);  // no graphics
    EXPECT_EQ(mv_inq_quantity(unknown.id, 2, &q), MV_EBADVARID);
    EXPECT_EQ(mv_inq_quantity(unknown.id, 0, &q), MV_ECHANNEL);
    EXPECT_STREQ(q.units, "untouched");
}

}  // namespace
