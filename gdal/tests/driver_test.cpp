// The driver through GDAL's own interface: which files it claims, its
// bands and values against the library's, its metadata and its place on
// the map.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>

#include "fixtures.h"
#include "gdal_support.h"
#include "marivue.h"
#include "ogr_spatialref.h"
#include "test_support.h"

namespace {

// The library's own reading of a whole variable, as floats or bytes.
struct LibraryImage {
    // Stay 0 if the file cannot be opened, which makes the buffers sized from them empty too.
    int rows = 0, columns = 0;
    // Filled for scaled variables; cloud data goes to bytes instead, and the vector not in use
    // stays empty.
    std::vector<float> data;
    std::vector<unsigned char> bytes;     // cloud data
    std::vector<unsigned char> graphics;  // empty without graphics
    // Tells which of data and bytes holds the first variable, so it must be looked at before
    // either is compared.
    bool byte_data = false;
};

// Gives the reference that the driver is checked against, read through the C interface alone:
// dimension 0 counts the rows, dimension 1 the columns, and variable 0 is the data. Failures are
// recorded with EXPECT because googletest's ASSERT macros return without a value and so cannot be
// used in a function that returns one.
LibraryImage library_image(const std::string& path) {
    LibraryImage image;
    int id = -1;
    EXPECT_EQ(mv_open(path.c_str(), MV_READ, &id), MV_NOERR);
    mv_inq_dim(id, 0, nullptr, &image.rows);
    mv_inq_dim(id, 1, nullptr, &image.columns);
    // The stored type of variable 0 decides which getter is called and which vector is filled.
    int16_t type = 0;
    mv_inq_var(id, 0, nullptr, &type, nullptr, nullptr, nullptr);
    image.byte_data = type == MV_BYTE;
    const uint32_t start[2] = {0, 0};
    const uint32_t count[2] = {uint32_t(image.rows), uint32_t(image.columns)};
    // Widened before the multiplication, so that the product is not formed in int.
    const std::size_t n = std::size_t(image.rows) * image.columns;
    if (image.byte_data) {
        image.bytes.resize(n);
        EXPECT_EQ(mv_get_vara_uchar(id, 0, start, count, image.bytes.data()), MV_NOERR);
    } else {
        image.data.resize(n);
        EXPECT_EQ(mv_get_vara_float(id, 0, start, count, image.data.data()), MV_NOERR);
    }
    // A file without graphics is no failure here: the lookup by name fails, graphics stays empty,
    // and the band test takes the empty vector to mean that there is no graphics subdataset to
    // compare.
    int graphics_id = -1;
    if (mv_inq_varid(id, "graphics", &graphics_id) == MV_NOERR) {
        image.graphics.resize(n);
        EXPECT_EQ(mv_get_vara_uchar(id, graphics_id, start, count, image.graphics.data()),
                  MV_NOERR);
    }
    mv_close(id);
    return image;
}

// Returns a copy with one 16-bit header word replaced, high byte first: the word 0xD4D1 at offset
// 0 gives the bytes D4 D1. The vector comes by value, so the caller's dataset stays as it was and
// calls can be nested to change two words. offset + 1 must lie inside the vector.
std::vector<uint8_t> with_word(std::vector<uint8_t> bytes, std::size_t offset, uint16_t word) {
    bytes[offset] = static_cast<uint8_t>(word >> 8);
    bytes[offset + 1] = static_cast<uint8_t>(word & 0xFF);
    return bytes;
}

// Repeatable noise: the standard fixes the sequence of mt19937, so a seed gives the same bytes on
// each run, the low 8 bits of each draw. The first byte is then set to 0xD5, so that a refusal has
// to come from something other than that byte. size must be at least 1.
std::vector<uint8_t> noise(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
    bytes[0] = 0xD5;
    return bytes;
}

// Sound datasets are cut short or have header words changed, and noise is added; identification
// and a real open must agree on each. The table fixes that a file may be longer than its image
// needs but not shorter, and that the pixel size words count for channel and ancillary data but
// not for cloud data.
TEST(GdalIdentification, ClaimsOnlyDatasetsThatHoldTogether) {
    const std::vector<uint8_t> plain = encode_plain(varied(1, 20, 70));
    const std::vector<uint8_t> packed = encode_compressed(varied(0, 20, 70));
    const std::vector<uint8_t> cloud = encode_plain(varied(3, 20, 70));
    struct Case {
        std::string label;
        std::vector<uint8_t> bytes;
        bool claimed;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"plain infrared", plain, true},
        {"compressed visible", packed, true},
        {"cloud", cloud, true},
        {"plain with a byte to spare", [&] { auto b = plain; b.push_back(0); return b; }(), true},
        {"plain one byte short", {plain.begin(), plain.end() - 1}, false},
        {"compressed cut into its records", {packed.begin(), packed.begin() + 1024 + 1400}, false},
        {"header only", {plain.begin(), plain.begin() + 140}, false},
        {"first byte 0xD4", with_word(plain, 0, 0xD4D1), false},
        {"data id 4", with_word(plain, 50, 4), false},
        {"data id -1", with_word(plain, 50, 0xFFFF), false},
        {"channel pixel size 1", with_word(plain, 62, 1), false},
        {"cloud ignores the pixel size words", with_word(with_word(cloud, 62, 7), 70, 9), true},
        {"ancillary pixel size 3", with_word(encode_plain(varied(2, 20, 70)), 70, 3), false},
        {"rows 0", with_word(plain, 34, 0), false},
        {"columns -1", with_word(plain, 36, 0xFFFF), false},
        {"compression type 1", with_word(plain, 78, 1), false},
        {"compressed read as plain", with_word(encode_compressed(make_dataset(0, 20, 70)), 78, 0), false},
        {"one byte 0xD5", {0xD5}, false},
        {"noise, 100 bytes", noise(100, 1), false},
        {"noise, 4 KiB", noise(4096, 2), false},
        {"noise, 64 KiB", noise(65536, 3), false},
        {"noise, 1 MiB", noise(1 << 20, 4), false},
    };
    // clang-format on
    const ScratchDir dir;
    // Must not be null: GDAL identifies an unclaimed file with a null driver, which would then
    // compare equal to this pointer and pass as claimed.
    GDALDriver* marivue = marivue_driver();
    ASSERT_NE(marivue, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = dir.file("case.mvd");
        ASSERT_TRUE(write_file(path, c.bytes));
        ErrorLog log;
        // Comparing driver pointers makes a file taken by some other driver count as unclaimed,
        // just like one that no driver takes.
        EXPECT_EQ(GDALIdentifyDriver(path.c_str(), nullptr) == marivue, c.claimed);
        const DatasetPtr dataset = open_dataset(path);
        // The open is checked apart from the identification, since a driver can accept a header
        // and still fail on what follows it.
        EXPECT_EQ(dataset && dataset->GetDriver() == marivue, c.claimed) << log.text();
    }
}

