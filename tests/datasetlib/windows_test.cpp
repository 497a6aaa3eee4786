// Window reads of the data and graphics variables: bounds, navigational
// shifts, pixel words, type codes and the order of the checks.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "dataset_writer.h"
#include "internal.h"
#include "marivue.h"
#include "test_support.h"

namespace {

// The bit pattern of -999.0f. Expected values are kept as bits, so a pixel that should read as bad
// has to match this pattern exactly.
constexpr uint32_t bad_bits = 0xC479C000u;
// Output buffers are filled with this before a read, so any element the library writes shows up as
// changed. Being a NaN it never compares equal to itself as a float, which is one reason the
// checks go through bits().
constexpr uint32_t untouched_bits = 0x7FC0DEADu;  // a NaN no read produces
constexpr unsigned char untouched_byte = 0xA5;

// Comparing bits rather than floats lets NaN markers match themselves and tells 0.0f from -0.0f,
// so equality here means the very same float.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// Closes the dataset when the test ends, however it ends.
struct OpenDataset {
    // Stays -1 until mv_open stores an id, and the destructor takes a negative id to mean there is
    // nothing to close.
    int id = -1;
    // Uses EXPECT because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor. A failed open is therefore reported but does not stop the test, and the reads
    // that follow run against whatever id holds.
    OpenDataset(const std::string& path, int mode = MV_READ) {
        EXPECT_EQ(mv_open(path.c_str(), mode, &id), MV_NOERR) << path;
    }
    // Tests declare their ScratchDir before any OpenDataset. Locals are destroyed in reverse
    // order, so the file is closed before its directory object goes. Each object owns its id, so
    // build it in place: a copy would close the same id twice.
    ~OpenDataset() {
        if (id >= 0) mv_close(id);
    }
};

// Returns the path even when the write fails, so a failure is recorded here and then usually again
// at the open. Loops reuse one name for many files, which works because the previous OpenDataset
// has gone out of scope before the next write.
std::string write_dataset(const ScratchDir& dir, const std::string& name,
                          const std::vector<uint8_t>& bytes) {
    EXPECT_TRUE(write_file(dir.file(name), bytes));
    return dir.file(name);
}

// A raw-calibrated visible image wide enough that its header row holds
// every header word: pixel (r, c) has value 1 + 100 r + c, so it reads as
// 100 r + c, and graphics byte (r + c) mod 16.
constexpr int grid_rows = 5;
constexpr int grid_columns = 70;

// The added 1 keeps pixel (0, 0) away from value 0, which reads as bad. The largest value is 1 +
// 400 + 69 = 470, well inside the 2047 a pixel word can hold. Pixel (3, 5), for example, stores
// 306, reads as 305 and has graphics 8.
DatasetDescription grid_dataset(int vertical_shift = 0, int horizontal_shift = 0) {
    DatasetDescription ds = make_dataset(0, grid_rows, grid_columns);
    set_attribute_text(ds, "calibration_type", "raw");
    set_attribute(ds, "vertical_shift", static_cast<int16_t>(vertical_shift));
    set_attribute(ds, "horizontal_shift", static_cast<int16_t>(horizontal_shift));
    for (int r = 0; r < grid_rows; ++r)
        for (int c = 0; c < grid_columns; ++c) set_pixel(ds, r, c, 1 + 100 * r + c, (r + c) % 16);
    return ds;
}

// Takes signed positions so that callers can pass a window position minus a shift. With a vertical
// shift of 1, window row 0 asks for row -1 and gets the bad value.
uint32_t grid_value_bits(long r, long c) {
    if (r < 0 || r >= grid_rows || c < 0 || c >= grid_columns) return bad_bits;
    return bits(static_cast<float>(100 * r + c));
}

// One window with the status expected from both variables: the float read of variable 0 and the
// byte read of variable 1 must agree on every case.
struct Bounds {
    uint32_t start[2];
    uint32_t count[2];
    int status;
};

// The huge counts guard the arithmetic of the bounds check. For start 2 and count 0xFFFFFFFF,
// start + count - 1 in 32 bits is 0, a valid row, so a check written that way would accept the
// window. The empty windows fix the other edge: a start equal to the extent is allowed as long as
// its count is 0.
TEST(Windows, BoundsOfTheDataAndGraphicsVariables) {
    // clang-format off
    const Bounds cases[] = {
        {{0, 0}, {grid_rows, grid_columns}, MV_NOERR},
        {{4, 69}, {1, 1}, MV_NOERR},                  // the last pixel
        {{1, 2}, {3, 5}, MV_NOERR},
        {{5, 0}, {1, 1}, MV_EINDEX},                  // one row beyond
        {{0, 70}, {1, 1}, MV_EINDEX},                 // one column beyond
        {{4, 0}, {2, 1}, MV_EINDEX},                  // ends one row beyond
        {{0, 69}, {1, 2}, MV_EINDEX},                 // ends one column beyond
        // Nothing to read, the same at every start from 0 to the extent.
        {{0, 0}, {0, 1}, MV_NOERR},
        {{0, 0}, {1, 0}, MV_NOERR},
        {{2, 3}, {0, 4}, MV_NOERR},
        {{2, 3}, {3, 0}, MV_NOERR},
        {{5, 0}, {0, 70}, MV_NOERR},
        {{0, 70}, {5, 0}, MV_NOERR},
        {{6, 0}, {0, 1}, MV_EINDEX},                  // beyond the extent
        {{0, 71}, {1, 0}, MV_EINDEX},
        {{1, 69}, {0, 2}, MV_EINDEX},                 // the other dimension still checked
        {{0xFFFFFFFFu, 0}, {1, 1}, MV_EINDEX},
        // Counts so large that start + count - 1 wraps back into the image
        // name no window of the image.
        {{2, 0}, {0xFFFFFFFFu, 1}, MV_EINDEX},
        {{0, 3}, {1, 0xFFFFFFFEu}, MV_EINDEX},
        {{2, 2}, {0xFFFFFFFFu, 0xFFFFFFFFu}, MV_EINDEX},
    };
    // clang-format on
    ScratchDir dir;
    OpenDataset ds(write_dataset(dir, "grid", encode_plain(grid_dataset())));
    for (const Bounds& b : cases) {
        SCOPED_TRACE(testing::Message() << "start " << b.start[0] << "," << b.start[1] << " count "
                                        << b.count[0] << "," << b.count[1]);
        // Rejected windows get size 0, since the product of their counts can be far too large to
        // allocate. Widening the first factor to size_t keeps the product from being taken in 32
        // bits.
        const std::size_t n = b.status == MV_NOERR ? std::size_t{b.count[0]} * b.count[1] : 0;
        // Four spare elements follow the window. They catch a write past the end, and for empty or
        // rejected windows they are the whole buffer, so any write at all is seen.
        std::vector<float> values(n + 4, std::bit_cast<float>(untouched_bits));
        std::vector<unsigned char> graphics(n + 4, untouched_byte);
        // Must stop the test on a mismatch, because the buffers were sized from the expected
        // status and the loop below relies on it.
        ASSERT_EQ(mv_get_vara_float(ds.id, 0, b.start, b.count, values.data()), b.status);
        ASSERT_EQ(mv_get_vara_uchar(ds.id, 1, b.start, b.count, graphics.data()), b.status);
        for (std::size_t k = 0; k < values.size(); ++k) {
            if (k < n) {
                // Windows are filled row by row, with the column running fastest. For start (1, 2)
                // and count (3, 5), k = 7 gives row 1 + 1 = 2 and column 2 + 2 = 4, so the value
                // is 204 and the graphics 6. The k < n guard also means a column count of 0 never
                // becomes a divisor.
                const uint32_t r = b.start[0] + static_cast<uint32_t>(k / b.count[1]);
                const uint32_t c = b.start[1] + static_cast<uint32_t>(k % b.count[1]);
                EXPECT_EQ(bits(values[k]), grid_value_bits(r, c)) << k;
                EXPECT_EQ(graphics[k], (r + c) % 16) << k;
            } else {
                EXPECT_EQ(bits(values[k]), untouched_bits) << k;
                EXPECT_EQ(graphics[k], untouched_byte) << k;
            }
        }
    }
}

// A dimension of 0, or one not defined (-1) or negative, has no pixels:
// no window lies inside it, whether the file is plain or compressed.
TEST(Windows, DimensionsWithoutPixelsHaveNoWindows) {
    // Each pair is rows, then columns. Either dimension alone being without pixels is enough to
    // rule out every window, even when the other one is normal.
    const int sizes[][2] = {{0, 70}, {-1, 70}, {-300, 70}, {5, 0}, {5, -1}, {-1, -1}};
    ScratchDir dir;
    for (const auto& size : sizes) {
        for (bool compressed : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << size[0] << " by " << size[1] << (compressed ? " compressed" : ""));
            DatasetDescription ds = grid_dataset();
            std::vector<uint8_t> bytes = compressed ? encode_compressed(ds) : encode_plain(ds);
            // The sizes are patched into the encoded bytes, most significant byte first, so the
            // pixel data of the full grid is still there and only the header denies it. For -300
            // the two bytes are 0xFE and 0xD4. The same offsets serve the plain and the compressed
            // encoding.
            bytes[34] = static_cast<uint8_t>((size[0] >> 8) & 0xFF);
            bytes[35] = static_cast<uint8_t>(size[0] & 0xFF);
            bytes[36] = static_cast<uint8_t>((size[1] >> 8) & 0xFF);
            bytes[37] = static_cast<uint8_t>(size[1] & 0xFF);
            OpenDataset open(write_dataset(dir, "empty", bytes));
            const Window windows[] = {{{0, 0}, {1, 1}}, {{1, 1}, {2, 3}}, {{0, 0}, {1000, 1000}}};
            for (const Window& w : windows) {
                // The buffers are as large as the window asked for, so a read that was wrongly
                // accepted would fail the checks instead of running past the end.
                const std::size_t n = std::size_t{w.count[0]} * w.count[1];
                std::vector<float> values(n, std::bit_cast<float>(untouched_bits));
                std::vector<unsigned char> graphics(n, untouched_byte);
                EXPECT_EQ(mv_get_vara_float(open.id, 0, w.start, w.count, values.data()),
                          MV_EINDEX);
                EXPECT_EQ(mv_get_vara_uchar(open.id, 1, w.start, w.count, graphics.data()),
                          MV_EINDEX);
                EXPECT_EQ(bits(values[0]), untouched_bits);
                EXPECT_EQ(graphics[0], untouched_byte);
            }
        }
    }
}

