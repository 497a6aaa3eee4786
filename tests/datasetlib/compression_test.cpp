// Compressed datasets: decoding of the value and graphics records, reads
// in place through the row index, the temporary expanded copy of datasets
// opened for writing, and their rewrite.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dataset_writer.h"
#include "internal.h"
#include "marivue.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// A quiet NaN with a recognisable payload. Tests fill output buffers with it before a read that
// must fail, then check that the same bits are still there; no pixel value would look like it.
constexpr uint32_t untouched_bits = 0x7FC0DEADu;

// Floats are compared through their bits. With == a NaN would differ from itself, and 0.0 would
// equal -0.0, so neither untouched buffers nor bit-for-bit equality could be checked.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

using Bytes = std::vector<uint8_t>;

// Owns one open dataset for the length of a scope. A failed open is reported with EXPECT, so the
// test runs on; tests that need the dataset assert on their first call with the id.
struct OpenDataset {
    int id = -1;
    explicit OpenDataset(const std::string& path, int mode = MV_READ) {
        EXPECT_EQ(mv_open(path.c_str(), mode, &id), MV_NOERR) << path;
    }
    // Closes before the scope ends and hands back the status, which the destructor cannot do.
    // Tests use it where closing itself is examined, above all the rewrite of a compressed
    // dataset.
    int close() {
        const int status = mv_close(id);
        // The id is given up only when mv_close succeeds. After a failed close the test can go on
        // using the dataset, and the destructor still has an id to close.
        if (status == MV_NOERR) id = -1;
        return status;
    }
    ~OpenDataset() {
        // The status is dropped here. A dataset opened for writing and already read may be
        // rewritten at this point, so the order in which these objects leave their scope can
        // matter to the files on disk.
        if (id >= 0) mv_close(id);
    }
};

// Descriptors of this process open on files inside dir (deleted or not).
int descriptors_into(const std::string& dir) {
    // The links in /proc/self/fd hold resolved paths, so dir must be resolved as well or a
    // symbolic link in it would hide every match. The closing slash keeps a neighbour out: for
    // /tmp/a, a file in /tmp/ab does not count.
    const std::string prefix = fs::canonical(dir).string() + "/";
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // A descriptor may vanish between listing and reading, which gives an error code here and
        // is skipped. For a file without a name the link still starts with its folder and ends in
        // "(deleted)", so the prefix test finds it.
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        if (!ec && target.rfind(prefix, 0) == 0) ++n;
    }
    return n;
}