// A header that holds together in a file too short for it is named with
// the reason when opened, though not identified.
TEST(GdalIdentification, TruncatedDatasetOpensWithItsReason) {
    const ScratchDir dir;
    const std::string path = dir.file("cut.mvd");
    const std::vector<uint8_t> plain = encode_plain(varied(1, 20, 70));
    // The image needs 140 bytes of header and 20 rows of 70 two-byte values, 140 + 2800 = 2940.
    // Without the last value 2938 are left, and both numbers appear in the message.
    ASSERT_TRUE(write_file(path, {plain.begin(), plain.end() - 2}));
    ErrorLog log;
    EXPECT_FALSE(open_dataset(path));
    // ASSERT, because the next check reads entry 0, which an empty log does not have.
    ASSERT_EQ(log.entries().size(), 1u) << log.text();
    EXPECT_EQ(
        log.entries()[0].message,
        path + ": error reading data: the file holds 2938 bytes, its image needs at least 2940");
}

// The library's reading is the expected result, and the driver's is compared with it by several
// routes: the whole image in the band's own type, the same in a wider type, a window, and the
// graphics through their subdataset name.
TEST(GdalBands, EveryKindAsTheLibraryReadsIt) {
    const ScratchDir dir;
    for (const Fixture& fixture : kind_fixtures()) {
        SCOPED_TRACE(fixture.name);
        const std::string path = dir.file(fixture.name);
        ASSERT_TRUE(write_file(path, fixture.bytes));
        // The library closes the file again before it returns, so the driver opens it afresh.
        const LibraryImage expected = library_image(path);
        const DatasetPtr dataset = open_dataset(path);
        ASSERT_TRUE(dataset);
        const int rows = expected.rows, columns = expected.columns;
        EXPECT_EQ(dataset->GetRasterXSize(), columns);
        EXPECT_EQ(dataset->GetRasterYSize(), rows);
        // One band even where the file has graphics too; those are reached by the subdataset name
        // further down.
        ASSERT_EQ(dataset->GetRasterCount(), 1);

        GDALRasterBand* data = dataset->GetRasterBand(1);
        EXPECT_EQ(data->GetColorInterpretation(), GCI_GrayIndex);
        int has_nodata = 0;
        const double nodata = data->GetNoDataValue(&has_nodata);
        if (expected.byte_data) {
            EXPECT_EQ(data->GetRasterDataType(), GDT_Byte);
            // Byte data declares no nodata value, so no code of it is masked out.
            EXPECT_FALSE(has_nodata);
            std::vector<unsigned char> bytes(expected.bytes.size());
            ASSERT_EQ(data->RasterIO(GF_Read, 0, 0, columns, rows, bytes.data(), columns, rows,
                                     GDT_Byte, 0, 0, nullptr),
                      CE_None);
            EXPECT_EQ(bytes, expected.bytes);
        } else {
            EXPECT_EQ(data->GetRasterDataType(), GDT_Float32);
            EXPECT_TRUE(has_nodata);
            // Scaled data marks missing pixels with -999, and GDAL has to be told so to leave them
            // out of statistics and drawing.
            EXPECT_EQ(nodata, -999.0);
            std::vector<float> values(expected.data.size());
            ASSERT_EQ(data->RasterIO(GF_Read, 0, 0, columns, rows, values.data(), columns, rows,
                                     GDT_Float32, 0, 0, nullptr),
                      CE_None);
            // Compared as bits rather than with ==, so that a NaN would match itself and a changed
            // sign of zero would show.
            EXPECT_EQ(
                std::memcmp(values.data(), expected.data.data(), values.size() * sizeof(float)), 0);
            // Through GDAL's block cache: a buffer of another type.
            std::vector<double> wide(expected.data.size());
            ASSERT_EQ(data->RasterIO(GF_Read, 0, 0, columns, rows, wide.data(), columns, rows,
                                     GDT_Float64, 0, 0, nullptr),
                      CE_None);
            // Widening a float to double is exact, so plain equality is right here and no
            // tolerance is needed.
            EXPECT_TRUE(std::equal(wide.begin(), wide.end(), expected.data.begin()));
            // A window across block edges, away from the image's edges.
            const int x = 3, y = rows / 3, w = columns - 7, h = rows / 2;
            // The window leaves 3 columns free on the left and 4 on the right. For an image of 20
            // rows and 70 columns it would take rows 6 to 15 and columns 3 to 65. Fixtures need at
            // least 2 rows and more than 7 columns, or the window would be empty.
            std::vector<float> window(std::size_t(w) * h);
            ASSERT_EQ(data->RasterIO(GF_Read, x, y, w, h, window.data(), w, h, GDT_Float32, 0, 0,
                                     nullptr),
                      CE_None);
            // Compared row by row, because the window is packed with w values to a row while the
            // library's image has columns values to a row.
            for (int r = 0; r < h; ++r)
                EXPECT_EQ(std::memcmp(&window[std::size_t(r) * w],
                                      &expected.data[std::size_t(y + r) * columns + x],
                                      std::size_t(w) * sizeof(float)),
                          0);
        }
        if (!expected.graphics.empty()) {
            const DatasetPtr planes = open_dataset("MARIVUE:\"" + path + "\":graphics");
            ASSERT_TRUE(planes);
            ASSERT_EQ(planes->GetRasterCount(), 1);
            GDALRasterBand* graphics = planes->GetRasterBand(1);
            EXPECT_EQ(graphics->GetRasterDataType(), GDT_Byte);
            EXPECT_STREQ(graphics->GetDescription(), "graphics");
            // Each plane is one bit, so planes can be set together in a pixel: 1 + 4 = 5 has the
            // first and the third.
            EXPECT_STREQ(graphics->GetMetadataItem("flag_masks"), "1,2,4,8");
            std::vector<unsigned char> bytes(expected.graphics.size());
            ASSERT_EQ(graphics->RasterIO(GF_Read, 0, 0, columns, rows, bytes.data(), columns, rows,
                                         GDT_Byte, 0, 0, nullptr),
                      CE_None);
            EXPECT_EQ(bytes, expected.graphics);
        }
    }
}