TEST(Windows, ShiftsMoveTheDataButNeverTheGraphics) {
    // Includes shifts that leave a single image pixel in view, such as {-4, 69}, where only window
    // pixel (0, 69) is inside and shows image pixel (4, 0). Shifts of a full extent or more, up to
    // the 16-bit limits, leave none.
    const int shifts[][2] = {
        {0, 0},     {1, 0},      {0, 1},     {-1, -2},    {3, 2},          {-4, 69},
        {5, 0},     {-5, 0},     {0, 70},    {0, -70},    {4, 69},         {100, -100},
        {32767, 0}, {-32768, 0}, {0, 32767}, {0, -32768}, {-32768, 32767}, {32767, -32768},
    };
    const Window windows[] = {
        {{0, 0}, {grid_rows, grid_columns}}, {{1, 2}, {3, 5}}, {{4, 69}, {1, 1}}};
    ScratchDir dir;
    for (const auto& shift : shifts) {
        SCOPED_TRACE(testing::Message() << "shift v " << shift[0] << " h " << shift[1]);
        OpenDataset ds(
            write_dataset(dir, "shifted", encode_plain(grid_dataset(shift[0], shift[1]))));
        for (const Window& w : windows) {
            const std::size_t n = std::size_t{w.count[0]} * w.count[1];
            std::vector<float> values(n);
            std::vector<unsigned char> graphics(n);
            // A shift never turns a valid window into an index error. Bounds are judged on the
            // window's own position, and pixels moved in from outside are filled with the bad
            // value.
            ASSERT_EQ(mv_get_vara_float(ds.id, 0, w.start, w.count, values.data()), MV_NOERR);
            ASSERT_EQ(mv_get_vara_uchar(ds.id, 1, w.start, w.count, graphics.data()), MV_NOERR);
            for (std::size_t k = 0; k < n; ++k) {
                const long i = static_cast<long>(k / w.count[1]),
                           j = static_cast<long>(k % w.count[1]);
                const long r = w.start[0] + i, c = w.start[1] + j;
                // A window position shows the image pixel at position minus shift. With shift {-1,
                // -2}, window pixel (0, 0) shows image pixel (1, 2), which is 102.
                EXPECT_EQ(bits(values[k]), grid_value_bits(r - shift[0], c - shift[1]))
                    << i << "," << j;
                // Uses the unshifted position: the graphics stay where they are stored, even when
                // the data value beside them has moved or reads as bad.
                EXPECT_EQ(graphics[k], (r + c) % 16) << i << "," << j;
            }
        }
        // Row by row, as the programs read, gives the same.
        for (uint32_t r = 0; r < grid_rows; ++r) {
            // The start row moves and the count stays one full row, so a shifted row is fetched
            // without its neighbours and must still match the whole-window read.
            const uint32_t start[2] = {r, 0}, count[2] = {1, grid_columns};
            float row[grid_columns];
            ASSERT_EQ(mv_get_vara_float(ds.id, 0, start, count, row), MV_NOERR);
            for (long c = 0; c < grid_columns; ++c)
                EXPECT_EQ(bits(row[c]), grid_value_bits(long{r} - shift[0], c - shift[1]));
        }
    }
}

