// Calibration of the data variable: counts, albedo, temperature, angles,
// scan time and cloud bytes, compared bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dataset_writer.h"
#include "internal.h"
#include "marivue.h"
#include "test_support.h"

namespace {

// The bits of -999.0f, the value that marks a bad pixel; the same number as the constant bad
// below.
constexpr uint32_t bad_bits = 0xC479C000u;
// A quiet NaN with a recognizable payload, put into output buffers beforehand. No calibration
// result expected here has these bits, so finding them afterwards shows that nothing was written.
constexpr uint32_t untouched_bits = 0x7FC0DEADu;

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// Holds a dataset open for one scope, so that a test leaving early through an ASSERT still closes
// it. The constructor uses EXPECT because gtest's fatal assertions cannot be used in constructors.
struct OpenDataset {
    int id = -1;
    explicit OpenDataset(const std::string& path) {
        EXPECT_EQ(mv_open(path.c_str(), MV_READ, &id), MV_NOERR) << path;
    }
    ~OpenDataset() {
        if (id >= 0) mv_close(id);
    }
};

// Worked values: raw pixel value, then the results of the three counts
// conversions.
struct Worked {
    int16_t value;
    float raw, albedo, temperature;
};
constexpr float bad = -999.0f;
const Worked worked[] = {
    {-32768, bad, bad, bad},
    {-2047, bad, bad, bad},
    {-1, bad, bad, bad},
    {0, bad, bad, bad},
    {1, 0.0f, 0.0f, -95.14999389648438f},
    {2, 1.0f, 0.04885198175907135f, -95.04999542236328f},
    {920, 919.0f, 44.89496994018555f, -3.249992609024048f},
    {921, 920.0f, 44.943824768066406f, -3.149993896484375f},
    {983, 982.0f, 47.9726448059082f, -0.0499938502907753f},
    {984, 983.0f, 48.02149963378906f, 0.0f},
    {985, 984.0f, 48.070350646972656f, 0.05000615119934082f},
    {1024, 1023.0f, 49.97557830810547f, 2.0000061988830566f},
    {1025, bad, 50.02442932128906f, 2.050006151199341f},
    {1721, bad, 84.02540588378906f, 36.850006103515625f},
    {1722, bad, 84.07425689697266f, 36.95000457763672f},
    {2047, bad, 99.95115661621094f, 69.45000457763672f},
    {2048, bad, bad, bad},
    {32767, bad, bad, bad},
};

// Calls the three formulas directly, without a file or a table, which makes them the reference for
// the table test further down. Each takes the whole list in one call, so bad and good values stand
// side by side.
TEST(Calibration, CountsConversionsGiveTheWorkedValues) {
    constexpr std::size_t n = std::size(worked);
    int16_t values[n];
    for (std::size_t k = 0; k < n; ++k) values[k] = worked[k].value;
    float raw[n], albedo[n], temperature[n];
    counts_to_raw(raw, values, n);
    counts_to_albedo(albedo, values, n);
    counts_to_temperature(temperature, values, n);
    for (std::size_t k = 0; k < n; ++k) {
        SCOPED_TRACE(worked[k].value);
        EXPECT_EQ(bits(raw[k]), bits(worked[k].raw));
        EXPECT_EQ(bits(albedo[k]), bits(worked[k].albedo));
        EXPECT_EQ(bits(temperature[k]), bits(worked[k].temperature));
    }
}

// Row 1 of a dataset 70 columns wide, so that the header row holds every
// header word; the graphics bits play no part in calibration.
std::vector<uint32_t> read_row_bits(int data_id, int calibration_type,
                                    const std::vector<uint16_t>& words) {
    ScratchDir dir;
    DatasetDescription ds = make_dataset(data_id, 2, 70);
    set_attribute(ds, "calibration_type", static_cast<int16_t>(calibration_type));
    // Word 70 is column 0 of row 1, as row 0 takes the first 70. The list may hold at most 70
    // words, the rest of this two-row image.
    std::copy(words.begin(), words.end(), ds.words.begin() + 70);
    EXPECT_TRUE(write_file(dir.file("row"), encode_plain(ds)));
    OpenDataset open(dir.file("row"));
    const uint32_t start[2] = {1, 0}, count[2] = {1, static_cast<uint32_t>(words.size())};
    std::vector<float> out(words.size());
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_EQ(mv_get_vara_float(open.id, 0, start, count, out.data()), MV_NOERR);
    std::vector<uint32_t> result;
    for (float f : out) result.push_back(bits(f));
    return result;
}

// Only calibration_type 0 gives raw counts; every other value, the format's
// 2 and also the 1 and others that files carry, calibrates, and none is
// refused with MV_ECALIBRATION.
TEST(Calibration, VisibleAndInfraredReadsSelectByCalibrationType) {
    // The enumerators double as indexes into the expected array below, so they must stay 0, 1 and
    // 2.
    enum Column { raw, albedo, temperature };
    struct Case {
        int data_id;
        int calibration_type;
        Column column;
    };
    // clang-format off
    const Case cases[] = {
        {0, 0, raw},    {1, 0, raw},         {0, 2, albedo},      {0, 1, albedo},
        {0, 3, albedo}, {0, -1, albedo},     {1, 2, temperature}, {1, 1, temperature},
        {1, 3, temperature}, {1, 0x7FFF, temperature}, {1, -0x8000, temperature},
    };
    // clang-format on
    std::vector<uint16_t> words;
    std::vector<uint32_t> expected[3];
    for (const Worked& w : worked) {
        // A pixel word has room for an 11-bit magnitude beside its sign and graphics bits, so
        // values beyond 2047 either way cannot be stored in one and are left to the direct test
        // above.
        if (w.value < -2047 || w.value > 2047) continue;
        // The graphics bits vary with the value and are never all zero, so a conversion that let
        // them leak in would show. For 920, which is 0x398, they are 8 | 1 = 9.
        words.push_back(pixel_word(w.value, (w.value & 0x0F) | 1));
        expected[raw].push_back(bits(w.raw));
        expected[albedo].push_back(bits(w.albedo));
        expected[temperature].push_back(bits(w.temperature));
    }
    // Bit 15 set makes a pixel bad whatever its magnitude.
    for (uint16_t word : std::initializer_list<uint16_t>{0x8000, 0x8010, 0xBD80, 0xFFFF, 0xFFF0,
                                                         0x0000, 0x000F, 0x800F}) {
        // 0xBD80 has magnitude 984, which would be 0 degrees with bit 15 clear. 0x0000 and 0x000F
        // have magnitude 0, with the graphics bits clear and all set, and are bad as well.
        words.push_back(word);
        for (auto& column : expected) column.push_back(bad_bits);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "data_id " << c.data_id << " calibration_type " << c.calibration_type);
        EXPECT_EQ(read_row_bits(c.data_id, c.calibration_type, words), expected[c.column]);
    }
}