// Description and units of band 1, and the block of a tall image: whole
// rows, fewer of them than the image has.
TEST(GdalBands, NamesUnitsAndBlocks) {
    struct Expected {
        const char* description;
        const char* units;
    };
    // Keyed by fixture name. Fixtures missing here are skipped silently, so a key has to follow
    // its fixture if that is renamed, or its checks stop running. The unit "1" stands for values
    // without a dimension, as for cloud codes and raw counts.
    const std::map<std::string, Expected> expected = {
        {"infrared.mvd", {"avhrr_ch4", "degree_Celsius"}},
        {"visible.mvd", {"avhrr_ch1", "percent"}},
        {"angle.mvd", {"solar_zenith", "degree"}},
        {"scan_time.mvd", {"scan_time", "hour"}},
        {"cloud.mvd", {"cloud", "1"}},
        {"raw.mvd", {"avhrr_ch4", "1"}},
    };
    const ScratchDir dir;
    for (const Fixture& fixture : kind_fixtures()) {
        const auto wanted = expected.find(fixture.name);
        if (wanted == expected.end()) continue;
        SCOPED_TRACE(fixture.name);
        const std::string path = dir.file(fixture.name);
        ASSERT_TRUE(write_file(path, fixture.bytes));
        const DatasetPtr dataset = open_dataset(path);
        ASSERT_TRUE(dataset);
        GDALRasterBand* band = dataset->GetRasterBand(1);
        EXPECT_STREQ(band->GetDescription(), wanted->second.description);
        EXPECT_STREQ(band->GetUnitType(), wanted->second.units);
        int block_x = 0, block_y = 0;
        band->GetBlockSize(&block_x, &block_y);
        EXPECT_EQ(block_x, dataset->GetRasterXSize());
        // The block height is compared for this fixture alone, so it must stay tall enough to need
        // more than one block.
        if (fixture.name == "infrared.mvd") {
            EXPECT_LT(block_y, dataset->GetRasterYSize());
            EXPECT_STREQ(band->GetMetadataItem("standard_name"), "toa_brightness_temperature");
            EXPECT_STREQ(band->GetMetadataItem("long_name"), "brightness temperature");
            const DatasetPtr graphics = open_dataset("MARIVUE:\"" + path + "\":graphics");
            ASSERT_TRUE(graphics);
            EXPECT_STREQ(graphics->GetRasterBand(1)->GetMetadataItem("long_name"),
                         "graphics planes");
        }
    }
}