// Shifts and windows near the 16-bit limits, along a dimension of 32767:
// element i of the window shows pixel start + i - shift.
struct FarShift {
    // The sums and differences of these fields leave the 16-bit range. Start 32766 with shift
    // -32768 names pixel 65534, which in 16 bits would wrap to -2, and start 32766 with shift
    // 32767 names pixel -1.
    int shift;
    uint32_t start;
    uint32_t count;
};

// Runs the same cases down a tall image or across a wide one, so both shift attributes are
// covered. An ASSERT in here returns only from this helper, which is enough because each test does
// nothing but call it.
void check_far_shifts(bool along_rows) {
    // clang-format off
    const FarShift cases[] = {
        {32766, 32766, 1},  {-32766, 0, 1},     {-32767, 0, 1},    {-32768, 0, 1},
        {-32768, 32766, 1}, {32767, 32766, 1},  {-100, 32000, 767}, {100, 0, 32767},
        {32767, 0, 32767},  {32766, 0, 32767},  {-32766, 0, 32767}, {-32768, 1, 32766},
        {-1, 32766, 1},     {20000, 20000, 12767},
    };
    // clang-format on
    constexpr int length = 32767;
    // 68 columns keep the header words clear of row 0 in the tall image.
    const int rows = along_rows ? length : 1, columns = along_rows ? 68 : length;
    // Gives values 1 to 1000, so no pixel inside the image reads as bad and all of them fit in a
    // pixel word. Neighbouring pixels differ, which makes a position that is off by one visible.
    auto value_at = [](long p) { return 1 + static_cast<int>(p % 1000); };
    DatasetDescription ds = make_dataset(0, rows, columns);
    set_attribute_text(ds, "calibration_type", "raw");
    for (long p = 0; p < length; ++p)
        set_pixel(ds, along_rows ? static_cast<int>(p) : 0, along_rows ? 0 : static_cast<int>(p),
                  value_at(p), 0);
    // The image is encoded once with no shift set by this function. The loop then rewrites just
    // the two shift bytes, which saves building the 32767-pixel line again for each case.
    std::vector<uint8_t> bytes = encode_plain(ds);
    // Byte offset of the shift in the encoded header: 86 for the vertical shift, which moves rows,
    // and 84 for the horizontal one, which moves columns.
    const std::size_t shift_offset = along_rows ? 86 : 84;
    ScratchDir dir;
    for (const FarShift& f : cases) {
        SCOPED_TRACE(testing::Message()
                     << "shift " << f.shift << " start " << f.start << " count " << f.count);
        bytes[shift_offset] = static_cast<uint8_t>((f.shift >> 8) & 0xFF);
        bytes[shift_offset + 1] = static_cast<uint8_t>(f.shift & 0xFF);
        OpenDataset open(write_dataset(dir, "far", bytes));
        const uint32_t start[2] = {along_rows ? f.start : 0, along_rows ? 0 : f.start};
        const uint32_t count[2] = {along_rows ? f.count : 1, along_rows ? 1 : f.count};
        std::vector<float> values(f.count);
        ASSERT_EQ(mv_get_vara_float(open.id, 0, start, count, values.data()), MV_NOERR);
        int wrong = 0;
        for (uint32_t i = 0; i < f.count; ++i) {
            // Widening start to long before the sum keeps the position signed, so pixels before
            // the image come out negative instead of wrapping. For shift -100, start 32000 and
            // count 767 the positions run from 32100 to 32866: the first 667 elements lie in the
            // image and the last 100 are bad.
            const long p = long{f.start} + i - f.shift;
            const uint32_t expected =
                p >= 0 && p < length ? bits(static_cast<float>(value_at(p) - 1)) : bad_bits;
            // Wrong elements are all counted, but only the first three are described, so one
            // broken case does not print thousands of failures. The && matters: the counter moves
            // only on a mismatch.
            if (bits(values[i]) != expected && ++wrong <= 3)
                ADD_FAILURE() << "element " << i << " shows " << values[i] << ", expected pixel "
                              << p;
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(Windows, ShiftsNearTheSixteenBitLimitsAlongRows) { check_far_shifts(true); }
TEST(Windows, ShiftsNearTheSixteenBitLimitsAlongColumns) { check_far_shifts(false); }

// A pixel word holds a sign in the top bit, eleven bits of magnitude and four bits of graphics. It
// is sign and magnitude, not two's complement: 0x8010 is -1 and 0x8000 is a plain 0. In 0x3D8C the
// upper part 0x3D8 is 984 and the low digit 0xC is graphics 12.
TEST(Windows, PixelWordsSplitIntoValueAndGraphics) {
    struct Word {
        uint16_t word;
        int16_t value;
        uint8_t graphics;
        // The calibrated result for the value. Values of 0 and below have no calibration and read
        // as bad, 1 reads as 0.0, and above that the result grows in proportion to value - 1.
        uint32_t albedo_bits;
    };
    const Word cases[] = {
        {0x8000, 0, 0, bad_bits},
        {0x8010, -1, 0, bad_bits},
        {0x7FFF, 2047, 15, bits(99.95115661621094f)},
        {0xFFFF, -2047, 15, bad_bits},
        {0x0001, 0, 1, bad_bits},
        {0x0010, 1, 0, bits(0.0f)},
        {0x000A, 0, 10, bad_bits},
        {0x3D8C, 984, 12, bits(48.02149963378906f)},
    };
    constexpr std::size_t n = std::size(cases);
    uint16_t words[n];
    for (std::size_t k = 0; k < n; ++k) words[k] = cases[k].word;

    int16_t values[n];
    uint8_t graphics[n], only_graphics[n];
    int16_t only_values[n];
    split_words(values, graphics, words, n);
    // Either output may be null when only the other half is wanted. The remaining half must come
    // out just as it does when both are asked for.
    split_words(only_values, nullptr, words, n);
    split_words(nullptr, only_graphics, words, n);
    for (std::size_t k = 0; k < n; ++k) {
        SCOPED_TRACE(testing::Message() << std::hex << cases[k].word);
        EXPECT_EQ(values[k], cases[k].value);
        EXPECT_EQ(graphics[k], cases[k].graphics);
        EXPECT_EQ(only_values[k], cases[k].value);
        EXPECT_EQ(only_graphics[k], cases[k].graphics);
    }

    // The same words through the public reads of a plain dataset.
    ScratchDir dir;
    DatasetDescription ds = make_dataset(0, 2, 70);
    // Index 70 is the start of row 1 in an image 70 columns wide. The test words go there because
    // row 0 is the row that carries the header words.
    for (std::size_t k = 0; k < n; ++k) ds.words[70 + k] = cases[k].word;
    OpenDataset open(write_dataset(dir, "words", encode_plain(ds)));
    const uint32_t start[2] = {1, 0}, count[2] = {1, n};
    float albedo[n], graphics_as_float[n];
    unsigned char graphics_bytes[n];
    ASSERT_EQ(mv_get_vara_float(open.id, 0, start, count, albedo), MV_NOERR);
    // Graphics read as floats are plain conversions of the 0 to 15 code. No calibration applies,
    // so code 0 gives 0.0 and not the bad value.
    ASSERT_EQ(mv_get_vara_float(open.id, 1, start, count, graphics_as_float), MV_NOERR);
    ASSERT_EQ(mv_get_vara_uchar(open.id, 1, start, count, graphics_bytes), MV_NOERR);
    for (std::size_t k = 0; k < n; ++k) {
        SCOPED_TRACE(testing::Message() << std::hex << cases[k].word);
        EXPECT_EQ(bits(albedo[k]), cases[k].albedo_bits);
        EXPECT_EQ(graphics_bytes[k], cases[k].graphics);
        EXPECT_EQ(bits(graphics_as_float[k]), bits(static_cast<float>(cases[k].graphics)));
    }
}

// Joining masks its inputs instead of clamping them. Graphics 0x1F keeps only 0xF and 0xF0 becomes
// 0. Value 4095 has a twelfth bit that lands in the sign position, giving 0xFFF0, the same word as
// -2047, so values beyond 2047 do not survive a join followed by a split. A null input leaves its
// part of the word at zero.
TEST(Windows, JoinWordsBuildsPixelWords) {
    const int16_t values[] = {0, -1, 2047, -2047, 5, 4095};
    const uint8_t graphics[] = {0, 0x1F, 15, 3, 0xF0, 1};
    uint16_t both[6], only_values[6], only_graphics[6];
    join_words(values, graphics, both, 6);
    join_words(values, nullptr, only_values, 6);
    join_words(nullptr, graphics, only_graphics, 6);
    const uint16_t expected_both[] = {0x0000, 0x801F, 0x7FFF, 0xFFF3, 0x0050, 0xFFF1};
    const uint16_t expected_values[] = {0x0000, 0x8010, 0x7FF0, 0xFFF0, 0x0050, 0xFFF0};
    const uint16_t expected_graphics[] = {0x0000, 0x000F, 0x000F, 0x0003, 0x0000, 0x0001};
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(both[k], expected_both[k]) << k;
        EXPECT_EQ(only_values[k], expected_values[k]) << k;
        EXPECT_EQ(only_graphics[k], expected_graphics[k]) << k;
    }
}

// Which check answers when several would fail: id, define mode, bounds,
// compression type, variable id, then the type code.
TEST(Windows, ChecksAnswerInTheirOrder) {
    // The first rows each fail several checks at once and drop the earliest of them in turn, so
    // every status shows that its check runs before those still failing. Compression type 5 does
    // not stop the file from being opened, only from being read.
    struct Case {
        const char* what;
        int compression_type;
        bool define_mode;
        bool bad_id;
        bool bad_window;
        int varid;
        int16_t type;
        int status;
    };
    const Case cases[] = {
        {"closed id", 5, true, true, true, 2, MV_SHORT, MV_EBADID},
        {"define mode", 5, true, false, true, 2, MV_SHORT, MV_EINDEFINE},
        {"window", 5, false, false, true, 2, MV_SHORT, MV_EINDEX},
        {"compression type", 5, false, false, false, 2, MV_SHORT, MV_ECOMPRESSION},
        {"compression type, graphics", 5, false, false, false, 1, MV_BYTE, MV_ECOMPRESSION},
        {"compression type, data", 5, false, false, false, 0, MV_FLOAT, MV_ECOMPRESSION},
        {"compression type 1", 1, false, false, false, 0, MV_FLOAT, MV_ECOMPRESSION},
        {"compression type -1", -1, false, false, false, 0, MV_FLOAT, MV_ECOMPRESSION},
        {"variable 2", 0, false, false, false, 2, MV_SHORT, MV_EBADVARID},
        {"variable -1", 0, false, false, false, -1, MV_FLOAT, MV_EBADVARID},
        {"bytes of data", 0, false, false, false, 0, MV_BYTE, MV_ERANGE},
        {"shorts of data", 0, false, false, false, 0, MV_SHORT, MV_ERANGE},
        {"text of data", 0, false, false, false, 0, MV_TEXT, MV_ERANGE},
        {"shorts of graphics", 0, false, false, false, 1, MV_SHORT, MV_ERANGE},
        {"text of graphics", 0, false, false, false, 1, MV_TEXT, MV_ERANGE},
        {"type -1 of graphics", 0, false, false, false, 1, -1, MV_ERANGE},
        {"floats of data", 0, false, false, false, 0, MV_FLOAT, MV_NOERR},
        {"floats of graphics", 0, false, false, false, 1, MV_FLOAT, MV_NOERR},
        {"bytes of graphics", 0, false, false, false, 1, MV_BYTE, MV_NOERR},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DatasetDescription ds = grid_dataset();
        set_attribute(ds, "compression_type", static_cast<int16_t>(c.compression_type));
        OpenDataset open(write_dataset(dir, "order", encode_plain(ds)));
        // The file is opened for reading, so define mode is switched on directly in the library's
        // own record to reach that check.
        find_dataset(open.id)->define_mode = c.define_mode ? 1 : 0;
        // Row 5 is one past the last row of the grid, so the bad window fails on bounds alone.
        const uint32_t start[2] = {c.bad_window ? 5u : 0u, 0}, count[2] = {1, 4};
        // Sized for four floats, the widest type requested here, so the byte reads fit as well.
        unsigned char out[4 * sizeof(float)];
        std::fill(std::begin(out), std::end(out), untouched_byte);
        // Only one dataset is open at this point, so the next number is not the id of an open one.
        const int id = c.bad_id ? open.id + 1 : open.id;
        EXPECT_EQ(get_vara(id, c.varid, start, count, out, c.type), c.status);
        if (c.status != MV_NOERR) {
            for (unsigned char byte : out) EXPECT_EQ(byte, untouched_byte);
        }
        // Reset before the destructor runs, so that the dataset is not closed while still marked
        // as being in define mode.
        find_dataset(open.id)->define_mode = 0;
    }
}

// What may be read depends on the kind of dataset. Kinds 2 and 3 have variable 0 only, so asking
// for variable 1 fails on the id before the type is looked at. Kind 3 yields bytes or floats from
// variable 0, while kind 2 yields floats alone.
TEST(Windows, TypeCodesOfEveryKind) {
    struct Case {
        int data_id;
        int varid;
        int16_t type;
        int status;
    };
    // clang-format off
    const Case cases[] = {
        {2, 0, MV_FLOAT, MV_NOERR}, {2, 0, MV_BYTE, MV_ERANGE}, {2, 0, MV_SHORT, MV_ERANGE},
        {2, 1, MV_FLOAT, MV_EBADVARID}, {2, 1, MV_BYTE, MV_EBADVARID},
        {3, 0, MV_FLOAT, MV_NOERR}, {3, 0, MV_BYTE, MV_NOERR}, {3, 0, MV_SHORT, MV_ERANGE},
        {3, 0, MV_TEXT, MV_ERANGE}, {3, 1, MV_BYTE, MV_EBADVARID}, {3, 2, MV_BYTE, MV_EBADVARID},
        {1, 0, MV_BYTE, MV_ERANGE}, {1, 1, MV_BYTE, MV_NOERR},
    };
    // clang-format on
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "data_id " << c.data_id << " var " << c.varid << " type " << c.type);
        DatasetDescription ds = make_dataset(c.data_id, 2, 140);
        // An unknown compression type is no concern of ancillary or cloud data.
        set_attribute(ds, "compression_type", c.data_id >= 2 ? 7 : 0);
        for (auto& w : ds.words) w = 0x0101;
        for (auto& b : ds.bytes) b = 0x42;
        OpenDataset open(write_dataset(dir, "kind", encode_plain(ds)));
        const uint32_t start[2] = {1, 0}, count[2] = {1, 3};
        unsigned char out[3 * sizeof(float)];
        std::fill(std::begin(out), std::end(out), untouched_byte);
        EXPECT_EQ(get_vara(open.id, c.varid, start, count, out, c.type), c.status);
        if (c.status != MV_NOERR) {
            for (unsigned char byte : out) EXPECT_EQ(byte, untouched_byte);
        }
    }
}