TEST(Calibration, AncillaryAnglesAndScanTime) {
    // Angles are (word - 1) / 128 with the word taken as unsigned, and word 0 is bad. 0x2D01 is
    // 11521, so it gives 11520 / 128 = 90, and 0x8000 gives 32767 / 128 = 255.9921875 rather than
    // something negative.
    const std::vector<uint16_t> angle_words = {0x2D01, 0x0000, 0xFFFF, 0x0001, 0x0002, 0x8000};
    const std::vector<uint32_t> angles = {bits(90.0f), bad_bits,         bits(511.984375f),
                                          bits(0.0f),  bits(0.0078125f), bits(255.9921875f)};
    // Times are signed and read as hours times 100 plus minutes, giving hours: 2359 is 23 + 59/60,
    // and -130 is -(1 + 30/60) = -1.5. Unlike an angle, a word of 0 is a valid time and gives 0.0.
    const std::vector<uint16_t> time_words = {
        2359, 1230, 45, static_cast<uint16_t>(-130), 0, static_cast<uint16_t>(-1), 100};
    const std::vector<uint32_t> times = {bits(23.983333587646484f),
                                         bits(12.5f),
                                         bits(0.7500000596046448f),
                                         bits(-1.5f),
                                         bits(0.0f),
                                         bits(-0.01666666753590107f),
                                         bits(1.0f)};
    for (int channel : {101, 102, 103, 104}) {
        SCOPED_TRACE(channel);
        std::vector<float> out(angle_words.size());
        ASSERT_EQ(calibrate_ancillary(out.data(), angle_words.data(), out.size(),
                                      static_cast<int16_t>(channel)),
                  MV_NOERR);
        for (std::size_t k = 0; k < out.size(); ++k) EXPECT_EQ(bits(out[k]), angles[k]) << k;
    }
    std::vector<float> out(time_words.size());
    ASSERT_EQ(calibrate_ancillary(out.data(), time_words.data(), out.size(), 105), MV_NOERR);
    for (std::size_t k = 0; k < out.size(); ++k) EXPECT_EQ(bits(out[k]), times[k]) << k;

    // The same through the public read of ancillary datasets.
    ScratchDir dir;
    // Both ends of the angle channels and the scan time channel, to show that the channel number
    // in the header picks the conversion.
    for (int channel : {101, 104, 105}) {
        SCOPED_TRACE(channel);
        const auto& words = channel == 105 ? time_words : angle_words;
        DatasetDescription ds = make_dataset(2, 2, 70);
        set_attribute(ds, "channel_number", static_cast<int16_t>(channel));
        std::copy(words.begin(), words.end(), ds.words.begin() + 70);
        ASSERT_TRUE(write_file(dir.file("ancillary"), encode_plain(ds)));
        OpenDataset open(dir.file("ancillary"));
        const uint32_t start[2] = {1, 0}, count[2] = {1, static_cast<uint32_t>(words.size())};
        std::vector<float> read(words.size());
        ASSERT_EQ(mv_get_vara_float(open.id, 0, start, count, read.data()), MV_NOERR);
        const auto& expected = channel == 105 ? times : angles;
        for (std::size_t k = 0; k < read.size(); ++k) EXPECT_EQ(bits(read[k]), expected[k]) << k;
    }
}

