// One small conversion as ncdump, netCDF's own reader, prints its header.
#include <gtest/gtest.h>

#include "dataset_writer.h"
#include "fixtures.h"

namespace {

// An absolute path, so the test does not depend on PATH. A system without the tool there fails the
// test rather than skipping it.
const char* const ncdump = "/usr/bin/ncdump";

// A visible dataset of 2 rows as make_dataset describes it, scaled.
const std::string expected_header =
    "netcdf golden {\n"
    "dimensions:\n"
    "\trows = 2 ;\n"
    "\tcolumns = 140 ;\n"
    "variables:\n"
    "\tshort avhrr_ch1(rows, columns) ;\n"
    "\t\tavhrr_ch1:satellite_id = \"sorvan-14\" ;\n"
    "\t\tavhrr_ch1:satellite_type = \"afternoon\" ;\n"
    "\t\tavhrr_ch1:data_set_type = \"lac\" ;\n"
    "\t\tavhrr_ch1:projection_type = \"mercator\" ;\n"
    "\t\tavhrr_ch1:start_latitude = 30.f ;\n"
    "\t\tavhrr_ch1:end_latitude = 45.f ;\n"
    "\t\tavhrr_ch1:start_longitude = -80.f ;\n"
    "\t\tavhrr_ch1:end_longitude = -60.f ;\n"
    "\t\tavhrr_ch1:resolution = 1.47f ;\n"
    "\t\tavhrr_ch1:polar_grid_size = 0s ;\n"
    "\t\tavhrr_ch1:polar_grid_points = 0s ;\n"
    "\t\tavhrr_ch1:polar_hemisphere = 0s ;\n"
    "\t\tavhrr_ch1:polar_prime_longitude = 0s ;\n"
    "\t\tavhrr_ch1:grid_ioffset = 0s ;\n"
    "\t\tavhrr_ch1:grid_joffset = 0s ;\n"
    "\t\tavhrr_ch1:composite_type = \"none\" ;\n"
    "\t\tavhrr_ch1:calibration_type = \"albedo_temperature\" ;\n"
    "\t\tavhrr_ch1:fill_type = \"none\" ;\n"
    "\t\tavhrr_ch1:channel_number = \"avhrr_ch1\" ;\n"
    "\t\tavhrr_ch1:data_id = \"visible\" ;\n"
    "\t\tavhrr_ch1:sun_normalization = \"no\" ;\n"
    "\t\tavhrr_ch1:limb_correction = \"no\" ;\n"
    "\t\tavhrr_ch1:nonlinearity_correction = \"no\" ;\n"
    "\t\tavhrr_ch1:orbits_processed = 1s ;\n"
    "\t\tavhrr_ch1:channels_produced = 1s ;\n"
    "\t\tavhrr_ch1:channel_pixel_size = 2s ;\n"
    "\t\tavhrr_ch1:channel_start_block = 0s ;\n"
    "\t\tavhrr_ch1:channel_end_block = 0s ;\n"
    "\t\tavhrr_ch1:ancillaries_produced = 0s ;\n"
    "\t\tavhrr_ch1:ancillary_pixel_size = 2s ;\n"
    "\t\tavhrr_ch1:ancillary_start_block = 0s ;\n"
    "\t\tavhrr_ch1:ancillary_end_block = 0s ;\n"
    "\t\tavhrr_ch1:image_block_size = 0s ;\n"
    "\t\tavhrr_ch1:compression_type = \"none\" ;\n"
    "\t\tavhrr_ch1:percent_non_zero = 0s ;\n"
    "\t\tavhrr_ch1:horizontal_shift = 0s ;\n"
    "\t\tavhrr_ch1:vertical_shift = 0s ;\n"
    "\t\tavhrr_ch1:horizontal_skew = 0s ;\n"
    "\t\tavhrr_ch1:vertical_skew = 0s ;\n"
    "\t\tavhrr_ch1:orbit_type = \"descending\" ;\n"
    "\t\tavhrr_ch1:orbit_time = \"day\" ;\n"
    "\t\tavhrr_ch1:start_row = 0s ;\n"
    "\t\tavhrr_ch1:start_column = 0s ;\n"
    "\t\tavhrr_ch1:end_row = 2s ;\n"
    "\t\tavhrr_ch1:end_column = 140s ;\n"
    "\t\tavhrr_ch1:orbit_start_year = 1999s ;\n"
    "\t\tavhrr_ch1:orbit_start_day = 312s ;\n"
    "\t\tavhrr_ch1:orbit_start_month_day = 1108s ;\n"
    "\t\tavhrr_ch1:orbit_start_hour_minute = 1423s ;\n"
    "\t\tavhrr_ch1:orbit_start_second = 5s ;\n"
    "\t\tavhrr_ch1:orbit_start_millisecond = 0s ;\n"
    "\t\tavhrr_ch1:orbit_end_year = 1999s ;\n"
    "\t\tavhrr_ch1:orbit_end_day = 312s ;\n"
    "\t\tavhrr_ch1:orbit_end_month_day = 1108s ;\n"
    "\t\tavhrr_ch1:orbit_end_hour_minute = 1437s ;\n"
    "\t\tavhrr_ch1:orbit_end_second = 41s ;\n"
    "\t\tavhrr_ch1:orbit_end_millisecond = 0s ;\n"
    "\t\tavhrr_ch1:missing_value = -32768s ;\n"
    "\t\tavhrr_ch1:scale_factor = 0.01f ;\n"
    "\t\tavhrr_ch1:add_offset = 0.f ;\n"
    "\tbyte graphics(rows, columns) ;\n"
    "}\n";

// Pins the whole header text, so a change to an attribute's name, type, value or order in the
// output shows up as a difference. The expected text is tied to the conversion below: the dataset
// name, both dimensions and the short type follow from the file name, dataset size and option used
// here.
TEST(Ncdump, HeaderOfAScaledVisibleDataset) {
    ASSERT_TRUE(file_exists(ncdump)) << "ncdump is part of netcdf-bin";
    ScratchDir dir;
    const std::string in = dir.file("small.dat");
    // ncdump takes the name in its first line from the file name without the extension, so
    // golden.nc is what yields "netcdf golden". Renaming the file means changing the expected text
    // too.
    const std::string out = dir.file("golden.nc");
    // Data id 0 gives the visible dataset that the header shows as avhrr_ch1. At 2 bytes a pixel a
    // row takes 280 bytes, so the 136 header bytes stay within row 0.
    ASSERT_TRUE(write_file(in, encode_plain(make_dataset(0, 2, fixture_columns))));
    // The -i option asks for 16-bit scaled integers; without it the variable would be 32-bit
    // floating-point and not the expected short.
    const ProgramRun run = run_mv2cdf({"-i", in, out}, in);
    ASSERT_EQ(run.status, 0) << run.err;

    // The -h option prints the header without the data, so pixel values play no part in the
    // comparison.
    const ProgramRun header = run_program(ncdump, {"-h", out});
    ASSERT_EQ(header.status, 0) << header.err;
    EXPECT_EQ(header.out, expected_header);
    // The -k option prints only the format kind. It needs its own run because the -h text does not
    // tell the classic format from the 64-bit offset one.
    const ProgramRun kind = run_program(ncdump, {"-k", out});
    EXPECT_EQ(kind.out, "classic\n");
}

}  // namespace
