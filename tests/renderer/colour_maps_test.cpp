// The built-in colour maps against their key rows and tolerances, lookup
// by name, and the sampling of data colours from a map.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "renderer.h"

namespace {

// Holds the built-in colour maps against reference colours, entry by entry over 256 entries. Four
// maps are described by key rows: the rows themselves must match exactly, and the entries between
// two rows must lie near the straight line that joins them. The belvane map is made of short
// blocks and ramps, so it has a test of its own with a table built in code. The remaining tests
// cover lookup by name and the choice of map entries for a given number of data colours.
struct KeyRow {
    int index;
    int r, g, b;
};

// Keys must be in rising order of index and run from 0 to 255, because entries outside the first
// and last key are not looked at. Two keys with neighbouring indices, such as 127 and 128, mark a
// jump with nothing between them to check.
struct MapKeys {
    const char* name;
    double tolerance;  // of entries between key rows, from the line between them
    std::vector<KeyRow> keys;
};

// clang-format off
const MapKeys map_keys[] = {
    {"hsl256", 1,
     {{0, 128, 0, 127}, {51, 0, 128, 255}, {102, 128, 255, 255}, {127, 128, 255, 130},
      {128, 130, 255, 128}, {153, 255, 255, 128}, {204, 255, 128, 0}, {255, 128, 0, 0}}},
    {"black-white", 0, {{0, 0, 0, 0}, {255, 255, 255, 255}}},
    {"prism", 1,
     {{0, 0, 0, 0}, {63, 0, 0, 255}, {64, 0, 0, 251}, {127, 0, 255, 7}, {129, 9, 247, 0},
      {188, 255, 11, 0}, {191, 243, 0, 0}, {255, 0, 0, 0}}},
    {"hsl256_tek", 1,
     {{0, 140, 38, 179}, {36, 64, 214, 216}, {38, 68, 218, 217}, {72, 176, 254, 217},
      {73, 178, 255, 216}, {109, 102, 255, 39}, {110, 104, 255, 38}, {145, 252, 255, 38},
      {146, 254, 254, 37}, {182, 217, 140, 0}, {218, 217, 2, 0}, {220, 211, 0, 0},
      {255, 64, 0, 0}}},
};
// clang-format on

int channel(const Rgb& c, int i) { return i == 0 ? c.r : i == 1 ? c.g : c.b; }

TEST(ColourMaps, TableOrderAndLookupByExactName) {
    const char* names[] = {"hsl256", "black-white", "prism", "hsl256_tek", "belvane"};
    // The loop runs over the real table, so names needs an entry for each map, in table order.
    // Comparing addresses shows that the lookup returns the table's own element and not a copy.
    for (std::size_t i = 0; i < colour_maps.size(); ++i) {
        EXPECT_STREQ(colour_maps[i].name, names[i]);
        EXPECT_EQ(find_colour_map(names[i]), &colour_maps[i]);
    }
    // Wrong case, a trailing space, an empty name, a mere prefix and a wrong separator must all
    // miss.
    for (const char* missing : {"Prism", "prism ", "", "hsl", "black_white"})
        EXPECT_EQ(find_colour_map(missing), nullptr) << missing;
}

TEST(ColourMaps, KeyRowsExactAndEntriesBetweenWithinTolerance) {
    for (const MapKeys& m : map_keys) {
        SCOPED_TRACE(m.name);
        const ColourMap* map = find_colour_map(m.name);
        ASSERT_NE(map, nullptr);
        for (std::size_t k = 0; k < m.keys.size(); ++k) {
            const KeyRow& key = m.keys[k];
            const Rgb& e = map->entries[static_cast<std::size_t>(key.index)];
            EXPECT_EQ(std::vector<int>({e.r, e.g, e.b}), std::vector<int>({key.r, key.g, key.b}))
                << "entry " << key.index;
            // The last key has no successor to draw a line to.
            if (k + 1 == m.keys.size()) break;
            const KeyRow& next = m.keys[k + 1];
            const int a[3] = {key.r, key.g, key.b};
            const int b[3] = {next.r, next.g, next.b};
            for (int i = key.index + 1; i < next.index; ++i) {
                // Entry 17 of hsl256 lies a third of the way from key 0 to key 51: red 128 - 128 /
                // 3 = 85.33, so with tolerance 1 both 85 and 86 pass. The added 1e-9 only absorbs
                // floating-point error, which matters where the tolerance is 0.
                const double t = double(i - key.index) / (next.index - key.index);
                for (int ch = 0; ch < 3; ++ch)
                    EXPECT_LE(std::abs(channel(map->entries[static_cast<std::size_t>(i)], ch) -
                                       (a[ch] + (b[ch] - a[ch]) * t)),
                              m.tolerance + 1e-9)
                        << "entry " << i << " channel " << ch;
            }
        }
    }
    const ColourMap* grey = find_colour_map("black-white");
    for (int i = 0; i < 256; ++i) {
        const Rgb& e = grey->entries[static_cast<std::size_t>(i)];
        EXPECT_TRUE(e.r == i && e.g == i && e.b == i) << i;
    }
}

TEST(ColourMaps, BelvaneBlocksAndRamps) {
    const int L[] = {79, 87, 99, 114, 122, 138, 149, 157, 177, 185, 196, 212, 220, 235, 247, 254};
    const int Y[] = {80, 76, 71, 64, 60, 53, 48, 44, 35, 31, 26, 19, 15, 8, 3, 0};
    const int R[] = {254, 247, 237, 223, 217, 203, 193, 186, 168, 161, 151, 137, 131, 117, 107, 99};
    const int G[] = {254, 247, 237, 223, 216, 203, 193, 186, 168, 161, 151, 137, 130, 117, 107, 99};
    // Entries that are not set below stay black, which is the expected colour of 0 to 15 and 239
    // to 255.
    std::vector<std::vector<int>> expected(256, {0, 0, 0});
    for (int k = 0; k < 16; ++k) {
        expected[16 + k] = {L[k], L[k], L[k]};
        expected[32 + k] = {L[k], L[k], Y[k]};
        expected[48 + k] = {R[k], 0, 0};
        expected[64 + k] = {0, G[k], 0};
        // Blue shares the green table; the red one differs from it by one at two places, 217
        // against 216 and 131 against 130.
        expected[80 + k] = {0, 0, G[k]};
    }
    // The last entry of four blocks departs from its pattern: 47 would be 254, 254, 0 by the loop.
    // These lines must follow the loop, which would otherwise overwrite them.
    expected[47] = {255, 254, 0};
    expected[63] = {99, 1, 0};
    expected[79] = {0, 99, 2};
    expected[95] = {1, 1, 100};
    const ColourMap* map = find_colour_map("belvane");
    ASSERT_NE(map, nullptr);
    for (int i = 0; i < 256; ++i) {
        const Rgb& e = map->entries[static_cast<std::size_t>(i)];
        if (i >= 96 && i <= 127) {
            // From 84, 84, 84 at entry 96 to 171, 255, 255 at entry 127.
            const double t = (i - 96) / 31.0;
            EXPECT_EQ(e.g, e.b) << i;
            EXPECT_LE(std::abs(e.r - (84 + 87 * t)), 3.0) << i;
            EXPECT_LE(std::abs(e.g - (84 + 171 * t)), 3.0) << i;
        } else if (i >= 128 && i <= 238) {
            // A grey ramp falling from 255 at entry 128 to 1 at entry 238; halfway, at 183, it is
            // 128.
            const double v = 255 - 254 * (i - 128) / 110.0;
            EXPECT_TRUE(e.r == e.g && e.g == e.b) << i;
            EXPECT_LE(std::abs(e.r - v), 2.0) << i;
        } else {
            EXPECT_EQ(std::vector<int>({e.r, e.g, e.b}), expected[static_cast<std::size_t>(i)])
                << i;
        }
    }
}

TEST(ColourMaps, DataColoursSampleTheMap) {
    struct Case {
        int i, n, entry;
    };
    // The cases fit i x 255 / (n - 1) with halves rounded up: 122 of 245 gives 127.5 and so 128,
    // and 42 of 86 gives exactly 126. The first and last colours take the ends of the map. A
    // single colour takes entry 0, where that formula would divide by zero.
    const Case cases[] = {{0, 245, 0}, {122, 245, 128}, {244, 245, 255}, {0, 2, 0}, {1, 2, 255},
                          {1, 3, 128}, {2, 3, 255},     {42, 86, 126},   {0, 1, 0}};
    for (const Case& c : cases) EXPECT_EQ(map_entry_for(c.i, c.n), c.entry) << c.i << " of " << c.n;
}

}  // namespace