// Walks the attributes by number and asks the library for name and kind, so a newly added
// attribute is covered without a change here. The metadata text is then compared in the way its
// kind allows.
TEST(GdalMetadata, EveryAttributeUnderItsName) {
    const ScratchDir dir;
    const std::string path = dir.file("infrared.mvd");
    DatasetDescription ds = varied(1, 20, 70);
    // The word counts hundredths: 1234 has to come out as 12.34 below.
    set_attribute(ds, "resolution", 1234);
    // Makes the milliseconds differ from zero, so that the start time below shows whether they are
    // carried over: 250 gives .250.
    set_attribute(ds, "orbit_start_millisecond", 250);
    ASSERT_TRUE(write_file(path, encode_plain(ds)));
    const DatasetPtr dataset = open_dataset(path);
    ASSERT_TRUE(dataset);
    int id = -1;
    ASSERT_EQ(mv_open(path.c_str(), MV_READ, &id), MV_NOERR);
    for (int number = 0; number < MV_NUM_ATTS; ++number) {
        // The library is not told the size of this buffer, nor of the text buffer below, so 32
        // bytes must hold the longest string with its closing zero.
        char name[32];
        ASSERT_EQ(mv_inq_attname(id, 0, number, name), MV_NOERR);
        SCOPED_TRACE(name);
        const char* value = dataset->GetMetadataItem(name);
        // ASSERT, because the comparisons below read value as a C string, and strtof has no
        // defined result for null.
        ASSERT_NE(value, nullptr);
        int16_t kind = 0;
        mv_inq_att(id, 0, name, &kind, nullptr);
        if (kind == MV_TEXT) {
            char text[32];
            mv_get_att_text(id, 0, name, text);
            EXPECT_STREQ(value, text);
        } else if (kind == MV_SHORT) {
            int16_t word = 0;
            mv_get_att_short(id, 0, name, &word);
            EXPECT_EQ(std::to_string(word), value);
        } else {
            float scaled = 0;
            mv_get_att_float(id, 0, name, &scaled);
            // The text is parsed back rather than compared, so its number of digits is free as
            // long as it returns exactly the same float.
            EXPECT_EQ(std::strtof(value, nullptr), scaled);
        }
    }
    mv_close(id);
    // Literal values from the header words.
    EXPECT_STREQ(dataset->GetMetadataItem("resolution"), "12.34");
    // A scaled value that is a whole number is written without a decimal point or trailing zeros.
    EXPECT_STREQ(dataset->GetMetadataItem("start_latitude"), "30");
    EXPECT_STREQ(dataset->GetMetadataItem("satellite_id"), "sorvan-14");
    EXPECT_STREQ(dataset->GetMetadataItem("orbit_start_time"), "1999-11-08T14:23:05.250Z");
    EXPECT_STREQ(dataset->GetMetadataItem("AREA_OR_POINT"), "Area");
    // GDAL's imagery items, in GDAL's layout of a time.
    EXPECT_STREQ(dataset->GetMetadataItem("SATELLITEID", "IMAGERY"), "sorvan-14");
    // The same moment as orbit_start_time, but with a space for the T and without milliseconds or
    // zone, so the 250 ms are dropped here.
    EXPECT_STREQ(dataset->GetMetadataItem("ACQUISITIONDATETIME", "IMAGERY"), "1999-11-08 14:23:05");
}