std::vector<std::string> entries_of(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting lets callers compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// The first argument is taken by value, so the caller's header bytes stay as they are and can be
// joined to other sections.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The image as pixel words, read past the public interface: from the
// expanded copy of a dataset opened for writing, or decoded through the
// row index of one opened read-only.
std::vector<uint16_t> dataset_words(int id) {
    // The dataset must have been read once before this is called, as touch does: without that
    // there is neither an expanded copy nor an index, and the checks below fail.
    const Dataset* ds = find_dataset(id);
    EXPECT_NE(ds, nullptr);
    std::vector<uint16_t> words(static_cast<std::size_t>(ds->rows) * ds->columns);
    if (ds->access_mode == MV_WRITE) {
        EXPECT_TRUE(ds->expanded);
        // The window covers the image as stored, from row 0 and column 0. The shift attributes
        // play no part, so the result can be compared directly with the words of a
        // DatasetDescription.
        const Window all{{0, 0},
                         {static_cast<uint32_t>(ds->rows), static_cast<uint32_t>(ds->columns)}};
        EXPECT_EQ(read_window(ds->current, words.data(), layout_of(*ds), all, nullptr), MV_NOERR);
        return words;
    }
    EXPECT_FALSE(ds->expanded);
    EXPECT_NE(ds->index, nullptr);
    if (ds->index == nullptr) return {};
    // The decoder works row by row, so its buffers are sized by the number of columns and serve
    // both calls below.
    DecodeBuffers buffers;
    EXPECT_TRUE(allocate_decode_buffers(ds->columns, &buffers));
    std::vector<uint8_t> graphics(words.size());
    EXPECT_EQ(decode_value_rows(ds->current, *ds->index, buffers, 0, ds->rows, 0, ds->columns,
                                {words.data(), static_cast<std::size_t>(ds->columns)}),
              MV_NOERR);
    EXPECT_EQ(decode_graphics_rows(ds->current, *ds->index, buffers, 0, ds->rows, 0, ds->columns,
                                   graphics.data(), static_cast<std::size_t>(ds->columns)),
              MV_NOERR);
    // Value and graphics records are decoded apart and joined by OR, which relies on the value
    // words having their low four bits clear. For value 300 with graphics 2, 0x12C0 | 0x02 gives
    // 0x12C2.
    for (std::size_t k = 0; k < words.size(); ++k)
        words[k] = static_cast<uint16_t>(words[k] | graphics[k]);
    return words;
}

// Triggers the expansion with a one-pixel read of the graphics.
int touch(int id) {
    // Variable 1 holds the graphics and is read this way for data_id 0 and 1. On a dataset opened
    // read-only the same call builds the row index instead of a copy. The pixel is thrown away and
    // only the status matters.
    const uint32_t start[2] = {0, 0}, count[2] = {1, 1};
    unsigned char g;
    return mv_get_vara_uchar(id, 1, start, count, &g);
}

// Every attribute as status and value, in catalogue order.
std::vector<std::string> attributes(int id) {
    // Gives a list that can be compared as a whole, usually taken before and after the first read,
    // to show that moving to the expanded copy changes no attribute.
    std::vector<std::string> all;
    for (int a = 0; a < MV_NUM_ATTS; ++a) {
        char name[32], text[32] = "";
        // Reset for each attribute, because only one of the three is filled, according to the
        // kind. The other two keep their empty or zero value and add the same text to every entry.
        int16_t kind = 0, word = 0;
        float scaled = 0;
        EXPECT_EQ(mv_inq_attname(id, 0, a, name), MV_NOERR);
        EXPECT_EQ(mv_inq_att(id, 0, name, &kind, nullptr), MV_NOERR);
        // The status becomes part of the entry and is not asserted. An attribute that cannot be
        // read is accepted, provided that it fails with the same status in both lists.
        int status;
        if (kind == MV_TEXT)
            status = mv_get_att_text(id, 0, name, text);
        else if (kind == MV_SHORT)
            status = mv_get_att_short(id, 0, name, &word);
        else
            status = mv_get_att_float(id, 0, name, &scaled);
        // The float goes in as its bit pattern, since to_string on the float would round to six
        // decimals and could hide a difference.
        all.push_back(std::string(name) + "=" + std::to_string(status) + ":" + text + ":" +
                      std::to_string(word) + ":" + std::to_string(bits(scaled)));
    }
    int rows = 0, columns = 0;
    EXPECT_EQ(mv_inq_dim(id, 0, nullptr, &rows), MV_NOERR);
    EXPECT_EQ(mv_inq_dim(id, 1, nullptr, &columns), MV_NOERR);
    all.push_back("dimensions " + std::to_string(rows) + "x" + std::to_string(columns));
    return all;
}

// What the public reads give for the whole image: data as float bits
// (whole window and row by row), graphics as bytes and as floats.
struct ImageRead {
    // Vectors that do not apply to the kind of data stay empty, and the defaulted comparison
    // covers all five. Two reads with different data_id arguments therefore differ even where
    // their values agree.
    std::vector<uint32_t> values, values_by_row, graphics_floats;
    std::vector<unsigned char> graphics, cloud_bytes;
    bool operator==(const ImageRead&) const = default;
};

// Every read is checked with EXPECT, so a failing one is reported and the remaining reads still
// run. The data_id argument decides which reads are made and must match the dataset.
ImageRead read_image(int id, int rows, int columns, int data_id) {
    ImageRead image;
    const std::size_t n = static_cast<std::size_t>(rows) * columns;
    const uint32_t start[2] = {0, 0},
                   count[2] = {static_cast<uint32_t>(rows), static_cast<uint32_t>(columns)};
    std::vector<float> floats(n);
    EXPECT_EQ(mv_get_vara_float(id, 0, start, count, floats.data()), MV_NOERR);
    for (float f : floats) image.values.push_back(bits(f));
    for (int r = 0; r < rows; ++r) {
        // Reading one row at a time starts windows inside the image, which the single whole read
        // above does not do. The two results are kept apart so that a mistake in either one shows.
        const uint32_t row_start[2] = {static_cast<uint32_t>(r), 0}, row_count[2] = {1, count[1]};
        // The buffer of the whole read is used again: each call overwrites its first `columns`
        // elements, and just those are collected below.
        EXPECT_EQ(mv_get_vara_float(id, 0, row_start, row_count, floats.data()), MV_NOERR);
        for (int c = 0; c < columns; ++c)
            image.values_by_row.push_back(bits(floats[static_cast<std::size_t>(c)]));
    }
    // Data of kind 0 and 1 have a graphics variable. It is read twice, as bytes and as floats,
    // because both conversions are part of the public interface.
    if (data_id <= 1) {
        image.graphics.resize(n);
        EXPECT_EQ(mv_get_vara_uchar(id, 1, start, count, image.graphics.data()), MV_NOERR);
        EXPECT_EQ(mv_get_vara_float(id, 1, start, count, floats.data()), MV_NOERR);
        for (float f : floats) image.graphics_floats.push_back(bits(f));
    }
    // For kind 3 the data variable itself can be read as bytes, so there is no separate graphics
    // read.
    if (data_id == 3) {
        image.cloud_bytes.resize(n);
        EXPECT_EQ(mv_get_vara_uchar(id, 0, start, count, image.cloud_bytes.data()), MV_NOERR);
    }
    return image;
}

// An image with both kinds of value records and graphics runs of every
// length: a random walk with occasional jumps, graphics in stretches.
DatasetDescription random_dataset(int data_id, int rows, int columns, unsigned seed) {
    // The same seed gives the same image on each run, so a failing case can be repeated. Callers
    // pass different seeds to get different images.
    DatasetDescription ds = make_dataset(data_id, rows, columns);
    std::mt19937 random(seed);
    int value = 500, graphics = 0;
    for (std::size_t k = 0; k < ds.words.size(); ++k) {
        // For this kind any 16-bit word is allowed, so the sign, value and graphics layout used
        // below does not apply.
        if (data_id == 2) {
            ds.words[k] = static_cast<uint16_t>(random());
            continue;
        }
        // One pixel in ten jumps to any value from -2047 to 2047. The others move by -63 to 63,
        // the reach of a one-byte difference record, so both kinds of record appear. At the limits
        // the clamp shortens the step.
        const auto roll = random() % 100;
        if (roll < 10)
            value = static_cast<int>(random() % 4095) - 2047;
        else
            value = std::clamp(value + static_cast<int>(random() % 127) - 63, -2047, 2047);
        // True for rolls of 0, 37 and 74, three pixels in a hundred. The graphics value thus stays
        // the same for about 33 pixels on average, giving runs of very different lengths.
        if (roll % 37 == 0) graphics = static_cast<int>(random() % 16);
        ds.words[k] = pixel_word(value, graphics);
    }
    for (auto& b : ds.bytes) b = static_cast<uint8_t>(random());
    return ds;
}

// Junk in the header block beyond the header words: it is carried along.
void fill_header_block(DatasetDescription& ds, unsigned seed) {
    // Attribute words end with the one at offset 134, so byte 136 is the first that no attribute
    // reads. Starting lower would change attributes and not just the junk.
    std::mt19937 random(seed);
    for (std::size_t at = 136; at < ds.header.size(); ++at)
        ds.header[at] = static_cast<uint8_t>(random());
}

// The inode tells a file that was left alone from one replaced by a new file under the same name;
// equal contents alone could not tell them apart.
struct FileIdentity {
    ino_t inode;
    mode_t mode;
};
FileIdentity identity(const std::string& path) {
    // stat follows symbolic links, so for a link the identity is that of the file it points to.
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // The mask keeps the permission bits with set-id and sticky, and drops the file type, so the
    // result compares directly with a value such as 0604.
    return {st.st_ino, st.st_mode & 07777};
}

// --- Records -------------------------------------------------------------

TEST(Compression, RecordsOfTheWriterAndOfTheLibraryAgree) {
    // Value records: 0x80 marks a two-byte absolute one, with sign in 0x08 and magnitude in the
    // low three bits and next byte; otherwise one byte holds a difference, negative if 0x40 is
    // set. 0x80 0x64 is 100, 0x4A is -10 giving 90, and -5, 95 lower, needs 0x88 0x05. A graphics
    // run is the value and its length minus one: 0x00 0x02 is three zeros.
    struct Case {
        std::vector<int> values;
        std::vector<int> graphics;
        Bytes sections;  // value records, then graphics runs
    };
    // clang-format off
    const Case cases[] = {
        {{100, 90, -5}, {0, 0, 0}, {0x80, 0x64, 0x4A, 0x88, 0x05, 0x00, 0x02}},
        {{0, 300, 303, 300, -2047, -1984},
         {1, 1, 2, 2, 2, 15},
         {0x80, 0x00, 0x81, 0x2C, 0x03, 0x43, 0x8F, 0xFF, 0x3F, 0x01, 0x01, 0x02, 0x02, 0x0F, 0x00}},
        {{-5, 58, -6, -6}, {3, 4, 3, 3}, {0x88, 0x05, 0x3F, 0x88, 0x06, 0x00, 0x03, 0x00, 0x04, 0x00, 0x03, 0x01}},
    };
    // clang-format on
    ScratchDir dir;
    // The last case sits on the limit: -5 to 58 is +63 and fits in 0x3F, while 58 to -6 is -64 and
    // becomes the absolute record 0x88 0x06.
    for (const Case& c : cases) {
        const int columns = static_cast<int>(c.values.size());
        SCOPED_TRACE(columns);
        DatasetDescription ds = make_dataset(1, 1, columns);
        for (int k = 0; k < columns; ++k) set_pixel(ds, 0, k, c.values[k], c.graphics[k]);
        const Bytes header = compressed_header(ds);
        // Checks the test's encoder against bytes written by hand. Most other tests take its
        // output as the truth, so it is settled first, apart from the library's decoder.
        EXPECT_EQ(encode_compressed(ds), concat(header, c.sections));

        ASSERT_TRUE(write_file(dir.file("records"), concat(header, c.sections)));
        // The two modes decode by different routes, the row index and the expanded copy. Read-only
        // comes first because closing the dataset opened for writing may rewrite the file.
        for (int mode : {MV_READ, MV_WRITE}) {
            OpenDataset open(dir.file("records"), mode);
            ASSERT_EQ(touch(open.id), MV_NOERR);
            EXPECT_EQ(dataset_words(open.id), ds.words);
        }
    }
}

// The first value record must be absolute, as a difference has no earlier value to build on. Its
// failure has a status of its own, apart from that of a truncated file.
TEST(Compression, DifferenceRecordFirstGivesByteZeroError) {
    ScratchDir files, temporary;
    const EnvironmentSetting tmpdir("TMPDIR", temporary.path());
    DatasetDescription ds = make_dataset(0, 1, 2);
    // All four have 0x80 clear: a small step up, no change, the lowest byte with the sign bit
    // 0x40, and the largest byte that is still a difference.
    for (uint8_t first : std::initializer_list<uint8_t>{0x05, 0x00, 0x40, 0x7F}) {
        SCOPED_TRACE(int{first});
        // The remaining bytes are complete: a second difference of +1 and one run of two zeros for
        // the two pixels. Only the first byte can therefore cause the error.
        ASSERT_TRUE(write_file(files.file("bad"),
                               concat(compressed_header(ds), {first, 0x01, 0x00, 0x01})));
        const int before = open_descriptor_count();
        OpenDataset open(files.file("bad"));
        float out[2] = {std::bit_cast<float>(untouched_bits), std::bit_cast<float>(untouched_bits)};
        const uint32_t start[2] = {0, 0}, count[2] = {1, 2};
        EXPECT_EQ(mv_get_vara_float(open.id, 0, start, count, out), MV_ECOMPRESSBYTE0);
        // The second read must fail in the same way, which shows that the first one left no
        // half-built state that a later read would take as ready.
        EXPECT_EQ(mv_get_vara_float(open.id, 0, start, count, out), MV_ECOMPRESSBYTE0);
        for (float f : out) EXPECT_EQ(bits(f), untouched_bits);
        EXPECT_FALSE(find_dataset(open.id)->expanded);
        EXPECT_EQ(find_dataset(open.id)->index, nullptr);
        // Just the dataset's own descriptor is open, so the failed attempt has not leaked one.
        EXPECT_EQ(open_descriptor_count(), before + 1);
        EXPECT_EQ(descriptors_into(temporary.path()), 0);
    }
    EXPECT_TRUE(temporary.entries().empty());
}

// Hand-made sections that this library's encoder would not write:
// differences across row ends and runs across row ends.
struct HandMade {
    // The two run lists spell out what the sections must decode to. In each list the pixel counts
    // must add up to rows times columns, which the decoding test asserts before it uses them.
    const char* what;
    int rows, columns;
    Bytes sections;
    std::vector<std::pair<int, int>> values;    // (value, pixels) in order
    std::vector<std::pair<int, int>> graphics;  // (graphics byte, pixels) in order
};

// Turns (value, pixels) pairs into one entry per pixel: {{5, 3}, {2, 1}} becomes 5, 5, 5, 2.
std::vector<int> expand_runs(const std::vector<std::pair<int, int>>& runs) {
    std::vector<int> out;
    for (auto [v, n] : runs) out.insert(out.end(), static_cast<std::size_t>(n), v);
    return out;
}

// One absolute record, then a zero difference for every further pixel. The value must lie in 0 to
// 255, as only the low magnitude byte is written, and pixels must be at least 1. For 10 and 600
// the result is 0x80, 0x0A and 599 zeros, 601 bytes.
Bytes constant_values(int value, int pixels) {
    Bytes out = {0x80, static_cast<uint8_t>(value)};
    out.insert(out.end(), static_cast<std::size_t>(pixels - 1), 0x00);
    return out;
}

// In the first entry 0x88 0x05 is -5, then +15, +3 and -3 give 10, 13 and 10, with the row ending
// after the second pixel. In the next entry 0xF1 0x2C counts as 0x81 0x2C, or 300, and 0x7F takes
// off 63, leaving 237. Run lengths are stored less one, so 0xFF is 256 pixels and 87 is 88: 256 +
// 256 + 88 fill the 600 pixels of the 200-column image.
std::vector<HandMade> hand_made_files() {
    return {
        {"difference chain across the row end",
         2,
         2,
         {0x88, 0x05, 0x0F, 0x03, 0x43, 0x01, 0x03},
         {{-5, 1}, {10, 1}, {13, 1}, {10, 1}},
         {{1, 4}}},
        {"ignored bits of an absolute record",
         1,
         2,
         {0xF1, 0x2C, 0x7F, 0x00, 0x01},
         {{300, 1}, {237, 1}},
         {{0, 2}}},
        {"ignored bits of a graphics byte",
         2,
         2,
         {0x80, 0x07, 0x00, 0x00, 0x00, 0x85, 0x02, 0xF2, 0x00},
         {{7, 4}},
         {{5, 3}, {2, 1}}},
        {"run of 256 over 200 columns, then across the next row end",
         3,
         200,
         concat(constant_values(10, 600), {0x03, 0xFF, 0x05, 0xFF, 0x07, 87}),
         {{10, 600}},
         {{3, 256}, {5, 256}, {7, 88}}},
        {"run of 256 over 128-column rows",
         3,
         128,
         concat(constant_values(10, 384), {0x09, 0xFF, 0x02, 0x7F}),
         {{10, 384}},
         {{9, 256}, {2, 128}}},
        {"run longer than a row and a half",
         3,
         100,
         concat(constant_values(7, 300), {0x04, 0xFF, 0x06, 43}),
         {{7, 300}},
         {{4, 256}, {6, 44}}},
        // Expansion splits the image at the first absolute record from the
        // middle on: here in row 2, so the second part drops two values
        // and starts at row 3, on the last pixel of a run.
        {"absolute record inside the row after the middle",
         4,
         3,
         {0x80, 100,  0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x81, 0xF4,
          0x42, 0x42, 0x42, 0x42, 0x01, 4,    0x02, 4,    0x03, 1},
         {{100, 1},
          {101, 1},
          {102, 1},
          {103, 1},
          {104, 1},
          {105, 1},
          {106, 1},
          {500, 1},
          {498, 1},
          {496, 1},
          {494, 1},
          {492, 1}},
         {{1, 5}, {2, 5}, {3, 2}}},
        {"absolute record at the first pixel of the middle row",
         4,
         3,
         {0x80, 10, 0x01, 0x01, 0x01, 0x01, 0x01, 0x80, 200, 0x41, 0x41, 0x41, 0x41, 0x41, 0x07,
          11},
         {{10, 1},
          {11, 1},
          {12, 1},
          {13, 1},
          {14, 1},
          {15, 1},
          {200, 1},
          {199, 1},
          {198, 1},
          {197, 1},
          {196, 1},
          {195, 1}},
         {{7, 12}}},
        {"bytes after the last run",
         3,
         128,
         concat(constant_values(10, 384), {0x09, 0xFF, 0x02, 0x7F, 0xAA, 0xBB, 0xCC}),
         {{10, 384}},
         {{9, 256}, {2, 128}}},
    };
}

TEST(Compression, DecodesChainsAndRunsAcrossRowEnds) {
    ScratchDir dir;
    for (const HandMade& h : hand_made_files()) {
        SCOPED_TRACE(h.what);
        DatasetDescription ds = make_dataset(0, h.rows, h.columns);
        set_attribute_text(ds, "calibration_type", "raw");
        const std::vector<int> values = expand_runs(h.values), graphics = expand_runs(h.graphics);
        // These two assertions guard the tables above: a miscounted run would otherwise read past
        // the vectors in the loop that follows.
        ASSERT_EQ(values.size(), ds.words.size());
        ASSERT_EQ(graphics.size(), ds.words.size());
        for (std::size_t k = 0; k < ds.words.size(); ++k)
            ds.words[k] = pixel_word(values[k], graphics[k]);

        ASSERT_TRUE(write_file(dir.file("hand"), concat(compressed_header(ds), h.sections)));
        // A plain file with the expected words serves as reference for the public reads, so
        // scaling and calibration need not be worked out again here.
        ASSERT_TRUE(write_file(dir.file("plain"), encode_plain(ds)));
        OpenDataset plain(dir.file("plain"));
        // Read-only has to come first. The dataset opened for writing is rewritten in the
        // library's own records when it closes, and after that the hand-made bytes are gone from
        // the file.
        for (int mode : {MV_READ, MV_WRITE}) {
            OpenDataset open(dir.file("hand"), mode);
            ASSERT_EQ(touch(open.id), MV_NOERR);
            EXPECT_EQ(dataset_words(open.id), ds.words);
            EXPECT_TRUE(read_image(open.id, h.rows, h.columns, 0) ==
                        read_image(plain.id, h.rows, h.columns, 0));
        }
    }
}

// Decoding and encoding again must give the records that the test's encoder writes for the same
// pixels, not the hand-made ones: ignored bits come out clear, bytes after the last run are
// dropped, and differences and runs no longer cross row ends.
TEST(Compression, HandMadeFileIsRewrittenInTheLibrarysOwnRecords) {
    ScratchDir dir;
    for (const HandMade& h : hand_made_files()) {
        SCOPED_TRACE(h.what);
        DatasetDescription ds = make_dataset(0, h.rows, h.columns);
        const std::vector<int> values = expand_runs(h.values), graphics = expand_runs(h.graphics);
        for (std::size_t k = 0; k < ds.words.size(); ++k)
            ds.words[k] = pixel_word(values[k], graphics[k]);
        ASSERT_TRUE(write_file(dir.file("hand"), concat(compressed_header(ds), h.sections)));
        OpenDataset open(dir.file("hand"), MV_WRITE);
        // Without this read there would be no expanded copy and mv_close would leave the file
        // untouched, so the comparison below would be with the hand-made bytes.
        ASSERT_EQ(touch(open.id), MV_NOERR);
        ASSERT_EQ(open.close(), MV_NOERR);
        EXPECT_EQ(read_file(dir.file("hand")), encode_compressed(ds));
    }
}

// --- The expanded copy ---------------------------------------------------

TEST(Compression, WideImageKeepsItsHeaderRowWhole) {
    ScratchDir dir;
    // With 600 columns a row takes 1200 bytes, more than the header block of 1024. The header row
    // of the copy is therefore longer than the block in the compressed file.
    DatasetDescription ds = random_dataset(1, 2, 600, 7);
    fill_header_block(ds, 8);
    const Bytes packed = encode_compressed(ds);
    ASSERT_TRUE(write_file(dir.file("packed"), packed));
    ASSERT_TRUE(write_file(dir.file("plain"), encode_plain(ds)));
    OpenDataset open(dir.file("packed"), MV_WRITE), plain(dir.file("plain"));
    // Taken before the first read, so these come from the compressed file; the later list comes
    // from the copy that has taken its place.
    const std::vector<std::string> before = attributes(open.id);
    ASSERT_EQ(touch(open.id), MV_NOERR);
    EXPECT_EQ(attributes(open.id), before);
    EXPECT_TRUE(read_image(open.id, 2, 600, 1) == read_image(plain.id, 2, 600, 1));

    // The copy's header row: the header block, then zeros to byte 1199.
    const Dataset* d = find_dataset(open.id);
    // An assertion, because the comparisons below rest on a header row of exactly 1200 bytes, 2
    // bytes for each of 600 columns.
    ASSERT_EQ(d->data_offset, 1200);
    Bytes header_row(1200);
    ASSERT_TRUE(read_at(d->current, header_row.data(), 1200, 0));
    // All 1024 bytes must be carried over unchanged, including the random ones that no attribute
    // reads.
    EXPECT_TRUE(std::equal(packed.begin(), packed.begin() + 1024, header_row.begin()));
    EXPECT_TRUE(
        std::all_of(header_row.begin() + 1024, header_row.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(dataset_words(open.id), ds.words);
}

TEST(Compression, NarrowImageKeepsEveryHeaderWord) {
    ScratchDir dir;
    // A row of 20 columns is 40 bytes, far less than the 136 bytes of header words. This is the
    // case in which a copy laid out like a plain file would put pixels over attributes.
    constexpr int rows = 4, columns = 20;
    DatasetDescription ds = random_dataset(0, rows, columns, 11);
    set_attribute_text(ds, "calibration_type", "raw");
    set_attribute(ds, "vertical_shift", 1);
    set_attribute(ds, "horizontal_shift", -3);
    // This word, at offset 134, is the last attribute in the header and the one furthest behind a
    // 40-byte header row.
    set_attribute(ds, "orbit_end_millisecond", 4321);
    fill_header_block(ds, 12);
    const Bytes packed = encode_compressed(ds);
    ASSERT_TRUE(write_file(dir.file("narrow"), packed));
    std::vector<std::string> before;
    {
        OpenDataset open(dir.file("narrow"), MV_WRITE);
        before = attributes(open.id);
        const uint32_t start[2] = {0, 0}, count[2] = {rows, columns};
        float values[rows * columns];
        ASSERT_EQ(mv_get_vara_float(open.id, 0, start, count, values), MV_NOERR);
        EXPECT_EQ(attributes(open.id), before);
        // In the copy the pixels start after the whole header block and not at byte 40, so header
        // words and pixels do not overlap.
        EXPECT_EQ(find_dataset(open.id)->data_offset, 1024);

        // Shifted by one row down and three columns left, counts raw.
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c) {
                // The pixel shown at (r, c) comes from one row up and three columns right. At (1,
                // 0) it is the stored pixel (0, 3); row 0 and the last three columns have no
                // source.
                const int sr = r - 1, sc = c + 3;
                int value = 0;
                // Two tests are enough for these shifts: sr is below rows and sc is above zero for
                // every r and c.
                if (sr >= 0 && sc < columns) {
                    const uint16_t w = ds.words[static_cast<std::size_t>(sr * columns + sc)];
                    // A pixel word has its sign in the top bit, an 11-bit magnitude above the low
                    // four bits, and the graphics in those four. It is sign and magnitude, not
                    // two's complement, so the minus is applied by hand.
                    value = (w & 0x8000) ? -((w >> 4) & 0x7FF) : (w >> 4) & 0x7FF;
                }
                // Raw counts are stored one higher, 1 to 1024 for 0 to 1023. Anything else,
                // including the 0 set for places outside the shifted image, reads as -999.
                const float expected =
                    value >= 1 && value <= 1024 ? static_cast<float>(value - 1) : -999.0f;
                EXPECT_EQ(bits(values[r * columns + c]), bits(expected)) << r << "," << c;
            }
        // The shift is applied by the public reads alone; the stored words keep their places, or
        // the rewrite below would move the image a second time.
        EXPECT_EQ(dataset_words(open.id), ds.words);
        ASSERT_EQ(open.close(), MV_NOERR);
    }
    EXPECT_EQ(read_file(dir.file("narrow")), packed);
    OpenDataset again(dir.file("narrow"));
    EXPECT_EQ(attributes(again.id), before);

    // A plain dataset of the same width shares its header words with its
    // first rows, as the format has it.
    for (int at = 2 * columns; at < 136; at += 2)
        ds.words[static_cast<std::size_t>(at / 2 - columns)] = get_word(ds, at);
    // Byte 134 is header word 67. The header row takes 20 words, so this is image word 47, row 2,
    // column 7. Changing that pixel must change the attribute read below.
    ds.words[134 / 2 - columns] = 0x1234;
    ASSERT_TRUE(write_file(dir.file("plain"), encode_plain(ds)));
    OpenDataset plain(dir.file("plain"));
    int16_t word = 0;
    ASSERT_EQ(mv_get_att_short(plain.id, 0, "orbit_end_millisecond", &word), MV_NOERR);
    EXPECT_EQ(word, 0x1234);
}

// A new compressed dataset, its header block alone, leaves define mode as
// an image of zeros behind its whole header block, and is written back as
// such: explicitly through mv_enddef, or by mv_close.
TEST(Compression, EndOfDefineModeKeepsTheHeaderBlock) {
    // One width whose 40-byte row is shorter than the header block and one whose 1200-byte row is
    // longer, as the pixels start at a different place in each case.
    const int sizes[][2] = {{3, 20}, {2, 600}};
    ScratchDir dir;
    for (const auto& size : sizes)
        for (bool explicit_enddef : {true, false}) {
            SCOPED_TRACE(testing::Message() << size[0] << " by " << size[1]
                                            << (explicit_enddef ? " mv_enddef" : " mv_close"));
            DatasetDescription ds = make_dataset(1, size[0], size[1]);
            fill_header_block(ds, 5);
            const std::string path = dir.file("new");
            // Just the header block is written, with no records after it. An ordinary read would
            // find this file truncated; define mode is what makes it a valid start.
            ASSERT_TRUE(write_file(path, compressed_header(ds)));
            OpenDataset open(path, MV_WRITE);
            const std::vector<std::string> before = attributes(open.id);
            // The state is set directly in the library's dataset object, because mv_open has
            // opened an existing file and does not put it in define mode.
            find_dataset(open.id)->define_mode = 1;
            if (explicit_enddef) {
                ASSERT_EQ(mv_enddef(open.id), MV_NOERR);
                EXPECT_EQ(attributes(open.id), before);
                EXPECT_EQ(dataset_words(open.id), ds.words);
                const ImageRead image = read_image(open.id, size[0], size[1], 1);
                // 0xC479C000 is -999.0f: a pixel word of zero has the value 0, below the valid
                // counts that start at 1.
                for (uint32_t v : image.values) ASSERT_EQ(v, 0xC479C000u);
                for (unsigned char g : image.graphics) ASSERT_EQ(g, 0);
            }
            ASSERT_EQ(open.close(), MV_NOERR);
            // Both ways of leaving define mode must end in the same file, the header block
            // followed by records for an image of zeros.
            EXPECT_EQ(read_file(path), encode_compressed(ds));
        }
}

// The first read prepares the dataset once for all later reads: read-only,
// an index and no file anywhere; for writing, a nameless copy in TMPDIR
// behind the dataset's own descriptor.
TEST(Compression, FirstReadPreparesOnceForAllLaterReads) {
    ScratchDir files, temporary;
    const EnvironmentSetting tmpdir("TMPDIR", temporary.path());
    DatasetDescription ds = random_dataset(0, 3, 70, 21);
    ASSERT_TRUE(write_file(files.file("plain"), encode_plain(ds)));
    // Counted before any dataset is open, so the later counts show exactly what each mode holds
    // and that closing gives everything back.
    const int before = open_descriptor_count();
    ImageRead expected;
    {
        OpenDataset plain(files.file("plain"));
        expected = read_image(plain.id, 3, 70, 0);
    }
    for (int mode : {MV_READ, MV_WRITE}) {
        SCOPED_TRACE(mode == MV_READ ? "read-only" : "for writing");
        // Written anew for each mode, since the read-only pass deletes the name of the file.
        ASSERT_TRUE(write_file(files.file("packed"), encode_compressed(ds)));
        OpenDataset open(files.file("packed"), mode);
        const Dataset* d = find_dataset(open.id);
        // Opening must do no decoding work; neither the copy nor the index exists until pixels are
        // asked for.
        EXPECT_FALSE(d->expanded);
        EXPECT_EQ(d->index, nullptr);
        const uint32_t start[2] = {1, 0}, count[2] = {1, 70};
        unsigned char graphics[70];
        ASSERT_EQ(mv_get_vara_uchar(open.id, 1, start, count, graphics), MV_NOERR);
        // Row 1 starts at element 70 of the whole image, one row of 70 columns in.
        EXPECT_TRUE(std::equal(graphics, graphics + 70, expected.graphics.begin() + 70));
        // Kept to show that later reads prepare nothing again: a second preparation would be
        // likely to change the descriptor or the address of the index.
        const int descriptor = d->current;
        const RowIndex* index = d->index.get();
        EXPECT_EQ(d->expanded, mode == MV_WRITE);
        EXPECT_EQ(index != nullptr, mode == MV_READ);
        // The dataset's descriptor, or the copy's behind its number (and,
        // for writing, the descriptor of the dataset's folder).
        const int held = before + (mode == MV_WRITE ? 2 : 1);
        EXPECT_EQ(open_descriptor_count(), held);
        EXPECT_EQ(descriptors_into(temporary.path()), mode == MV_WRITE ? 1 : 0);
        // Together with the count above this shows that the copy is open but has no name in the
        // folder.
        EXPECT_TRUE(temporary.entries().empty());

        // Later reads use the same descriptor and the same index; read-only,
        // the file's name is no longer needed.
        if (mode == MV_READ) {
            // With the name gone, any later attempt to open the file by its path would fail, so
            // the reads below must work through the descriptor already held.
            ASSERT_EQ(unlink(files.file("packed").c_str()), 0);
        }
        EXPECT_TRUE(read_image(open.id, 3, 70, 0) == expected);
        EXPECT_EQ(d->current, descriptor);
        EXPECT_EQ(d->index.get(), index);
        EXPECT_EQ(open_descriptor_count(), held);

        ASSERT_EQ(open.close(), MV_NOERR);
        EXPECT_EQ(open_descriptor_count(), before);
        EXPECT_EQ(descriptors_into(temporary.path()), 0);
        EXPECT_TRUE(temporary.entries().empty());
    }
}

TEST(Compression, AncillaryAndCloudAreReadPlainWhateverTheirCompressionType) {
    ScratchDir dir;
    for (int data_id : {2, 3}) {
        SCOPED_TRACE(data_id);
        DatasetDescription ds = random_dataset(data_id, 3, 140, 31);
        ASSERT_TRUE(write_file(dir.file("plain"), encode_plain(ds)));
        // Set after the plain file was encoded, so the two files differ in this header word and
        // not in their pixels.
        set_attribute_text(ds, "compression_type", "1b");
        ASSERT_TRUE(write_file(dir.file("marked"), encode_plain(ds)));
        OpenDataset plain(dir.file("plain")), marked(dir.file("marked"));
        EXPECT_TRUE(read_image(marked.id, 3, 140, data_id) ==
                    read_image(plain.id, 3, 140, data_id));
        EXPECT_FALSE(find_dataset(marked.id)->expanded);
        EXPECT_EQ(find_dataset(marked.id)->index, nullptr);
    }
}

// A truncated file fails at the first read, read-only as for writing,
// serves no window, leaves no index or copy behind, and is tried again
// from the start by the next read.
TEST(Compression, ShortSectionsFailAndAreTriedAgain) {
    constexpr int rows = 3, columns = 70;
    // The records are kept regular so that every cut point can be worked out from the numbers of
    // rows and columns.
    DatasetDescription ds = make_dataset(0, rows, columns);
    set_attribute_text(ds, "calibration_type", "raw");
    // Every value record absolute (2 bytes), one run per row (2 bytes).
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) set_pixel(ds, r, c, c % 2 ? 1000 : 100 + r, r + 1);
    // Neighbouring values lie about 900 apart, far beyond the 63 of a difference, so each pixel
    // takes two bytes. For 3 by 70 the values end at 1024 + 420 = 1444 and the three runs at 1450.
    const Bytes whole = encode_compressed(ds);
    const std::size_t values_end = 1024 + 2 * rows * columns;
    // Guards the cut table: with other record sizes, offsets such as "half the last record" would
    // fall somewhere else without notice.
    ASSERT_EQ(whole.size(), values_end + 2 * rows);
    const std::pair<const char*, std::size_t> cuts[] = {
        {"short header block", 1000},
        {"no value section", 1024},
        {"half the first record", 1025},
        {"last record missing", values_end - 2},
        {"half the last record", values_end - 1},
        {"no graphics section", values_end},
        {"half a run", values_end + 1},
        {"last run missing", values_end + 4},
        {"half the last run", values_end + 5},
    };
    ScratchDir files, temporary;
    const EnvironmentSetting tmpdir("TMPDIR", temporary.path());
    for (const auto& [what, length] : cuts)
        for (int mode : {MV_READ, MV_WRITE}) {
            SCOPED_TRACE(testing::Message()
                         << what << (mode == MV_READ ? ", read-only" : ", for writing"));
            const std::string path = files.file("cut");
            ASSERT_TRUE(
                write_file(path, Bytes(whole.begin(), whole.begin() + static_cast<long>(length))));
            const int before = open_descriptor_count();
            OpenDataset open(path, mode);
            const uint32_t start[2] = {0, 0}, count[2] = {rows, columns};
            std::vector<float> values(rows * columns, std::bit_cast<float>(untouched_bits));
            std::vector<unsigned char> graphics(rows * columns, 0xA5);
            // The windows cover the whole image, but the rule holds whatever is cut off: no pixel
            // is delivered when the sections are incomplete, even if many could have been decoded.
            EXPECT_EQ(mv_get_vara_float(open.id, 0, start, count, values.data()), MV_EREADDATA);
            // The second read asks for the other variable and must fail too. The failure belongs
            // to the dataset, and the first attempt has not marked it as prepared.
            EXPECT_EQ(mv_get_vara_uchar(open.id, 1, start, count, graphics.data()), MV_EREADDATA);
            for (float f : values) ASSERT_EQ(bits(f), untouched_bits);
            for (unsigned char g : graphics) ASSERT_EQ(g, 0xA5);
            EXPECT_FALSE(find_dataset(open.id)->expanded);
            EXPECT_EQ(find_dataset(open.id)->index, nullptr);
            // The dataset's descriptor (and, for writing, its folder's).
            EXPECT_EQ(open_descriptor_count(), before + (mode == MV_WRITE ? 2 : 1));
            EXPECT_EQ(descriptors_into(temporary.path()), 0);

            // Completed in place: a dataset opened for reading refuses the
            // file that changed under it; one opened for writing reads it.
            ASSERT_TRUE(write_file(path, whole));
            if (mode == MV_READ) {
                EXPECT_EQ(mv_get_vara_uchar(open.id, 1, start, count, graphics.data()),
                          MV_ECHANGED);
                continue;
            }
            ASSERT_EQ(mv_get_vara_uchar(open.id, 1, start, count, graphics.data()), MV_NOERR);
            // Row r carries graphics r + 1, so the first pixel must be 1 and the last 3, the
            // number of rows.
            EXPECT_EQ(graphics[0], 1);
            EXPECT_EQ(graphics[rows * columns - 1], rows);
            EXPECT_EQ(dataset_words(open.id), ds.words);
            // Written by another since it was opened, the file is not
            // rewritten; the dataset is closed all the same.
            if (mode == MV_WRITE) {
                EXPECT_EQ(mv_close(open.id), MV_ECHANGED);
                // The close has reported the change but has released the dataset. Clearing the id
                // keeps the destructor from closing it again.
                open.id = -1;
            } else {
                ASSERT_EQ(open.close(), MV_NOERR);
            }
        }
    EXPECT_TRUE(temporary.entries().empty());
}

// A read-only open needs no temporary file: TMPDIR may be missing, not a
// folder, or a folder that may not be written (even by root: /proc). A
// dataset opened for writing still needs its copy there, fails without
// it and is tried again.
TEST(Compression, TemporaryFolderOnlyForDatasetsOpenedForWriting) {
    ScratchDir files, temporary;
    DatasetDescription ds = random_dataset(0, 3, 70, 81);
    ASSERT_TRUE(write_file(files.file("packed"), encode_compressed(ds)));
    ASSERT_TRUE(write_file(files.file("a file"), {1}));
    ASSERT_TRUE(write_file(files.file("plain"), encode_plain(ds)));
    OpenDataset plain(files.file("plain"));
    const ImageRead expected = read_image(plain.id, 3, 70, 0);
    // Three ways to be unusable: the name does not exist, it is a regular file, or it is a folder
    // in which no file can be created.
    for (const std::string& unusable :
         {temporary.file("missing"), files.file("a file"), std::string("/proc")}) {
        SCOPED_TRACE(unusable);
        const EnvironmentSetting tmpdir("TMPDIR", unusable);
        OpenDataset read_only(files.file("packed"));
        EXPECT_TRUE(read_image(read_only.id, 3, 70, 0) == expected);
        EXPECT_EQ(dataset_words(read_only.id), ds.words);

        OpenDataset for_writing(files.file("packed"), MV_WRITE);
        EXPECT_EQ(touch(for_writing.id), MV_ECOMPRESSED);
        EXPECT_FALSE(find_dataset(for_writing.id)->expanded);
        // Laid over the outer setting on purpose: the same open dataset that has just failed must
        // succeed once the folder is usable, without being opened again.
        const EnvironmentSetting usable("TMPDIR", temporary.path());
        ASSERT_EQ(touch(for_writing.id), MV_NOERR);
        EXPECT_EQ(dataset_words(for_writing.id), ds.words);
    }
    EXPECT_TRUE(temporary.entries().empty());
}

// --- Round trips ---------------------------------------------------------

TEST(Compression, ReadWriteRoundTripRewritesTheSameBytes) {
    // The widths sit around the limits of the layout: 67 and 68 columns make rows of 134 and 136
    // bytes, just short of and equal to the header words, and 512 and 513 make 1024 and 1026,
    // equal to and just past the header block.
    const int sizes[][2] = {{1, 1},   {2, 5},   {3, 20},  {4, 67},  {3, 68},
                            {2, 512}, {2, 513}, {2, 600}, {5, 135}, {1, 1000}};
    ScratchDir files, temporary;
    const EnvironmentSetting tmpdir("TMPDIR", temporary.path());
    for (const auto& size : sizes) {
        SCOPED_TRACE(testing::Message() << size[0] << "x" << size[1]);
        // A folder for each size, so that the list of entries below can show that the rewrite left
        // no extra file beside the dataset.
        const std::string dir = files.file(std::to_string(size[0]) + "x" + std::to_string(size[1]));
        ASSERT_TRUE(fs::create_directory(dir));
        DatasetDescription ds =
            random_dataset(size[0] % 2, size[0], size[1], static_cast<unsigned>(size[1]));
        // Every pixel gets graphics 9 while its value stays. The single row of 1000 pixels is then
        // one stretch, split by the limit of 256 into 256, 256, 256 and 232.
        if (size[1] == 1000)  // runs of 256 pixels and more
            for (auto& w : ds.words) w = static_cast<uint16_t>((w & 0xFFF0) | 9);
        fill_header_block(ds, static_cast<unsigned>(size[0]));
        const Bytes packed = encode_compressed(ds);
        const std::string path = dir + "/packed";
        ASSERT_TRUE(write_file(path, packed));
        // An unusual mode, which a newly created file would hardly get by default, so the check
        // after the rewrite shows that the permissions were carried over.
        ASSERT_EQ(chmod(path.c_str(), 0604), 0);
        const FileIdentity original = identity(path);
        const int before = open_descriptor_count();

        {  // Read-only: the file is never touched.
            OpenDataset open(path);
            ASSERT_EQ(touch(open.id), MV_NOERR);
            EXPECT_EQ(dataset_words(open.id), ds.words);
            ASSERT_EQ(open.close(), MV_NOERR);
            EXPECT_EQ(identity(path).inode, original.inode);
            EXPECT_EQ(read_file(path), packed);
        }
        {  // Read-write but never read: nothing to write back.
            // Opening for writing is not enough to cause a rewrite. The inode would reveal a
            // replacement even if the bytes were equal.
            OpenDataset open(path, MV_WRITE);
            ASSERT_EQ(open.close(), MV_NOERR);
            EXPECT_EQ(identity(path).inode, original.inode);
        }
        {  // Read-write and read: written back byte for byte.
            OpenDataset open(path, MV_WRITE);
            // One pixel of the last row is read, yet the whole image must come back from the
            // rewrite: expansion covers all rows, whatever window asked for it.
            const uint32_t start[2] = {static_cast<uint32_t>(size[0] - 1), 0}, count[2] = {1, 1};
            float value;
            ASSERT_EQ(mv_get_vara_float(open.id, 0, start, count, &value), MV_NOERR);
            ASSERT_EQ(open.close(), MV_NOERR);
            EXPECT_EQ(read_file(path), packed);
            EXPECT_EQ(identity(path).mode, 0604u);
        }
        EXPECT_EQ(entries_of(dir), std::vector<std::string>{"packed"});
        EXPECT_EQ(open_descriptor_count(), before);
        EXPECT_TRUE(temporary.entries().empty());
    }
}

TEST(Compression, PlainDatasetOpenedForWritingIsLeftAlone) {
    ScratchDir dir;
    DatasetDescription ds = random_dataset(0, 3, 70, 41);
    const Bytes plain = encode_plain(ds);
    ASSERT_TRUE(write_file(dir.file("plain"), plain));
    const FileIdentity original = identity(dir.file("plain"));
    OpenDataset open(dir.file("plain"), MV_WRITE);
    // Reads everything, so that an expansion or rewrite that the first read might set off would
    // have happened by the time of the checks below.
    read_image(open.id, 3, 70, 0);
    EXPECT_FALSE(find_dataset(open.id)->expanded);
    ASSERT_EQ(open.close(), MV_NOERR);
    EXPECT_EQ(read_file(dir.file("plain")), plain);
    EXPECT_EQ(identity(dir.file("plain")).inode, original.inode);
}

TEST(Compression, RewriteThroughASymbolicLinkKeepsTheLink) {
    ScratchDir dir;
    DatasetDescription ds = random_dataset(1, 3, 70, 43);
    const Bytes packed = encode_compressed(ds);
    ASSERT_TRUE(write_file(dir.file("target"), packed));
    // The link text is relative and is resolved from the folder of the link, not from the working
    // directory of the test.
    ASSERT_EQ(symlink("target", dir.file("link").c_str()), 0);
    OpenDataset open(dir.file("link"), MV_WRITE);
    ASSERT_EQ(touch(open.id), MV_NOERR);
    ASSERT_EQ(open.close(), MV_NOERR);
    // A rewrite that replaced the name it was given would leave a regular file here and the old
    // bytes in the target; the link must be followed first.
    EXPECT_TRUE(fs::is_symlink(dir.file("link")));
    EXPECT_EQ(read_file(dir.file("target")), packed);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"link", "target"}));
}

