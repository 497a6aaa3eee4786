// Conversions read back through the netCDF library: structure, header
// attributes, convention attributes, every pixel and every graphics byte,
// for each kind of dataset, plain and compressed, shifted or not.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <array>
#include <bit>
#include <cstring>

#include "catalogue.h"
#include "dataset_writer.h"
#include "fixtures.h"
#include "marivue.h"

namespace {

constexpr float bad = float_missing;  // what a bad pixel is written as in float mode

// One raw pixel and what the converter writes for it: the float and the
// scaled integer (for cloud data the byte is the raw value itself).
struct Sample {
    // Held as an int so that one field fits both a negative infrared value such as -5 and an
    // unsigned word such as 0xFFFF; build_dataset narrows it to the dataset's own width.
    int raw;  // data value (visible, infrared), word (ancillary) or byte (cloud)
    // Compared bit for bit in check_pixels, so a literal needs enough digits to give exactly the
    // float the converter writes: 0.7500000596046448f for scan time 45 is not the same float as
    // 0.75f.
    float value;
    // The value times 100, rounded with halves away from zero, so 1.125 gives 113; -32768 where
    // the value is missing or the product does not fit 16 bits. Not consulted for cloud data,
    // which has no scaled form.
    int16_t scaled;
};

// One kind of dataset with all that is needed to build it and to check its conversion. The same
// samples fill the input and predict the output, so a new kind is added as one more row of the
// table.
struct KindCase {
    const char* label;
    // Also decides where the pixels are stored: 0 and 1 share a word between data value and
    // graphics, 2 has plain words, 3 has bytes.
    int data_id;
    int16_t channel;  // 0 for the kind's usual channel
    bool raw_counts;  // calibration_type "raw"
    const char* variable;
    // Must hold raw 0: a pixel shifted in from outside the image reads so.
    std::vector<Sample> samples;
};

const std::vector<KindCase>& kind_cases() {
    // clang-format off
    static const std::vector<KindCase> cases = {
        {"infrared", 1, 0, false, "avhrr_ch4",
         {{0, bad, -32768},
          {1, -95.14999389648438f, -9515},
          {984, 0.0f, 0},
          {985, 0.05000615119934082f, 5},
          {1721, 36.850006103515625f, 3685},
          {2047, 69.45000457763672f, 6945},
          {-5, bad, -32768}}},
        {"visible", 0, 0, false, "avhrr_ch1",
         {{0, bad, -32768},
          {1, 0.0f, 0},
          {2, 0.04885198175907135f, 5},
          {921, 44.943824768066406f, 4494},
          {2047, 99.95115661621094f, 9995}}},
        // Counts above 327.67 have no 16-bit scaled integer.
        {"visible raw counts", 0, 0, true, "avhrr_ch1",
         {{0, bad, -32768},
          {1, 0.0f, 0},
          {328, 327.0f, 32700},
          {329, 328.0f, -32768},
          {1024, 1023.0f, -32768},
          {1025, bad, -32768}}},
        {"angle", 2, 103, false, "solar_zenith",
         {{0, bad, -32768},
          {1, 0.0f, 0},
          {145, 1.125f, 113},
          {11521, 90.0f, 9000},
          {0xFFFF, 511.984375f, -32768}}},
        {"scan time", 2, 105, false, "scan_time",
         {{0, 0.0f, 0},
          {2359, 23.983333587646484f, 2398},
          {1230, 12.5f, 1250},
          {45, 0.7500000596046448f, 75},
          {0xFF7E, -1.5f, -150}}},  // -130
        // Bytes above 127 keep their bits; _Unsigned says how to count them.
        {"cloud", 3, 0, false, "cloud",
         {{0, 0, 0}, {1, 1, 1}, {100, 100, 100}, {127, 127, 127}, {128, 128, 128},
          {129, 129, 129}, {255, 255, 255}}},
    };
    // clang-format on
    return cases;
}

// Rows times columns must be at least the longest sample list, seven at present, or the last
// samples would never reach a pixel.
constexpr int rows = 3;
constexpr int columns = fixture_columns;

// Stays within 0 to 15, and each row starts 3 further on than the one before, so swapped rows or
// columns show up: (2, 5) gives 11.
int graphics_at(int r, int c) { return (3 * r + c) % 16; }

// Deals the samples out in row order, starting again when they run out: with seven samples, the
// tenth pixel (position 9) takes sample 2. The builder and the checker both call this, which keeps
// them in step. r and c must lie inside the image, since a negative position would turn into a
// huge index.
std::size_t sample_index(const KindCase& k, int r, int c) {
    return static_cast<std::size_t>(r * columns + c) % k.samples.size();
}

// Shifts go into the header only. The pixels are stored at their unshifted places, so that moving
// them is left to the converter and expected_sample works out the result on its own.
DatasetDescription build_dataset(const KindCase& k, int vertical_shift, int horizontal_shift) {
    DatasetDescription ds = make_dataset(k.data_id, rows, columns);
    // Zero leaves the channel that make_dataset chose.
    if (k.channel != 0) set_attribute(ds, "channel_number", k.channel);
    if (k.raw_counts) set_attribute_text(ds, "calibration_type", "raw");
    set_attribute(ds, "vertical_shift", static_cast<int16_t>(vertical_shift));
    set_attribute(ds, "horizontal_shift", static_cast<int16_t>(horizontal_shift));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const int raw = k.samples[sample_index(k, r, c)].raw;
            const std::size_t at = static_cast<std::size_t>(r * columns + c);
            if (k.data_id <= 1)
                set_pixel(ds, r, c, raw, graphics_at(r, c));
            else if (k.data_id == 2)
                ds.words[at] = static_cast<uint16_t>(raw);
            else
                ds.bytes[at] = static_cast<uint8_t>(raw);
        }
    return ds;
}