// Orbit times: the year, day of the year, hour x 100 + minute, second and
// millisecond words; words that make no time leave the time out.
TEST(GdalMetadata, OrbitTimes) {
    // The fields are the raw header words, in the order in which the test sets them. They are
    // signed, so negative words can be tried as well.
    struct Case {
        int16_t year, day, hour_minute, second, millisecond;
        const char* time;  // nullptr: left out
    };
    // Day 312 of 1999 is 8 November, since October ends on day 304. The years 99, 69 and 0 mean
    // 1999, 2069 and 2000, while 100 is taken as it stands and padded to four digits. Day 60 is 29
    // February in 2000 but 1 March in 1900, which was no leap year; day 366 passes in 2000 and
    // fails in 1999. Second 60 is accepted at 23:59 on the last day of 1998 but not at 14:23 on a
    // day in November.
    const std::vector<Case> cases = {
        {1999, 312, 1423, 5, 0, "1999-11-08T14:23:05.000Z"},
        {99, 1, 0, 0, 0, "1999-01-01T00:00:00.000Z"},
        {69, 365, 2359, 59, 999, "2069-12-31T23:59:59.999Z"},
        {0, 60, 1200, 0, 0, "2000-02-29T12:00:00.000Z"},
        {2000, 366, 1200, 0, 0, "2000-12-31T12:00:00.000Z"},
        {1999, 366, 1200, 0, 0, nullptr},
        {1999, 0, 1200, 0, 0, nullptr},
        {1999, 10, 2400, 0, 0, nullptr},
        {1999, 10, 1260, 0, 0, nullptr},
        {1999, 10, -5, 0, 0, nullptr},
        {1999, 10, 1200, 0, 1000, nullptr},
        // Words that once gave a time here or in the Python package.
        {0, 0, 0, 0, 0, nullptr},
        {-5, 312, 1423, 5, 0, nullptr},
        {1999, 312, 2405, 0, 0, nullptr},
        {1999, 312, 1423, 60, 0, nullptr},
        // A leap second counts as the next day's first second.
        {1998, 365, 2359, 60, 5, "1999-01-01T00:00:00.005Z"},
        {1900, 60, 0, 0, 0, "1900-03-01T00:00:00.000Z"},
        {100, 1, 0, 0, 0, "0100-01-01T00:00:00.000Z"},
        {32767, 365, 0, 0, 0, "32767-12-31T00:00:00.000Z"},
    };
    const ScratchDir dir;
    const std::string path = dir.file("times.mvd");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.year) + " day " + std::to_string(c.day) + " " +
                     std::to_string(c.hour_minute));
        // A tiny cloud image, as only the header matters. The end words are used here; the start
        // words are covered by the attribute test above.
        DatasetDescription ds = varied(3, 4, 140);
        set_attribute(ds, "orbit_end_year", c.year);
        set_attribute(ds, "orbit_end_day", c.day);
        set_attribute(ds, "orbit_end_hour_minute", c.hour_minute);
        set_attribute(ds, "orbit_end_second", c.second);
        set_attribute(ds, "orbit_end_millisecond", c.millisecond);
        ASSERT_TRUE(write_file(path, encode_plain(ds)));
        const DatasetPtr dataset = open_dataset(path);
        // Words that make no time cost the dataset this one item; the open itself must still
        // succeed.
        ASSERT_TRUE(dataset);
        const char* time = dataset->GetMetadataItem("orbit_end_time");
        if (c.time == nullptr)
            EXPECT_EQ(time, nullptr);
        else
            EXPECT_STREQ(time, c.time);
    }
}

// A text attribute whose code has no text is left out, with a warning that
// names the file, and the dataset still opens.
TEST(GdalMetadata, AttributeWithoutTextLeftOut) {
    const ScratchDir dir;
    const std::string path = dir.file("odd.mvd");
    DatasetDescription ds = varied(1, 20, 70);
    // Code 0 has no text for this attribute.
    set_attribute(ds, "orbit_type", 0);
    ASSERT_TRUE(write_file(path, encode_plain(ds)));
    ErrorLog log;
    const DatasetPtr dataset = open_dataset(path);
    ASSERT_TRUE(dataset);
    EXPECT_EQ(dataset->GetMetadataItem("orbit_type"), nullptr);
    // The neighbouring attribute must still be there, so one that cannot be read does not end the
    // reading of the others.
    EXPECT_NE(dataset->GetMetadataItem("orbit_time"), nullptr);
    ASSERT_EQ(log.entries().size(), 1u);
    // A warning and not a failure, since programs may take a reported failure to mean that the
    // open went wrong.
    EXPECT_EQ(log.entries()[0].level, CE_Warning);
    EXPECT_EQ(log.entries()[0].message, path + ": attribute orbit_type: invalid attribute value");
}