TEST(Calibration, AncillaryOfAnotherChannelFailsAndWritesNothing) {
    ScratchDir dir;
    // 100 and 106 lie just outside the accepted 101 to 105.
    for (int channel : {6, 1, 100, 106, 401, 0, -1}) {
        SCOPED_TRACE(channel);
        // Words that would convert under an accepted channel, so that the channel alone causes the
        // refusal.
        const uint16_t words[3] = {0x2D01, 1230, 7};
        float out[3] = {std::bit_cast<float>(untouched_bits), std::bit_cast<float>(untouched_bits),
                        std::bit_cast<float>(untouched_bits)};
        EXPECT_EQ(calibrate_ancillary(out, words, 3, static_cast<int16_t>(channel)), MV_ECHANNEL);
        for (float f : out) EXPECT_EQ(bits(f), untouched_bits);

        DatasetDescription ds = make_dataset(2, 2, 70);
        set_attribute(ds, "channel_number", static_cast<int16_t>(channel));
        ASSERT_TRUE(write_file(dir.file("ancillary"), encode_plain(ds)));
        OpenDataset open(dir.file("ancillary"));
        const uint32_t start[2] = {0, 0}, count[2] = {1, 3};
        // The buffer still holds the marker bits from the direct call, which the loop above has
        // just confirmed, so it needs no refilling.
        EXPECT_EQ(mv_get_vara_float(open.id, 0, start, count, out), MV_ECHANNEL);
        for (float f : out) EXPECT_EQ(bits(f), untouched_bits);
        // The type code is checked before the channel.
        unsigned char bytes[3] = {0xA5, 0xA5, 0xA5};
        EXPECT_EQ(mv_get_vara_uchar(open.id, 0, start, count, bytes), MV_ERANGE);
        for (unsigned char b : bytes) EXPECT_EQ(b, 0xA5);
    }
}