// What output pixel (r, c) shows: image pixel (r - v, c - h), or a raw 0.
const Sample& expected_sample(const KindCase& k, int r, int c, int v, int h) {
    // With v = 1 and h = -2, output (1, 0) shows image pixel (0, 2). Output row 0 would need image
    // row -1 and the last two columns would need columns past the edge, so these expect the raw 0
    // sample.
    const int ir = r - v;
    const int ic = c - h;
    if (ir >= 0 && ir < rows && ic >= 0 && ic < columns) return k.samples[sample_index(k, ir, ic)];
    for (const Sample& s : k.samples)
        if (s.raw == 0) return s;
    // A function that returns a value cannot use the fatal assertions, so the failure is recorded
    // and some sample is still returned.
    ADD_FAILURE() << "case without raw 0";
    return k.samples.front();
}

// The ASSERT lines in this and the other check functions leave only that function; the calling
// test goes on to its next check.
void check_structure(int nc, const KindCase& k, nc_type type, bool graphics) {
    // The start values for ngatts and unlimited differ from the expected ones, so a count that was
    // never filled in cannot pass.
    int ndims = 0, nvars = 0, ngatts = -1, unlimited = 0;
    ASSERT_EQ(nc_inq(nc, &ndims, &nvars, &ngatts, &unlimited), NC_NOERR);
    EXPECT_EQ(ndims, 2);
    EXPECT_EQ(nvars, graphics ? 2 : 1);
    EXPECT_EQ(ngatts, 0);
    // The library reports -1 when no dimension is unlimited.
    EXPECT_EQ(unlimited, -1);
    // In order of dimension id, rows first, which the dimids checks below rely on.
    const std::array<std::pair<const char*, std::size_t>, 2> dims = {
        {{"rows", rows}, {"columns", columns}}};
    for (int d = 0; d < 2; ++d) {
        char name[NC_MAX_NAME + 1];
        std::size_t length = 0;
        ASSERT_EQ(nc_inq_dim(nc, d, name, &length), NC_NOERR);
        EXPECT_STREQ(name, dims[d].first);
        EXPECT_EQ(length, dims[d].second);
    }
    // Scaled output carries missing_value, scale_factor and add_offset. Float output has only
    // missing_value, and cloud output only _Unsigned.
    const int conventions = type == NC_SHORT ? 3 : 1;
    const struct {
        const char* name;
        nc_type type;
        int natts;
    } vars[] = {{k.variable, type, MV_NUM_ATTS + conventions}, {"graphics", NC_BYTE, 0}};
    // Variable ids follow the order of definition: data is 0 and graphics, where present, is 1.
    // Without graphics the second entry is not reached.
    for (int v = 0; v < nvars; ++v) {
        char name[NC_MAX_NAME + 1];
        nc_type var_type = NC_NAT;
        int var_ndims = 0, natts = -1;
        int dimids[NC_MAX_VAR_DIMS];
        ASSERT_EQ(nc_inq_var(nc, v, name, &var_type, &var_ndims, dimids, &natts), NC_NOERR);
        EXPECT_STREQ(name, vars[v].name);
        EXPECT_EQ(var_type, vars[v].type);
        // Fatal, because dimids holds only as many entries as the variable has dimensions and two
        // are read next.
        ASSERT_EQ(var_ndims, 2);
        EXPECT_EQ(dimids[0], 0);
        EXPECT_EQ(dimids[1], 1);
        EXPECT_EQ(natts, vars[v].natts);
    }
}