// The data and the graphics as subdatasets: listed where a file has both,
// each opened by its name (with or without quotes around the path) as one
// band of one type; names that do not fit are refused with the reason.
TEST(GdalSubdatasets, ListedAndOpenedByName) {
    const ScratchDir dir;
    // The infrared file has graphics and the cloud file has none, which gives one file with a list
    // of subdatasets and one without.
    const std::string infrared = dir.file("infrared.mvd");
    const std::string cloud = dir.file("cloud.mvd");
    ASSERT_TRUE(write_file(infrared, encode_compressed(varied(1, 30, 45))));
    ASSERT_TRUE(write_file(cloud, encode_plain(varied(3, 25, 160))));
    const std::string data_name = "MARIVUE:\"" + infrared + "\":data";
    const std::string graphics_name = "MARIVUE:\"" + infrared + "\":graphics";
    {
        const DatasetPtr file = open_dataset(infrared);
        ASSERT_TRUE(file);
        EXPECT_STREQ(file->GetMetadataItem("SUBDATASET_1_NAME", "SUBDATASETS"), data_name.c_str());
        // The size is given as rows by columns: varied(1, 30, 45) is listed as 30x45.
        EXPECT_STREQ(file->GetMetadataItem("SUBDATASET_1_DESC", "SUBDATASETS"),
                     "[30x45] avhrr_ch4: brightness temperature (32-bit floating-point)");
        EXPECT_STREQ(file->GetMetadataItem("SUBDATASET_2_NAME", "SUBDATASETS"),
                     graphics_name.c_str());
        EXPECT_EQ(file->GetMetadataItem("SUBDATASET_3_NAME", "SUBDATASETS"), nullptr);
        const DatasetPtr only_data = open_dataset(cloud);
        ASSERT_TRUE(only_data);
        // With a single variable there is nothing to choose between, so the whole domain is absent
        // rather than holding one entry.
        EXPECT_EQ(only_data->GetMetadata("SUBDATASETS"), nullptr);
    }
    // The table fixes how names are read: quotes around the path are optional, and the prefix and
    // the part after the path match in upper or lower case. A refused name is put whole before the
    // reason, so "MARIVUE:" yields a message with two colons in a row. For a file that is no
    // dataset the message starts with the path alone.
    struct Case {
        std::string name;
        GDALDataType type;  // GDT_Unknown: refused
        std::string error;  // the message of a refusal
    };
    // clang-format off
    const std::vector<Case> cases = {
        {data_name, GDT_Float32, ""},
        {graphics_name, GDT_Byte, ""},
        {"MARIVUE:" + infrared + ":graphics", GDT_Byte, ""},
        {"marivue:\"" + infrared + "\":GRAPHICS", GDT_Byte, ""},
        {"MARIVUE:\"" + cloud + "\":data", GDT_Byte, ""},
        {"MARIVUE:\"" + cloud + "\":graphics", GDT_Unknown,
         "MARIVUE:\"" + cloud + "\":graphics: no graphics in cloud data"},
        {"MARIVUE:\"" + infrared + "\":avhrr_ch4", GDT_Unknown,
         "MARIVUE:\"" + infrared + "\":avhrr_ch4: not a subdataset name: MARIVUE:\"PATH\":data or MARIVUE:\"PATH\":graphics"},
        {"MARIVUE:\"" + dir.file("none.mvd") + "\":data", GDT_Unknown,
         dir.file("none.mvd") + ": not a Marivue dataset"},
        {"MARIVUE:", GDT_Unknown,
         "MARIVUE:: not a subdataset name: MARIVUE:\"PATH\":data or MARIVUE:\"PATH\":graphics"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ErrorLog log;
        const DatasetPtr dataset = open_dataset(c.name);
        if (c.type == GDT_Unknown) {
            EXPECT_FALSE(dataset);
            // A refusal must be reported once; a second message from a further attempt at opening
            // would fail here.
            ASSERT_EQ(log.entries().size(), 1u) << log.text();
            EXPECT_EQ(log.entries()[0].message, c.error);
            continue;
        }
        ASSERT_TRUE(dataset) << log.text();
        EXPECT_TRUE(log.entries().empty()) << log.text();
        ASSERT_EQ(dataset->GetRasterCount(), 1);
        EXPECT_EQ(dataset->GetRasterBand(1)->GetRasterDataType(), c.type);
        // A subdataset lists no subdatasets of its own, so a program that follows the list stops
        // there.
        EXPECT_EQ(dataset->GetMetadata("SUBDATASETS"), nullptr);
        // The file's metadata and its place on the map belong to the graphics as much as to the
        // data.
        EXPECT_STREQ(dataset->GetMetadataItem("satellite_id"), "sorvan-14");
        std::array<double, 6> transform{};
        EXPECT_EQ(dataset->GetGeoTransform(transform.data()), CE_None);
    }
    // The graphics: their planes as a palette, clear where none is set.
    const DatasetPtr graphics = open_dataset(graphics_name);
    ASSERT_TRUE(graphics);
    GDALRasterBand* band = graphics->GetRasterBand(1);
    EXPECT_EQ(band->GetColorInterpretation(), GCI_PaletteIndex);
    ASSERT_NE(band->GetColorTable(), nullptr);
    // One entry for each combination of the four planes: 2 to the 4th is 16, values 0 to 15.
    EXPECT_EQ(band->GetColorTable()->GetColorEntryCount(), 16);
    // c4 is the opacity, so a pixel with no plane set lets what lies beneath show through.
    EXPECT_EQ(band->GetColorTable()->GetColorEntry(0)->c4, 0);
    // 3 is planes 1 and 2 together, and its red part must be that of plane 2 alone: of these two
    // the higher bit is drawn on top.
    EXPECT_EQ(band->GetColorTable()->GetColorEntry(3)->c1,
              band->GetColorTable()->GetColorEntry(2)->c1);
    // Starts at 1 so that the check below passes only if the call really clears it.
    int has_nodata = 1;
    band->GetNoDataValue(&has_nodata);
    EXPECT_FALSE(has_nodata);
}

// A damaged compressed file fails its open, with the library's reason once;
// a file cut short after the open fails each block it no longer holds, and
// says so once.
TEST(GdalErrors, DamagedFileNamedOnceWithTheReason) {
    const ScratchDir dir;
    const std::string path = dir.file("damaged.mvd");
    // Three kinds of damage follow on the same path: a broken first record, a cut within the
    // records, and a cut made while the dataset is open.
    std::vector<uint8_t> bytes = encode_compressed(varied(1, 30, 45));
    // Clearing the top bit turns the record into a difference from the value before it, and the
    // first record has no such value.
    bytes[1024] &= 0x7F;  // the first value record made a difference
    ASSERT_TRUE(write_file(path, bytes));
    {
        ErrorLog log;
        EXPECT_FALSE(open_dataset(path));
        ASSERT_EQ(log.entries().size(), 1u) << log.text();
        EXPECT_EQ(log.entries()[0].message, path + ": " + mv_strerror(MV_ECOMPRESSBYTE0));
    }
    {
        // Cut within its value records: the message names the byte where
        // the records end, as the library found it.
        DatasetDescription absolute = make_dataset(1, 4, 8);
        // Neighbouring values differ by 897 to 900, too much for a difference of one byte, so each
        // value is stored whole in 2 bytes. That makes the place of the cut below easy to work
        // out.
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 8; ++c) set_pixel(absolute, r, c, c % 2 ? 1000 : 100 + r, 0);
        const std::vector<uint8_t> packed = encode_compressed(absolute);  // 2 bytes a record
        // 35 bytes of records are 17 whole ones, at bytes 1024 to 1057, and the first half of the
        // 18th. That half begins at byte 1058, the position the message has to name.
        ASSERT_TRUE(write_file(path, {packed.begin(), packed.begin() + 1024 + 35}));
        ErrorLog log;
        EXPECT_FALSE(open_dataset(path));
        ASSERT_EQ(log.entries().size(), 1u) << log.text();
        EXPECT_EQ(log.entries()[0].message, path + ": " + mv_strerror(MV_EREADDATA) +
                                                ": error in compressed file, byte 1058");
    }
    const std::vector<uint8_t> plain = encode_plain(varied(1, 2000, 130));
    ASSERT_TRUE(write_file(path, plain));
    const DatasetPtr dataset = open_dataset(path);
    ASSERT_TRUE(dataset);
    // Shortens the file under the open dataset to 13000 bytes, as much as 50 rows of 130 two-byte
    // values, out of more than 520000.
    ASSERT_TRUE(write_file(path, {plain.begin(), plain.begin() + 130 * 2 * 50}));
    GDALRasterBand* band = dataset->GetRasterBand(1);
    int block_x = 0, block_y = 0;
    band->GetBlockSize(&block_x, &block_y);
    // Rounded up so that a last block that is not full counts too: a height of 300 would give
    // (2000 + 299) / 300 = 7 blocks.
    const int blocks = (dataset->GetRasterYSize() + block_y - 1) / block_y;
    // With several blocks failing, the single message expected below shows that repeats are held
    // back.
    ASSERT_GT(blocks, 2);
    // Sized for a full block, which ReadBlock may fill even for the last one, where the image has
    // fewer rows left.
    std::vector<float> block(std::size_t(block_x) * block_y);
    // Begun after the open and the cut, so it holds what the block reads report and nothing
    // earlier.
    ErrorLog log;
    int failed = 0;
    for (int b = 0; b < blocks; ++b) failed += band->ReadBlock(0, b, block.data()) != CE_None;
    // Even the first block must fail, so it has to reach past the 13000 bytes that are left. A
    // smaller block height would let it succeed, and the cut would then have to be made shorter.
    EXPECT_EQ(failed, blocks);
    ASSERT_EQ(log.entries().size(), 1u) << log.text();
    EXPECT_EQ(log.entries()[0].message, path + ": " + mv_strerror(MV_EREADDATA));
}