// A row is 140 bytes, so cutting 3 leaves 68 whole pixels and half of another in the last row. The
// read must fail as a whole: even the pixels that are present may not reach the caller's buffer.
TEST(Windows, ShortDataAreaGivesReadErrorAndLeavesTheOutput) {
    ScratchDir dir;
    std::vector<uint8_t> bytes = encode_plain(grid_dataset());
    bytes.resize(bytes.size() - 3);  // the last row is short
    OpenDataset open(write_dataset(dir, "short", bytes));
    // Row 3 lies wholly before the cut and is read after the failures, which shows that a read
    // error does not spoil later reads from the same id.
    const uint32_t good[2] = {3, 0}, last[2] = {4, 0}, count[2] = {1, grid_columns};
    std::vector<float> row(grid_columns, std::bit_cast<float>(untouched_bits));
    std::vector<unsigned char> graphics(grid_columns, untouched_byte);
    EXPECT_EQ(mv_get_vara_float(open.id, 0, last, count, row.data()), MV_EREADDATA);
    EXPECT_EQ(mv_get_vara_uchar(open.id, 1, last, count, graphics.data()), MV_EREADDATA);
    for (float v : row) EXPECT_EQ(bits(v), untouched_bits);
    for (unsigned char g : graphics) EXPECT_EQ(g, untouched_byte);
    // The dataset stays usable.
    ASSERT_EQ(mv_get_vara_float(open.id, 0, good, count, row.data()), MV_NOERR);
    EXPECT_EQ(bits(row[5]), grid_value_bits(3, 5));
}