// Attributes are fetched by number, not by name, so a changed order fails as surely as a missing
// one. Attribute i must be catalogue entry i.
void check_attributes(int nc, nc_type type) {
    // The header attributes in catalogue order, each of its kind's type.
    for (int i = 0; i < MV_NUM_ATTS; ++i) {
        char name[NC_MAX_NAME + 1];
        ASSERT_EQ(nc_inq_attname(nc, 0, i, name), NC_NOERR);
        EXPECT_STREQ(name, catalogue[i].name);
        nc_type att_type = NC_NAT;
        ASSERT_EQ(nc_inq_atttype(nc, 0, name, &att_type), NC_NOERR);
        // Indexed by the catalogue's kind: 1 is text, 2 a word, 3 a scaled value stored as float.
        // Slot 0 is a type no stored attribute can have, so an entry of kind 0 would fail.
        const nc_type by_kind[] = {NC_NAT, NC_CHAR, NC_SHORT, NC_FLOAT};
        EXPECT_EQ(att_type, by_kind[catalogue[i].kind]) << name;
    }
    // Then the convention attributes, after all of them.
    struct Convention {
        const char* name;
        nc_type type;
        uint32_t bits;  // the float's bits, or the short's value
    };
    // Stays empty for cloud data, whose single convention attribute is text and is checked
    // separately.
    std::vector<Convention> conventions;
    if (type == NC_SHORT)
        conventions = {{"missing_value", NC_SHORT, 0x8000},
                       {"scale_factor", NC_FLOAT, scale_factor_bits},
                       {"add_offset", NC_FLOAT, 0}};
    if (type == NC_FLOAT) conventions = {{"missing_value", NC_FLOAT, float_missing_bits}};
    if (type == NC_BYTE) {
        // The cloud variable's bytes count 0 to 255.
        EXPECT_EQ(nc_attribute_text(nc, 0, "_Unsigned"), "true");
        // Its number must be MV_NUM_ATTS, the first one free after the header attributes.
        char name[NC_MAX_NAME + 1];
        ASSERT_EQ(nc_inq_attname(nc, 0, MV_NUM_ATTS, name), NC_NOERR);
        EXPECT_STREQ(name, "_Unsigned");
    }
    for (std::size_t i = 0; i < conventions.size(); ++i) {
        const Convention& expected = conventions[i];
        char name[NC_MAX_NAME + 1];
        ASSERT_EQ(nc_inq_attname(nc, 0, MV_NUM_ATTS + static_cast<int>(i), name), NC_NOERR);
        EXPECT_STREQ(name, expected.name);
        nc_type att_type = NC_NAT;
        std::size_t length = 0;
        ASSERT_EQ(nc_inq_att(nc, 0, name, &att_type, &length), NC_NOERR);
        EXPECT_EQ(att_type, expected.type) << name;
        EXPECT_EQ(length, 1u) << name;
        if (att_type == NC_SHORT) {
            int16_t value = 0;
            ASSERT_EQ(nc_get_att_short(nc, 0, name, &value), NC_NOERR);
            // Without the cast -32768 would be sign-extended to 0xFFFF8000 and not match 0x8000.
            EXPECT_EQ(static_cast<uint16_t>(value), expected.bits) << name;
        } else {
            float value = 1.0f;
            ASSERT_EQ(nc_get_att_float(nc, 0, name, &value), NC_NOERR);
            // Comparing bits also tells 0.0 from -0.0, so add_offset has to be positive zero.
            EXPECT_EQ(std::bit_cast<uint32_t>(value), expected.bits) << name;
        }
    }
    int attid = 0;
    // The output must not carry a _FillValue; missing data is announced through missing_value
    // alone.
    EXPECT_EQ(nc_inq_attid(nc, 0, "_FillValue", &attid), NC_ENOTATT);
}