// The copy lives only as long as the process: however it ends, nothing is
// left in TMPDIR and the dataset is as it was.
TEST(Compression, NoTemporaryFileOutlivesTheProcess) {
    // rewrite: killed by the file size limit while mv_close writes the
    // compressed form beside the dataset.
    enum class End { exit, kill, rewrite };
    // The rewrite ending appears for writing alone, as closing a dataset opened read-only writes
    // nothing.
    const std::pair<int, End> cases[] = {{MV_READ, End::exit},
                                         {MV_READ, End::kill},
                                         {MV_WRITE, End::exit},
                                         {MV_WRITE, End::kill},
                                         {MV_WRITE, End::rewrite}};
    ScratchDir files, temporary;
    DatasetDescription ds = random_dataset(1, 40, 300, 51);
    const Bytes packed = encode_compressed(ds);
    const std::string path = files.file("packed");
    ASSERT_TRUE(write_file(path, packed));
    for (const auto& [mode, end] : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << mode << " end " << static_cast<int>(end));
        // Output still buffered at the fork would exist in both processes and could be printed
        // twice.
        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit or a signal and so runs no destructors. A ScratchDir
        // destroyed there could remove the folders that the parent is still checking. Its exit
        // codes 3 to 6 tell the parent which step went wrong.
        if (child == 0) {
            setenv("TMPDIR", temporary.path().c_str(), 1);
            int id = -1;
            if (mv_open(path.c_str(), mode, &id) != MV_NOERR) _exit(3);
            const uint32_t start[2] = {20, 0}, count[2] = {1, 300};
            float row[300];
            if (mv_get_vara_float(id, 0, start, count, row) != MV_NOERR) _exit(4);
            // Checked while the copy is in use: its name must be gone already, since after a
            // SIGKILL no code would run to remove it.
            if (temporary.entries().size() != 0) _exit(5);
            if (end == End::kill) kill(getpid(), SIGKILL);
            if (end == End::rewrite) {
                // Set after the read, because the copy has to be complete first: its 40 by 300
                // pixels alone take 24000 bytes. The compressed form needs at least one byte for
                // each of 12000 values, so writing it must hit the 4096 limit.
                const struct rlimit limit = {4096, 4096};
                setrlimit(RLIMIT_FSIZE, &limit);
                mv_close(id);
                // Reached only if mv_close returns, that is, if the limit did not end the process;
                // the parent then finds an exit where it expects a signal.
                _exit(6);
            }
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (end != End::exit) {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            // SIGXFSZ is the signal for exceeding the file size limit, and by default it ends the
            // process, here in the middle of the rewrite.
            EXPECT_EQ(WTERMSIG(status), end == End::kill ? SIGKILL : SIGXFSZ);
        } else {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
        EXPECT_TRUE(temporary.entries().empty());
        // Even when stopped halfway through writing, the process leaves no partial file beside the
        // dataset, and the dataset keeps its old bytes.
        EXPECT_EQ(files.entries(), std::vector<std::string>{"packed"});
        EXPECT_EQ(read_file(path), packed);
    }
}

// When the compressed form cannot be written, mv_close reports it, the
// dataset stays open on its copy, and the original is as it was. (A file
// replaced or moved meanwhile is the handle tests' concern.)
TEST(Compression, FailedRewriteKeepsTheDatasetOpen) {
    ScratchDir files, temporary;
    const EnvironmentSetting tmpdir("TMPDIR", temporary.path());
    const std::string path = files.file("packed");
    DatasetDescription ds = random_dataset(0, 3, 70, 61);
    const Bytes packed = encode_compressed(ds);
    ASSERT_TRUE(write_file(path, packed));
    ImageRead expected;
    {
        OpenDataset open(path);
        expected = read_image(open.id, 3, 70, 0);
    }
    const int before = open_descriptor_count();
    OpenDataset open(path, MV_WRITE);
    // The copy is made before the limit is lowered, so that what fails later is the rewrite and
    // not the expansion.
    ASSERT_EQ(touch(open.id), MV_NOERR);
    {
        // No room for the header block: the write fails with EFBIG.
        struct rlimit old_limit {};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        // Just the soft limit goes down. A process without privileges could not raise a lowered
        // hard limit again, and the rest of the run would be stuck with 512 bytes.
        const struct rlimit small = {512, old_limit.rlim_max};
        // With the signal ignored, an oversized write returns an error. Otherwise the default
        // action would end the whole test program.
        auto* const old_handler = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        // Closing twice shows that the first failure left the dataset in a state from which the
        // rewrite can be tried again.
        const int first = mv_close(open.id), second = mv_close(open.id);
        // Limit and handler are put back before the results are checked, because a failed check
        // prints a message, and that output may go to a file as well.
        setrlimit(RLIMIT_FSIZE, &old_limit);
        std::signal(SIGXFSZ, old_handler);
        EXPECT_EQ(first, MV_EWRITEDATA);
        EXPECT_EQ(second, MV_EWRITEDATA);
    }
    ASSERT_NE(find_dataset(open.id), nullptr);
    EXPECT_TRUE(read_image(open.id, 3, 70, 0) == expected);
    EXPECT_EQ(open_descriptor_count(), before + 2);  // the copy and the dataset's folder
    EXPECT_EQ(entries_of(files.path()), std::vector<std::string>{"packed"});
    EXPECT_EQ(read_file(path), packed);

    // With the limit lifted, the same id closes normally and the rewrite succeeds from the copy
    // that was kept.
    ASSERT_EQ(open.close(), MV_NOERR);
    EXPECT_EQ(read_file(path), packed);
    EXPECT_EQ(open_descriptor_count(), before);
    EXPECT_TRUE(temporary.entries().empty());
}

// --- Plain and compressed alike ------------------------------------------

TEST(Compression, PlainAndCompressedCopiesReadAlike) {
    // Narrow sizes stay short enough that the plain copy's first rows leave
    // the header words that reads consult alone.
    // The larger ones span several of the reader's 64 KiB buffers; the
    // widest has rows longer than the 16 KiB in which writes swap words.
    const int sizes[][2] = {{1, 1},   {1, 3},    {2, 5},     {3, 69},    {5, 135}, {2, 600},
                            {2, 601}, {1, 2000}, {90, 1501}, {300, 700}, {2, 9001}};
    // Pairs a kind of data with the one header word that selects how its values are converted, so
    // that the conversions are compared too.
    struct Kind {
        int data_id;
        int16_t word;  // calibration_type, or channel_number for ancillary data
    };
    const Kind kinds[] = {{0, 0}, {0, 2}, {1, 0}, {1, 2}, {2, 101}, {2, 105}, {3, 0}};
    ScratchDir dir;
    unsigned seed = 100;
    for (const Kind& kind : kinds)
        for (const auto& size : sizes) {
            SCOPED_TRACE(testing::Message() << "data_id " << kind.data_id << " word " << kind.word
                                            << " " << size[0] << "x" << size[1]);
            DatasetDescription ds = random_dataset(kind.data_id, size[0], size[1], ++seed);
            if (kind.data_id == 2)
                set_attribute(ds, "channel_number", kind.word);
            else if (kind.data_id < 2)
                set_attribute(ds, "calibration_type", kind.word);
            ASSERT_TRUE(write_file(dir.file("plain"), encode_plain(ds)));
            Bytes packed;
            // Kinds 0 and 1 have a compressed form. For 2 and 3 the second file is the plain one
            // again, merely marked as compressed, and must read the same.
            if (kind.data_id <= 1) {
                packed = encode_compressed(ds);
            } else {
                set_attribute_text(ds, "compression_type", "1b");
                packed = encode_plain(ds);
            }
            ASSERT_TRUE(write_file(dir.file("packed"), packed));
            OpenDataset plain(dir.file("plain")), open(dir.file("packed"));
            const ImageRead a = read_image(open.id, size[0], size[1], kind.data_id);
            const ImageRead b = read_image(plain.id, size[0], size[1], kind.data_id);
            // The parts are compared one by one, not as a whole ImageRead, so that a failure names
            // the read that differs.
            EXPECT_TRUE(a.values == b.values);
            EXPECT_TRUE(a.values_by_row == b.values_by_row);
            EXPECT_TRUE(a.graphics == b.graphics);
            EXPECT_TRUE(a.graphics_floats == b.graphics_floats);
            EXPECT_TRUE(a.cloud_bytes == b.cloud_bytes);
        }
}

// Windows read in place through the index equal those read from the
// expanded copy (the way a dataset opened for writing is still read), bit
// for bit: every kind and calibration, random windows and shifts, and the
// other byte order (header words stored least significant byte first,
// under the setting of a host of the other order).
TEST(Compression, IndexReadsAsTheExpandedCopyDoes) {
    // 1030 x 1024: a whole window large enough to be decoded by two threads.
    const int sizes[][2] = {{1, 1},    {3, 69},   {5, 135},  {90, 1501},
                            {37, 300}, {2, 9001}, {300, 64}, {1030, 1024}};
    const int kinds[][2] = {{0, 0}, {0, 2}, {1, 0}, {1, 2}};  // data_id, calibration_type
    ScratchDir dir;
    std::mt19937 random(2024);
    // Gives a number from 0 to below - 1; below must be at least 1, as it is the divisor.
    const auto pick = [&](int below) {
        return static_cast<uint32_t>(random() % static_cast<unsigned>(below));
    };
    unsigned seed = 500;
    for (const bool other_order : {false, true})
        for (const auto& kind : kinds)
            for (const auto& size : sizes) {
                const int rows = size[0], columns = size[1];
                // The range runs from -(rows + 1) to rows + 1. For 3 rows that is -4 to 4, which
                // includes shifts that move the whole image out of view. The horizontal shift is
                // chosen in the same way.
                const auto vertical =
                    static_cast<int16_t>(static_cast<int>(pick(2 * rows + 3)) - rows - 1);
                const auto horizontal =
                    static_cast<int16_t>(static_cast<int>(pick(2 * columns + 3)) - columns - 1);
                SCOPED_TRACE(testing::Message()
                             << (other_order ? "other byte order, " : "") << "data_id " << kind[0]
                             << " calibration " << kind[1] << " " << rows << "x" << columns
                             << " shifts " << vertical << "," << horizontal);
                DatasetDescription ds = random_dataset(kind[0], rows, columns, ++seed);
                set_attribute(ds, "calibration_type", static_cast<int16_t>(kind[1]));
                set_attribute(ds, "vertical_shift", vertical);
                set_attribute(ds, "horizontal_shift", horizontal);
                // Both bytes are the same, so swapping the header words leaves this one unchanged
                // and the file is recognised in either order.
                set_word(ds, 0, 0xD5D5);  // the magic byte in either order
                Bytes packed = encode_compressed(ds);
                // Kept outside the branch so that the setting lasts for the whole round. The
                // datasets are declared later and so are closed first, while the setting still
                // holds for the rewrite.
                std::optional<ValueSetting<std::atomic<ByteOrder>, ByteOrder>> order;
                if (other_order) {
                    // Only the 1024 bytes of the header block are words to be swapped. The records
                    // after them are a sequence of bytes and are the same in both orders.
                    for (std::size_t at = 0; at < 1024; at += 2)
                        std::swap(packed[at], packed[at + 1]);
                    order.emplace(byte_order_flag(),
                                  host_is_big_endian() ? ByteOrder::swap : ByteOrder::no_swap);
                }
                ASSERT_TRUE(write_file(dir.file("packed"), packed));
                OpenDataset in_place(dir.file("packed")), expanded(dir.file("packed"), MV_WRITE);
                for (int w = 0; w < 12; ++w) {
                    uint32_t start[2] = {pick(rows), pick(columns)};
                    // Each count is at least 1 and at most what remains from the start, so every
                    // window lies inside the image. With 5 rows and start 3 it is 1 or 2.
                    uint32_t count[2] = {1 + pick(rows - static_cast<int>(start[0])),
                                         1 + pick(columns - static_cast<int>(start[1]))};
                    // The first window is the whole image, the size at which large reads may take
                    // another route than small ones.
                    if (w == 0)
                        start[0] = start[1] = 0, count[0] = static_cast<uint32_t>(rows),
                        count[1] = static_cast<uint32_t>(columns);
                    const std::size_t n = std::size_t{count[0]} * count[1];
                    std::vector<float> a(n), b(n);
                    std::vector<unsigned char> ga(n), gb(n);
                    ASSERT_EQ(mv_get_vara_float(in_place.id, 0, start, count, a.data()), MV_NOERR);
                    ASSERT_EQ(mv_get_vara_float(expanded.id, 0, start, count, b.data()), MV_NOERR);
                    EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(),
                                           [](float x, float y) { return bits(x) == bits(y); }))
                        << "data window " << start[0] << "," << start[1] << " " << count[0] << "x"
                        << count[1];
                    ASSERT_EQ(mv_get_vara_uchar(in_place.id, 1, start, count, ga.data()), MV_NOERR);
                    ASSERT_EQ(mv_get_vara_uchar(expanded.id, 1, start, count, gb.data()), MV_NOERR);
                    EXPECT_EQ(ga, gb) << "graphics window " << start[0] << "," << start[1];
                    ASSERT_EQ(mv_get_vara_float(in_place.id, 1, start, count, a.data()), MV_NOERR);
                    ASSERT_EQ(mv_get_vara_float(expanded.id, 1, start, count, b.data()), MV_NOERR);
                    EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(),
                                           [](float x, float y) { return bits(x) == bits(y); }));
                }
                // The windows above were shifted; this compares the stored words themselves, which
                // must be those of the description in both datasets.
                EXPECT_EQ(dataset_words(in_place.id), ds.words);
                EXPECT_EQ(dataset_words(expanded.id), ds.words);
            }
}

