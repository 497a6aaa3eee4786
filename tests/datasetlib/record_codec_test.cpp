// The record codec on memory alone: value and run records as the format
// lays them out, and decoding that stops cleanly at the end of the bytes
// at hand, wherever a record is cut.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(RecordCodec, ValueRecordsAsTheFormatWritesThem) {
    struct Case {
        std::vector<int16_t> values;
        bool first_row;
        int16_t previous;
        Bytes records;
    };
    const Case cases[] = {
        // The third difference, -95, is too large for one byte.
        {{100, 90, -5}, true, 0, {0x80, 0x64, 0x4A, 0x88, 0x05}},
        {{0}, true, 0, {0x80, 0x00}},
        {{300}, true, 0, {0x81, 0x2C}},
        // A later row continues the chain from the row before.
        {{3, 0, 63, -1}, false, 0, {0x03, 0x43, 0x3F, 0x88, 0x01}},
        {{-2047, 2047}, false, 0, {0x8F, 0xFF, 0x87, 0xFF}},
    };
    for (const Case& c : cases) {
        Bytes out(2 * c.values.size());
        int16_t previous = c.previous;
        out.resize(encode_value_records(c.values.data(), c.values.size(), c.first_row, &previous,
                                        out.data()));
        EXPECT_EQ(out, c.records);
        EXPECT_EQ(previous, c.values.back());

        std::vector<int16_t> decoded(c.values.size());
        previous = c.previous;
        std::size_t used = 0;
        EXPECT_EQ(decode_value_records(c.records.data(), c.records.size(), decoded.data(),
                                       decoded.size(), &previous, &used),
                  c.values.size());
        EXPECT_EQ(used, c.records.size());
        EXPECT_EQ(decoded, c.values);
        uint64_t skipped =
            skip_value_records(c.records.data(), c.records.size(), c.values.size(), &used);
        EXPECT_EQ(skipped, c.values.size());
        EXPECT_EQ(used, c.records.size());
    }
}

// Decoding piece by piece, cut at every byte, gives what decoding the
// whole gives: a record split by a cut waits for the next piece.
TEST(RecordCodec, ValueRecordsCutAnywhere) {
    std::vector<int16_t> values;
    for (int k = 0; k < 300; ++k) values.push_back(static_cast<int16_t>((k * k * 7) % 4095 - 2047));
    for (int k = 0; k < 100; ++k) values.push_back(static_cast<int16_t>(k % 9));
    Bytes records(2 * values.size());
    int16_t previous = 0;
    records.resize(
        encode_value_records(values.data(), values.size(), true, &previous, records.data()));
    for (std::size_t cut = 0; cut <= records.size(); ++cut) {
        std::vector<int16_t> decoded(values.size());
        int16_t chain = 0;
        std::size_t used_first, used_second;
        const std::size_t first = decode_value_records(records.data(), cut, decoded.data(),
                                                       decoded.size(), &chain, &used_first);
        ASSERT_LE(used_first, cut);
        ASSERT_GE(used_first + 1, cut);  // at most one byte of a record waits
        const std::size_t second = decode_value_records(
            records.data() + used_first, records.size() - used_first, decoded.data() + first,
            decoded.size() - first, &chain, &used_second);
        ASSERT_EQ(first + second, values.size()) << "cut " << cut;
        ASSERT_EQ(decoded, values) << "cut " << cut;

        std::size_t skipped_bytes;
        const uint64_t skipped =
            skip_value_records(records.data(), cut, values.size(), &skipped_bytes);
        ASSERT_EQ(skipped, first) << "cut " << cut;
        ASSERT_EQ(skipped_bytes, used_first) << "cut " << cut;
    }
}