// Reads the whole data variable in its stored type, so the library converts nothing, and compares
// each pixel with the sample that expected_sample names for it.
void check_pixels(int nc, const KindCase& k, nc_type type, int v, int h) {
    constexpr std::size_t n = static_cast<std::size_t>(rows) * columns;
    // All three buffers get full size though only one is read into; the other two stay zero and
    // appear as zeros in the failure message.
    std::vector<float> floats(n);
    std::vector<int16_t> shorts(n);
    std::vector<unsigned char> bytes(n);
    int status = NC_NOERR;
    if (type == NC_FLOAT) status = nc_get_var_float(nc, 0, floats.data());
    if (type == NC_SHORT) status = nc_get_var_short(nc, 0, shorts.data());
    // Read as netCDF's signed bytes, the same 8 bits as the dataset's bytes.
    if (type == NC_BYTE)
        status = nc_get_var_schar(nc, 0, reinterpret_cast<signed char*>(bytes.data()));
    ASSERT_EQ(status, NC_NOERR);
    int wrong = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const Sample& s = expected_sample(k, r, c, v, h);
            const std::size_t at = static_cast<std::size_t>(r * columns + c);
            bool same = true;
            // Compared as bits, so a value one rounding step away counts as wrong.
            if (type == NC_FLOAT)
                same = std::bit_cast<uint32_t>(floats[at]) == std::bit_cast<uint32_t>(s.value);
            if (type == NC_SHORT) same = shorts[at] == s.scaled;
            if (type == NC_BYTE) same = bytes[at] == s.raw;
            // Every mismatch is counted but only the first five are printed, so one broken
            // conversion does not flood the log.
            if (!same && ++wrong <= 5)
                ADD_FAILURE() << "pixel (" << r << ", " << c << ") from raw " << s.raw << ": float "
                              << floats[at] << ", short " << shorts[at] << ", byte "
                              << int{bytes[at]};
        }
    EXPECT_EQ(wrong, 0);
}

// Takes no shift: graphics are expected where they were stored even when the data pixels move.
void check_graphics(int nc) {
    std::vector<unsigned char> graphics(static_cast<std::size_t>(rows) * columns);
    ASSERT_EQ(nc_get_var_uchar(nc, 1, graphics.data()), NC_NOERR);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
            ASSERT_EQ(graphics[static_cast<std::size_t>(r * columns + c)], graphics_at(r, c))
                << "graphics (" << r << ", " << c << ")";
}