// The expected transform is worked out here from the grid's edges, 80 to 60 degrees west and 45 to
// 30 degrees north on 320 columns and 240 rows, independently of the driver's own calculation.
TEST(GdalGeolocation, MercatorAndLinearOnTheMap) {
    // The sphere's radius in metres that EPSG:3857 uses.
    constexpr double earth_radius = 6378137.0;
    constexpr double degree = M_PI / 180;
    struct Case {
        const char* projection;
        int epsg;
        std::array<double, 4> corners;  // x, y of the north-west corner; pixel width, height
    };
    // The Mercator ordinate R ln tan(pi/4 + latitude/2): about 5621521 m at 45 degrees north and
    // 3503550 m at 30. Their difference over 240 rows makes a pixel about 8825 m high, against a
    // width of about 6957 m.
    const double north_y = earth_radius * std::log(std::tan(M_PI / 4 + 45 * degree / 2));
    const double south_y = earth_radius * std::log(std::tan(M_PI / 4 + 30 * degree / 2));
    // clang-format off
    const std::vector<Case> cases = {
        {"mercator", 3857,
         {-80 * degree * earth_radius, north_y, 20 * degree * earth_radius / 320,
          -(north_y - south_y) / 240}},
        {"linear", 4326, {-80, 45, 20.0 / 320, -15.0 / 240}},
    };
    // clang-format on
    const ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.projection);
        const Fixture fixture = grid_fixture(c.projection);
        const std::string path = dir.file(fixture.name);
        ASSERT_TRUE(write_file(path, fixture.bytes));
        const DatasetPtr dataset = open_dataset(path);
        ASSERT_TRUE(dataset);
        std::array<double, 6> transform{};
        ASSERT_EQ(dataset->GetGeoTransform(transform.data()), CE_None);
        // Put into GDAL's order: x origin, pixel width, rotation, y origin, rotation, pixel
        // height. The rotations are 0, and the height is negative because rows run from north to
        // south.
        const std::array<double, 6> expected{c.corners[0], c.corners[2], 0, c.corners[1], 0,
                                             c.corners[3]};
        // The tolerance is relative for large terms and absolute below 1: about 9 mm for an x
        // origin near -8905559 m, and 1e-9 degrees for a pixel of 0.0625 degrees.
        for (std::size_t i = 0; i < 6; ++i)
            EXPECT_NEAR(transform[i], expected[i], 1e-9 * std::max(1.0, std::fabs(expected[i])))
                << "term " << i;
        const OGRSpatialReference* srs = dataset->GetSpatialRef();
        ASSERT_NE(srs, nullptr);
        OGRSpatialReference wanted;
        wanted.importFromEPSG(c.epsg);
        // EPSG:4326 puts latitude first. The transform has longitude as x, so the reference needs
        // the traditional order before the two are compared.
        wanted.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        EXPECT_TRUE(srs->IsSame(&wanted)) << srs->GetName();
        EXPECT_EQ(srs->GetAxisMappingStrategy(), OAMS_TRADITIONAL_GIS_ORDER);
    }
}