// Pixels shifted in from outside the image read as bad data only when the
// file holds the whole image: a short file fails every window that reaches
// outside, while windows wholly inside still read what is there.
TEST(Windows, ShiftedInPixelsNeedTheWholeImageInTheFile) {
    ScratchDir dir;
    const std::vector<uint8_t> whole = encode_plain(grid_dataset(2, 0));
    const std::vector<uint8_t> short_file(whole.begin(), whole.end() - 3);
    const uint32_t count[2] = {1, grid_columns};
    // With a vertical shift of 2, window rows 0 and 1 show image rows -2 and -1, which are
    // outside, and row 3 shows image row 1, which both files hold in full.
    const struct {
        uint32_t row;  // shows image row row - 2
        int whole_status;
        int short_status;
    } rows[] = {{0, MV_NOERR, MV_EREADDATA}, {1, MV_NOERR, MV_EREADDATA}, {3, MV_NOERR, MV_NOERR}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.row);
        const uint32_t start[2] = {r.row, 0};
        std::vector<float> values(grid_columns);
        OpenDataset whole_open(write_dataset(dir, "whole", whole));
        EXPECT_EQ(mv_get_vara_float(whole_open.id, 0, start, count, values.data()), r.whole_status);
        // Column 4 stands for the row: the bad value for window rows 0 and 1, and 104 for window
        // row 3.
        EXPECT_EQ(bits(values[4]), grid_value_bits(long{r.row} - 2, 4));
        OpenDataset short_open(write_dataset(dir, "short", short_file));
        EXPECT_EQ(mv_get_vara_float(short_open.id, 0, start, count, values.data()), r.short_status);
    }
}