// The index pass reads a large file ahead on a second thread, by parts;
// a record may lie across two parts. Whatever the parts, the index must
// be the one of a single read, field for field, and so must the status
// of a file cut or damaged anywhere.
TEST(Compression, IndexReadAheadIsTheSingleRead) {
    ScratchDir dir;
    // Writes the bytes to a file and indexes it by parts of the given size, returning the status
    // for the caller to judge. The descriptor is closed on return; the index stays with the
    // caller.
    const auto index_of = [&](const Bytes& file, int16_t rows, int16_t columns,
                              std::size_t part_bytes, std::unique_ptr<RowIndex>* index) {
        EXPECT_TRUE(write_file(dir.file("packed"), file));
        const Descriptor fd(open_dataset_file(dir.file("packed").c_str(), MV_READ));
        EXPECT_TRUE(fd);
        return build_row_index(fd.get(), rows, columns, index, part_bytes);
    };
    // Runs to r = rows inclusive, because starts has one more entry than there are rows, giving
    // where the sections end. Both indexes must come from the same dimensions, as they do in this
    // test.
    const auto same = [](const RowIndex& a, const RowIndex& b) {
        for (int64_t r = 0; r <= a.rows; ++r) {
            const RowStart &x = a.starts[r], &y = b.starts[r];
            if (x.values != y.values || x.previous != y.previous || x.runs != y.runs ||
                x.owed != y.owed || x.run_byte != y.run_byte)
                return false;
        }
        return a.rows == b.rows && a.columns == b.columns;
    };
    // An ordinary image, a single very long row, and many rows of two pixels, so that parts end
    // within rows in some cases and span many rows in others.
    const int sizes[][2] = {{37, 301}, {1, 3000}, {900, 2}};
    unsigned seed = 900;
    for (const auto& size : sizes) {
        const auto rows = static_cast<int16_t>(size[0]), columns = static_cast<int16_t>(size[1]);
        const Bytes packed = encode_compressed(random_dataset(1, rows, columns, ++seed));
        const std::size_t whole = packed.size();  // one part: a single read
        std::vector<std::size_t> places;
        // About thirty places spread evenly over the records. The first, byte 1024, leaves a file
        // with a header block and no records when used as a cut.
        for (std::size_t at = 1024; at < packed.size(); at += packed.size() / 29)
            places.push_back(at);
        places.push_back(packed.size() - 1);
        // Very small parts make records fall across a boundary often. With 7 bytes, for example, a
        // two-byte record starting on the seventh byte has its second byte in the next part.
        for (const std::size_t part_bytes :
             {std::size_t{2}, std::size_t{7}, std::size_t{64}, std::size_t{1000}}) {
            SCOPED_TRACE(testing::Message()
                         << rows << "x" << columns << ", parts of " << part_bytes);
            std::unique_ptr<RowIndex> single, ahead;
            ASSERT_EQ(index_of(packed, rows, columns, whole, &single), MV_NOERR);
            ASSERT_EQ(index_of(packed, rows, columns, part_bytes, &ahead), MV_NOERR);
            EXPECT_TRUE(same(*single, *ahead));
            // Cut and damaged files by parts that hand over a few hundred
            // times at most.
            if (part_bytes < 64) continue;
            for (const std::size_t at : places) {
                SCOPED_TRACE(testing::Message() << "byte " << at);
                const Bytes cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(at));
                Bytes changed = packed;
                // Flips the bit that separates the two kinds of value record. A difference 0x05
                // becomes 0x85 and takes the following byte as its own, so all records after it
                // are read from another place.
                changed[at] ^= 0x80;
                for (const Bytes& file : {cut, changed}) {
                    std::unique_ptr<RowIndex> one, other;
                    // The single read defines what is expected. Some changes still give a readable
                    // file, for example one in the ignored bits of a graphics byte, so no fixed
                    // status could be asserted.
                    const int status = index_of(file, rows, columns, whole, &one);
                    ASSERT_EQ(index_of(file, rows, columns, part_bytes, &other), status);
                    // Indexes are compared only on success; after an error there is none to look
                    // at, and the equal status is all that is required.
                    if (status == MV_NOERR) {
                        EXPECT_TRUE(same(*one, *other));
                    }
                }
            }
        }
    }
}