TEST(GdalGeolocation, PolarAndUnmappedLeftOff) {
    const ScratchDir dir;
    for (const Fixture& fixture : unmapped_fixtures()) {
        SCOPED_TRACE(fixture.name);
        const std::string path = dir.file(fixture.name);
        ASSERT_TRUE(write_file(path, fixture.bytes));
        // These projections are expected to have no transform, so unlike an extent that cannot be
        // placed they must open without a message.
        ErrorLog log;
        const DatasetPtr dataset = open_dataset(path);
        ASSERT_TRUE(dataset);
        std::array<double, 6> transform{};
        EXPECT_NE(dataset->GetGeoTransform(transform.data()), CE_None);
        EXPECT_EQ(dataset->GetSpatialRef(), nullptr);
        // No control points either, so a program cannot take the image for one that is roughly
        // placed.
        EXPECT_EQ(dataset->GetGCPCount(), 0);
        EXPECT_TRUE(log.entries().empty()) << log.text();
    }
}

// A mercator extent that cannot be placed (equal latitudes) opens with a
// warning and no transform.
TEST(GdalGeolocation, ExtentThatCannotBePlaced) {
    const ScratchDir dir;
    const std::string path = dir.file("flat.mvd");
    DatasetDescription ds = varied(1, 20, 70);
    // The word counts 1/128 degrees, so 30 * 128 = 3840 is 30 degrees, equal to the start
    // latitude. The image then has no height on the map, and no pixel height can be derived.
    set_attribute(ds, "end_latitude", 30 * 128);
    ASSERT_TRUE(write_file(path, encode_plain(ds)));
    ErrorLog log;
    const DatasetPtr dataset = open_dataset(path);
    ASSERT_TRUE(dataset);
    std::array<double, 6> transform{};
    EXPECT_NE(dataset->GetGeoTransform(transform.data()), CE_None);
    // One entry, though the transform has been asked for as well: the request must not repeat what
    // the open reported.
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].message, path + ": " + mv_strerror(MV_EGEOLOC));
}

}  // namespace