// Windows larger than the library's read block (64 KiB of pixels) are
// read block by block: the same values as row by row, under shifts too,
// and a file too short for the window fails it before a conversion does.
TEST(Windows, WindowsLargerThanAReadBlock) {
    constexpr uint32_t rows = 700, columns = 100;  // 140000 bytes: three blocks
    // The pattern adds 7 per row and 1 per column, so a block joined at the wrong place shows up
    // as wrong values. A 64 KiB block is 32768 pixels, which is not a whole number of 100-pixel
    // rows, so its size does not line up with the row ends.
    auto value_bits = [](long r, long c) {
        if (r < 0 || r >= long{rows} || c < 0 || c >= long{columns}) return bad_bits;
        return bits(static_cast<float>((7 * r + c) % 1000));
    };
    // Stores value_bits' number plus 1, because raw calibration reads a stored value as value - 1.
    // The result stays between 1 and 1000, so every pixel inside the image is valid.
    auto image = [&](int vertical, int horizontal) {
        DatasetDescription ds = make_dataset(0, rows, columns);
        set_attribute_text(ds, "calibration_type", "raw");
        set_attribute(ds, "vertical_shift", static_cast<int16_t>(vertical));
        set_attribute(ds, "horizontal_shift", static_cast<int16_t>(horizontal));
        for (uint32_t r = 0; r < rows; ++r)
            for (uint32_t c = 0; c < columns; ++c)
                set_pixel(ds, static_cast<int>(r), static_cast<int>(c),
                          static_cast<int>(1 + (7 * r + c) % 1000), static_cast<int>((r + c) % 16));
        return encode_plain(ds);
    };
    ScratchDir dir;
    const uint32_t start[2] = {0, 0}, count[2] = {rows, columns};
    // The last shift leaves image data only in window rows 0 to 49, which show image rows 650 to
    // 699. The other rows are bad throughout, so whole blocks have to be filled without any image
    // pixel behind them.
    for (const auto& shift : {std::array{0, 0}, std::array{3, -7}, std::array{-650, 20}}) {
        SCOPED_TRACE(testing::Message() << "shift v " << shift[0] << " h " << shift[1]);
        OpenDataset open(write_dataset(dir, "big", image(shift[0], shift[1])));
        std::vector<float> values(rows * columns);
        std::vector<unsigned char> graphics(rows * columns);
        ASSERT_EQ(mv_get_vara_float(open.id, 0, start, count, values.data()), MV_NOERR);
        ASSERT_EQ(mv_get_vara_uchar(open.id, 1, start, count, graphics.data()), MV_NOERR);
        for (uint32_t r = 0; r < rows; ++r)
            for (uint32_t c = 0; c < columns; ++c) {
                const std::size_t k = std::size_t{r} * columns + c;
                ASSERT_EQ(bits(values[k]), value_bits(long{r} - shift[0], long{c} - shift[1]))
                    << r << "," << c;
                ASSERT_EQ(graphics[k], (r + c) % 16) << r << "," << c;
            }
    }
    std::vector<uint8_t> bytes = image(0, 0);
    bytes.resize(bytes.size() - 3);
    OpenDataset open(write_dataset(dir, "short", bytes));
    std::vector<unsigned char> out(rows * columns);
    // Leaves out the last row, the only one cut short. All of its data can be read, so the refusal
    // to give data values as bytes is what comes back.
    const uint32_t first_rows[2] = {rows - 1, columns};
    EXPECT_EQ(mv_get_vara_uchar(open.id, 0, start, first_rows, out.data()), MV_ERANGE);
    // The same request with the short row included. The missing bytes decide the status even
    // though the first block, read on its own, would already have failed to convert.
    EXPECT_EQ(mv_get_vara_uchar(open.id, 0, start, count, out.data()), MV_EREADDATA);
}