// Each combination of kind, encoding, shift and output mode is written, converted by the real
// program and read back. The same two paths serve every round, so later runs convert over an
// existing output.
TEST(Conversion, EveryKindPlainAndCompressedShiftedOrNot) {
    ScratchDir dir;
    const std::string in = dir.file("in.dat");
    const std::string out = dir.file("out.nc");
    // The two directions differ in size and sign, so swapping them or reversing one gives a
    // visibly different image.
    const std::array<std::array<int, 2>, 2> shift_cases = {{{0, 0}, {1, -2}}};
    for (const KindCase& k : kind_cases()) {
        const bool graphics = k.data_id <= 1;
        for (const bool compressed : {false, true}) {
            if (compressed && !graphics) continue;  // only these kinds compress
            for (const auto& [v, h] : shift_cases) {
                const DatasetDescription ds = build_dataset(k, v, h);
                ASSERT_TRUE(write_file(in, compressed ? encode_compressed(ds) : encode_plain(ds)));
                for (const bool scaled : {false, true}) {
                    SCOPED_TRACE(std::string(k.label) + (compressed ? ", compressed" : ", plain") +
                                 ", shift (" + std::to_string(v) + ", " + std::to_string(h) + ")" +
                                 (scaled ? ", scaled" : ", float"));
                    std::vector<std::string> args = {in, out};
                    // The option has to stand before the paths.
                    if (scaled) args.insert(args.begin(), "-i");
                    const ProgramRun run = run_mv2cdf(args, in);
                    ASSERT_EQ(run.status, 0) << run.err;
                    EXPECT_EQ(run.err, "");
                    NetcdfReader nc(out);
                    ASSERT_GE(nc.id, 0);
                    // Cloud data stays bytes even with -i; for the other kinds the option chooses
                    // between short and float.
                    const nc_type type = k.data_id == 3 ? NC_BYTE : scaled ? NC_SHORT : NC_FLOAT;
                    check_structure(nc.id, k, type, graphics);
                    check_attributes(nc.id, type);
                    check_pixels(nc.id, k, type, v, h);
                    if (graphics) check_graphics(nc.id);
                }
            }
        }
    }
}