// Images with no pixels (a dimension of 0 or below) expand and index as
// empty, whoever calls: no row size is ever divided by.
TEST(Compression, ImagesWithoutPixelsExpandAndIndexSafely) {
    ScratchDir dir;
    DatasetDescription ds = make_dataset(1, 1, 1);
    const Bytes header = compressed_header(ds);
    // One file of 1024 bytes serves for all dimensions: an image without pixels has no records, so
    // nothing after the header block may be missed.
    ASSERT_TRUE(write_file(dir.file("header only"), header));
    const Descriptor file(open_dataset_file(dir.file("header only").c_str(), MV_READ));
    const Descriptor copy(create_temporary_file());
    ASSERT_TRUE(file && copy);
    const int16_t dimensions[][2] = {{3, 0}, {0, 5}, {0, 0}, {-1, 4}, {4, -1}};
    for (const auto& [rows, columns] : dimensions) {
        SCOPED_TRACE(testing::Message() << rows << "x" << columns);
        EXPECT_EQ(expand_image(file.get(), copy.get(), ImageLayout{1024, rows, columns, 2}),
                  MV_NOERR);
        std::unique_ptr<RowIndex> index;
        ASSERT_EQ(build_row_index(file.get(), rows, columns, &index), MV_NOERR);
        ASSERT_NE(index, nullptr);
        // The entry at index->rows marks the end of the sections. With no records read, the values
        // and the runs both end where they would begin, at byte 1024.
        EXPECT_EQ(index->starts[index->rows].values, 1024);
        EXPECT_EQ(index->starts[index->rows].runs, 1024);
    }
}