// mv_get_vara_float_bad gives what mv_get_vara_float gives, with the
// caller's value for every pixel that cannot be calibrated: pixels of no
// calibration and pixels shifted in from outside, of a plain file and of a
// compressed one (whose large windows are read by two threads).
TEST(Windows, BadPixelsReadAsTheCallersValue) {
    constexpr int rows = 1100, columns = 1000;  // past the size read by two threads
    DatasetDescription ds = make_dataset(0, rows, columns);
    set_attribute_text(ds, "calibration_type", "raw");
    set_attribute(ds, "vertical_shift", int16_t{2});
    // Every seventh pixel is stored as 0 and so has no calibration. Together with the vertical
    // shift of 2 this gives both sources of bad pixels.
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
            set_pixel(ds, r, c, (r * columns + c) % 7 == 0 ? 0 : 1 + (r + c) % 1000, 0);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The small window has both kinds too: its rows 0 and 1 come from outside the image, and in
    // rows 2 to 4 any ten consecutive pixels include at least one multiple of 7.
    const Window windows[] = {{{0, 0}, {rows, columns}}, {{0, 990}, {5, 10}}};
    ScratchDir dir;
    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed" : "plain");
        OpenDataset open(write_dataset(dir, compressed ? "compressed" : "plain",
                                       compressed ? encode_compressed(ds) : encode_plain(ds)));
        for (const Window& w : windows) {
            const std::size_t n = std::size_t{w.count[0]} * w.count[1];
            std::vector<float> plain(n), given(n);
            ASSERT_EQ(mv_get_vara_float(open.id, 0, w.start, w.count, plain.data()), MV_NOERR);
            for (const float bad : {nan, 1e30f, MV_BAD_VALUE}) {
                ASSERT_EQ(mv_get_vara_float_bad(open.id, 0, w.start, w.count, bad, given.data()),
                          MV_NOERR);
                std::size_t bad_pixels = 0;
                for (std::size_t k = 0; k < n; ++k) {
                    // The plain read tells which pixels are bad. This cannot mistake a good pixel,
                    // since calibrated values here run from 0 to 999 and the bad value is
                    // negative.
                    const bool is_bad = bits(plain[k]) == bad_bits;
                    bad_pixels += is_bad;
                    // Compared as bits so that a NaN passed by the caller can be checked, and so
                    // that good pixels are shown to be unaffected by the replacement value.
                    ASSERT_EQ(bits(given[k]), is_bad ? bits(bad) : bits(plain[k])) << k;
                }
                // Guards against an empty check: without a single bad pixel, the comparison above
                // would prove nothing about the replacement.
                EXPECT_GT(bad_pixels, 0u);
            }
        }
    }
}