// Skipping counts records by blocks of bytes, following the chain sums
// them by blocks, decoding takes blocks of differences at once; each must
// stop where a walk from record to record stops, with the walk's values,
// for any count and any end of the bytes, whatever mix of one- and
// two-byte records (and second bytes with the top bit set) the bytes hold.
TEST(RecordCodec, SkippingStopsWhereAWalkStops) {
    uint32_t noise = 1;
    for (const unsigned absolute_percent : {0u, 10u, 50u, 90u, 100u}) {
        Bytes bytes(700);
        for (uint8_t& b : bytes) {
            noise = noise * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(((noise >> 8) % 100 < absolute_percent ? 0x80 : 0) |
                                     (noise >> 24 & 0x7F));
        }
        for (std::size_t length = 0; length <= bytes.size(); length += 7) {
            for (uint64_t n = 0; n <= length + 1; n += 3) {
                SCOPED_TRACE(testing::Message() << absolute_percent << "% absolute, length "
                                                << length << ", count " << n);
                uint64_t walked = 0;
                std::size_t at = 0;
                const int16_t start = static_cast<int16_t>(n * 977);
                int16_t chain = start;
                std::vector<int16_t> walk_values;
                while (walked < n && at < length && at + 1 + (bytes[at] >> 7) <= length) {
                    chain = record_value(bytes[at], (bytes[at] & 0x80) ? bytes[at + 1] : 0, chain);
                    walk_values.push_back(chain);
                    at += 1u + (bytes[at] >> 7);
                    ++walked;
                }
                std::size_t used;
                ASSERT_EQ(skip_value_records(bytes.data(), length, n, &used), walked);
                ASSERT_EQ(used, at);
                int16_t followed = start;
                ASSERT_EQ(follow_value_records(bytes.data(), length, n, &followed, &used), walked);
                ASSERT_EQ(used, at);
                ASSERT_EQ(followed, chain);
                std::vector<int16_t> decoded(static_cast<std::size_t>(n));
                int16_t last = start;
                decoded.resize(decode_value_records(bytes.data(), length, decoded.data(),
                                                    decoded.size(), &last, &used));
                ASSERT_EQ(used, at);
                ASSERT_EQ(last, chain);
                ASSERT_EQ(decoded, walk_values);
            }
        }
    }
}

TEST(RecordCodec, RunsReachAcrossRowsAndStopAtTheirEnds) {
    // A run of 256 over a row of 200: the rest goes to the next row, which
    // then continues with the next record.
    const Bytes runs = {0x03, 0xFF, 0x07, 0x01, 0x02, 0xFF};
    RunState state;
    std::vector<uint8_t> row(200);
    std::size_t used;
    EXPECT_EQ(decode_run_records(runs.data(), runs.size(), row.data(), row.size(), &state, &used),
              200u);
    EXPECT_EQ(used, 2u);
    EXPECT_EQ(row, std::vector<uint8_t>(200, 3));
    EXPECT_EQ(state.remainder, 56u);
    EXPECT_EQ(decode_run_records(runs.data() + used, runs.size() - used, row.data(), row.size(),
                                 &state, &used),
              200u);
    EXPECT_EQ(row[55], 3);
    EXPECT_EQ(row[56], 7);
    EXPECT_EQ(row[57], 7);
    EXPECT_EQ(row[58], 2);
    EXPECT_EQ(row[199], 2);
    EXPECT_EQ(state.remainder, 256u - 142u);
    // A record cut in two is left for the next piece.
    RunState fresh;
    EXPECT_EQ(decode_run_records(runs.data(), 1, row.data(), row.size(), &fresh, &used), 0u);
    EXPECT_EQ(used, 0u);

    // Skipping the runs goes as far as filling them, and leaves the same
    // state, from any state, for any count and any end of the bytes.
    const Bytes many = {0x01, 0x00, 0x02, 0x04, 0x03, 0xFF, 0x04, 0x10, 0x05, 0x00, 0x06, 0x80};
    for (const RunState from : {RunState{}, RunState{3, 9}, RunState{255, 1}})
        for (std::size_t length = 0; length <= many.size(); ++length)
            for (std::size_t n = 0; n < 700; n += 13) {
                RunState filled = from, skipped = from;
                std::vector<uint8_t> pixels(n);
                std::size_t used_filling, used_skipping;
                const std::size_t placed = decode_run_records(many.data(), length, pixels.data(), n,
                                                              &filled, &used_filling);
                EXPECT_EQ(skip_run_records(many.data(), length, n, &skipped, &used_skipping),
                          placed);
                EXPECT_EQ(used_skipping, used_filling);
                EXPECT_EQ(skipped.remainder, filled.remainder);
                EXPECT_EQ(skipped.run_byte, filled.run_byte);
            }

    // Runs as written: ending at the row's end, at a change, after 256.
    std::vector<uint8_t> graphics(300, 5);
    graphics[0] = 1;
    Bytes out(2 * graphics.size());
    out.resize(encode_run_records(graphics.data(), graphics.size(), out.data()));
    EXPECT_EQ(out, (Bytes{0x01, 0x00, 0x05, 0xFF, 0x05, 0x2A}));
}

}  // namespace