// Every header attribute of one dataset, by name, type, length and value,
// including texts without a code ("undefined") and negative words.
TEST(Conversion, HeaderAttributeValues) {
    // Which member counts depends on type: text for NC_CHAR, otherwise value. The three helpers
    // below fill in the one that applies and leave the other empty.
    struct Expected {
        const char* name;
        nc_type type;
        const char* text;  // NC_CHAR
        double value;      // NC_SHORT, NC_FLOAT (compared as the float)
    };
    const auto text = [](const char* name, const char* value) {
        return Expected{name, NC_CHAR, value, 0};
    };
    const auto word = [](const char* name, double value) {
        return Expected{name, NC_SHORT, nullptr, value};
    };
    // Takes a double and is narrowed to float at the comparison, since the file stores floats.
    const auto scaled = [](const char* name, double value) {
        return Expected{name, NC_FLOAT, nullptr, value};
    };
    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed" : "plain");
        // clang-format off
        const std::vector<Expected> expected = {
            text("satellite_id", "sorvan-14"), text("satellite_type", "afternoon"),
            text("data_set_type", "lac"), text("projection_type", "mercator"),
            scaled("start_latitude", -30.0), scaled("end_latitude", 45.0),
            scaled("start_longitude", -80.0), scaled("end_longitude", -60.0),
            scaled("resolution", static_cast<float>(147 / 100.0)),
            word("polar_grid_size", 0), word("polar_grid_points", 0),
            word("polar_hemisphere", 0), word("polar_prime_longitude", -45),
            word("grid_ioffset", 0), word("grid_joffset", 0),
            text("composite_type", "none"), text("calibration_type", "albedo_temperature"),
            text("fill_type", "none"), text("channel_number", "avhrr_ch4"),
            text("data_id", "infrared"), text("sun_normalization", "no"),
            text("limb_correction", "no"), text("nonlinearity_correction", "undefined"),
            word("orbits_processed", 1), word("channels_produced", 1),
            word("channel_pixel_size", 2), word("channel_start_block", 0),
            word("channel_end_block", 0), word("ancillaries_produced", 0),
            word("ancillary_pixel_size", 2), word("ancillary_start_block", 0),
            word("ancillary_end_block", 0), word("image_block_size", 0),
            text("compression_type", compressed ? "1b" : "none"),
            word("percent_non_zero", -32768), word("horizontal_shift", 0),
            word("vertical_shift", 0), word("horizontal_skew", 0), word("vertical_skew", 0),
            text("orbit_type", "undefined"), text("orbit_time", "day"), word("start_row", 0),
            word("start_column", 0), word("end_row", rows), word("end_column", columns),
            word("orbit_start_year", 1999), word("orbit_start_day", 312),
            word("orbit_start_month_day", 1108), word("orbit_start_hour_minute", 1423),
            word("orbit_start_second", 5), word("orbit_start_millisecond", 0),
            word("orbit_end_year", 1999), word("orbit_end_day", 312),
            word("orbit_end_month_day", 1108), word("orbit_end_hour_minute", 1437),
            word("orbit_end_second", 41), word("orbit_end_millisecond", 32767),
        };
        // clang-format on
        ASSERT_EQ(expected.size(), static_cast<std::size_t>(MV_NUM_ATTS));

        DatasetDescription ds = make_dataset(1, rows, columns);
        // Latitudes are held in the header as 1/128 degree, so -3840 must come out as -30.0.
        set_attribute(ds, "start_latitude", -30 * 128);
        set_attribute(ds, "polar_prime_longitude", -45);
        set_attribute(ds, "nonlinearity_correction", 7);  // no text for 7
        // The same number marks missing pixels in scaled output, but as a header word it must pass
        // through unchanged.
        set_attribute(ds, "percent_non_zero", -32768);
        set_attribute(ds, "orbit_type", 0);  // no text for 0
        set_attribute(ds, "orbit_end_millisecond", 32767);
        ScratchDir dir;
        const std::string in = dir.file("in.dat");
        const std::string out = dir.file("out.nc");
        ASSERT_TRUE(write_file(in, compressed ? encode_compressed(ds) : encode_plain(ds)));
        // An existing output is replaced.
        ASSERT_TRUE(write_file(out, std::vector<uint8_t>(5000, 'x')));
        const ProgramRun run = run_mv2cdf({in, out}, in);
        ASSERT_EQ(run.status, 0) << run.err;

        NetcdfReader nc(out);
        ASSERT_GE(nc.id, 0);
        int natts = 0;
        ASSERT_EQ(nc_inq_varnatts(nc.id, 0, &natts), NC_NOERR);
        // The header attributes plus missing_value, the only convention attribute of a float
        // conversion.
        ASSERT_EQ(natts, MV_NUM_ATTS + 1);
        for (int i = 0; i < MV_NUM_ATTS; ++i) {
            const Expected& e = expected[static_cast<std::size_t>(i)];
            char name[NC_MAX_NAME + 1];
            ASSERT_EQ(nc_inq_attname(nc.id, 0, i, name), NC_NOERR);
            ASSERT_STREQ(name, e.name);
            nc_type type = NC_NAT;
            std::size_t length = 0;
            ASSERT_EQ(nc_inq_att(nc.id, 0, name, &type, &length), NC_NOERR);
            EXPECT_EQ(type, e.type) << name;
            if (e.type == NC_CHAR) {
                // The stored length leaves out a terminating zero byte.
                EXPECT_EQ(length, std::strlen(e.text)) << name;
                EXPECT_EQ(nc_attribute_text(nc.id, 0, name), e.text);
            } else if (e.type == NC_SHORT) {
                EXPECT_EQ(length, 1u) << name;
                int16_t value = 0;
                ASSERT_EQ(nc_get_att_short(nc.id, 0, name, &value), NC_NOERR);
                EXPECT_EQ(value, e.value) << name;
            } else {
                EXPECT_EQ(length, 1u) << name;
                float value = 0.0f;
                ASSERT_EQ(nc_get_att_float(nc.id, 0, name, &value), NC_NOERR);
                EXPECT_EQ(value, static_cast<float>(e.value)) << name;
            }
        }
    }
}

}  // namespace