// A file written least significant byte first reads as the big-endian one
// when the flag says the host already has the file's order.
TEST(Windows, NoSwapPathReadsTheSameAsTheSwappedPath) {
    ScratchDir dir;
    DatasetDescription ds = grid_dataset(1, -2);
    // Both this word and the 0xFFFF below consist of two equal bytes, so they look the same in
    // either byte order.
    set_word(ds, 0, 0xD5D5);
    set_word(ds, 100, 0xFFFF);  // orbit_type ascending
    const std::string normal = write_dataset(dir, "big", encode_plain(ds));
    const std::string swapped = write_dataset(dir, "little", encode_plain(ds, true));

    // Collects everything a caller can see as comparable values. An ASSERT returns only from this
    // lambda, so after a failure the lists stay partly filled and the comparisons at the end still
    // run.
    auto read_all = [](const std::string& path, std::vector<std::string>& attributes,
                       std::vector<uint32_t>& values, std::vector<unsigned char>& graphics) {
        OpenDataset open(path);
        for (int a = 0; a < MV_NUM_ATTS; ++a) {
            char name[32], text[32] = "";
            int16_t kind = 0, word = 0;
            float scaled = 0;
            ASSERT_EQ(mv_inq_attname(open.id, 0, a, name), MV_NOERR);
            ASSERT_EQ(mv_inq_att(open.id, 0, name, &kind, nullptr), MV_NOERR);
            int status;
            if (kind == MV_TEXT)
                status = mv_get_att_text(open.id, 0, name, text);
            else if (kind == MV_SHORT)
                status = mv_get_att_short(open.id, 0, name, &word);
            else
                status = mv_get_att_float(open.id, 0, name, &scaled);
            // The status is part of the entry, so an attribute that cannot be read must fail in
            // the same way for both files. The slots of the other kinds keep their empty or zero
            // defaults, and floats are recorded as bits.
            attributes.push_back(std::string(name) + "=" + std::to_string(status) + ":" + text +
                                 ":" + std::to_string(word) + ":" + std::to_string(bits(scaled)));
        }
        int rows = 0, columns = 0;
        ASSERT_EQ(mv_inq_dim(open.id, 0, nullptr, &rows), MV_NOERR);
        ASSERT_EQ(mv_inq_dim(open.id, 1, nullptr, &columns), MV_NOERR);
        attributes.push_back(std::to_string(rows) + "x" + std::to_string(columns));
        const uint32_t start[2] = {0, 0}, count[2] = {grid_rows, grid_columns};
        std::vector<float> floats(grid_rows * grid_columns);
        graphics.resize(floats.size());
        ASSERT_EQ(mv_get_vara_float(open.id, 0, start, count, floats.data()), MV_NOERR);
        ASSERT_EQ(mv_get_vara_uchar(open.id, 1, start, count, graphics.data()), MV_NOERR);
        for (float f : floats) values.push_back(bits(f));
    };

    std::vector<std::string> attributes_big, attributes_little;
    std::vector<uint32_t> values_big, values_little;
    std::vector<unsigned char> graphics_big, graphics_little;
    read_all(normal, attributes_big, values_big, graphics_big);
    // The first file is read with normal detection, and by now that must have settled the byte
    // order.
    ASSERT_NE(byte_order_flag(), ByteOrder::undetermined);
    {
        // The second file has its least significant byte first, so a little-endian host must leave
        // the words alone and a big-endian host must swap them. The setting has to be in place
        // before read_all opens the file, since the header is read in that order too.
        const ValueSetting other_host(byte_order_flag(),
                                      host_is_big_endian() ? ByteOrder::swap : ByteOrder::no_swap);
        read_all(swapped, attributes_little, values_little, graphics_little);
    }

    EXPECT_EQ(attributes_little, attributes_big);
    EXPECT_EQ(values_little, values_big);
    EXPECT_EQ(graphics_little, graphics_big);
    // Both reads could agree and still be wrong, so one value is checked on its own. Window pixel
    // (1, 3) with shifts 1 and -2 shows image pixel (0, 5), which is 5.
    EXPECT_EQ(values_big[grid_columns + 3], grid_value_bits(0, 5));  // shifts applied
}

}  // namespace