TEST(Calibration, CloudBytesAsFloatsAndBytes) {
    ScratchDir dir;
    // At one byte a pixel, 256 columns leave room for the 136 header bytes in row 0 and let row 1
    // hold each byte value once.
    DatasetDescription ds = make_dataset(3, 2, 256);
    // Descending values never equal their column number, so a read that returned the index would
    // fail. Bytes above 127 must come back positive, 200 as 200.0 and not -56, and 0 is an
    // ordinary value here rather than a bad one.
    for (int c = 0; c < 256; ++c)
        ds.bytes[256 + static_cast<std::size_t>(c)] = static_cast<uint8_t>(255 - c);
    ASSERT_TRUE(write_file(dir.file("cloud"), encode_plain(ds)));
    OpenDataset open(dir.file("cloud"));
    const uint32_t start[2] = {1, 0}, count[2] = {1, 256};
    float floats[256];
    unsigned char bytes[256];
    ASSERT_EQ(mv_get_vara_float(open.id, 0, start, count, floats), MV_NOERR);
    ASSERT_EQ(mv_get_vara_uchar(open.id, 0, start, count, bytes), MV_NOERR);
    for (int c = 0; c < 256; ++c) {
        EXPECT_EQ(bits(floats[c]), bits(static_cast<float>(255 - c))) << c;
        EXPECT_EQ(bytes[c], 255 - c) << c;
    }
}

}  // namespace

// Rows are calibrated through a table over every pixel word; it must give
// the formulas' bits for each of the 65,536 words, bad values included.
TEST(Calibration, WordTableEqualsTheFormulasForEveryWord) {
    // Each word equals its index, so a failing index names the word itself.
    std::vector<uint16_t> words(65536);
    for (std::size_t w = 0; w < words.size(); ++w) words[w] = static_cast<uint16_t>(w);
    std::vector<int16_t> values(words.size());
    // The formulas take values, not words, so the words are split first; only the values are
    // wanted, hence the null second output.
    split_words(values.data(), nullptr, words.data(), words.size());
    // Type 0 gives raw counts for either data_id. With another type the data_id decides, 0 for
    // albedo and 1 for temperature, and types 1 and 7 must act as 2 does.
    const struct {
        int16_t calibration_type;
        int16_t data_id;
        void (*formula)(float*, const int16_t*, std::size_t);
    } conversions[] = {
        {0, 0, counts_to_raw},    {0, 1, counts_to_raw},         {2, 0, counts_to_albedo},
        {1, 0, counts_to_albedo}, {2, 1, counts_to_temperature}, {7, 1, counts_to_temperature},
    };
    for (const auto& c : conversions) {
        std::vector<float> expected(words.size()), table(words.size());
        c.formula(expected.data(), values.data(), values.size());
        ASSERT_EQ(calibrate_counts(table.data(), words.data(), words.size(), c.calibration_type,
                                   c.data_id),
                  MV_NOERR);
        // ASSERT stops at the first wrong word, where EXPECT could print thousands of failures.
        for (std::size_t w = 0; w < words.size(); ++w)
            ASSERT_EQ(std::bit_cast<uint32_t>(table[w]), std::bit_cast<uint32_t>(expected[w]))
                << "word " << w << " calibration " << c.calibration_type << " data_id "
                << c.data_id;
    }
}

// Compressed data are decoded as values, which are calibrated without
// their words: each of the 65,536 values a chain of differences can reach
// must calibrate as its word does (magnitudes past 11 bits included).
TEST(Calibration, ValuesCalibrateAsTheirWords) {
    std::vector<int16_t> values(65536);
    std::vector<uint16_t> words(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) {
        // The conversion wraps, so indexes from 32768 up give the negative values: 32768 becomes
        // -32768 and 65535 becomes -1.
        values[k] = static_cast<int16_t>(k);
        words[k] = joined_word(values[k], 0);
    }
    // Raw counts for both data ids, then albedo and temperature, so each kind of conversion is
    // compared.
    for (const auto& [calibration_type, data_id] :
         {std::pair<int16_t, int16_t>{0, 0}, {2, 0}, {0, 1}, {2, 1}}) {
        std::vector<float> expected(values.size()), calibrated(values.size());
        // The reference is the word path, which the test above holds to the formulas.
        ASSERT_EQ(calibrate_counts(expected.data(), words.data(), words.size(), calibration_type,
                                   data_id),
                  MV_NOERR);
        // The table comes from the same type and data_id as the reference; a different pair could
        // select another conversion.
        calibrate_values(calibrated.data(), values.data(), values.size(),
                         counts_table(calibration_type, data_id));
        for (std::size_t k = 0; k < values.size(); ++k)
            ASSERT_EQ(bits(calibrated[k]), bits(expected[k]))
                << "value " << values[k] << " calibration " << calibration_type << " data_id "
                << data_id;
    }
}