// A compressed file whose header block is stored least significant byte
// first expands, reads and is written back under the no-swap setting.
TEST(Compression, NoSwapPathExpandsAndRewrites) {
    ScratchDir dir;
    DatasetDescription ds = random_dataset(1, 3, 70, 71);
    set_word(ds, 0, 0xD5D5);
    // A shift of one row makes the image depend on a header word that is read as a number: taken
    // in the wrong order, 1 would be 256 and move all three rows out of view.
    set_attribute(ds, "vertical_shift", 1);
    const Bytes packed = encode_compressed(ds);
    Bytes swapped = packed;
    for (std::size_t at = 0; at < 1024; at += 2) std::swap(swapped[at], swapped[at + 1]);
    ASSERT_TRUE(write_file(dir.file("big"), packed));
    ASSERT_TRUE(write_file(dir.file("little"), swapped));

    std::vector<std::string> attributes_big, attributes_little;
    ImageRead image_big, image_little;
    {
        OpenDataset open(dir.file("big"));
        attributes_big = attributes(open.id);
        image_big = read_image(open.id, 3, 70, 1);
    }
    // The library must have settled the byte order by now, which the open above has caused. An
    // undetermined flag could be worked out afresh later and undo the setting made below.
    ASSERT_NE(byte_order_flag(), ByteOrder::undetermined);
    {
        // A host of the other byte order.
        const ValueSetting other_host(byte_order_flag(),
                                      host_is_big_endian() ? ByteOrder::swap : ByteOrder::no_swap);
        OpenDataset open(dir.file("little"), MV_WRITE);
        attributes_little = attributes(open.id);
        image_little = read_image(open.id, 3, 70, 1);
        // The second list is read after the image, so it comes from the expanded copy, whose
        // header words must be in the same order as those of the file.
        EXPECT_EQ(attributes(open.id), attributes_little);
        // Closed while the setting still applies, since the rewrite must store the header in the
        // order in which it was read.
        EXPECT_EQ(open.close(), MV_NOERR);
    }
    EXPECT_EQ(attributes_little, attributes_big);
    EXPECT_TRUE(image_little == image_big);
    // The file still has its header words least significant byte first, not turned into the other
    // order, and its records are unchanged.
    EXPECT_EQ(read_file(dir.file("little")), swapped);
}

}  // namespace
