// satpy_fixtures DIRECTORY: small scenes for the satpy reader's tests,
// made with the dataset writer.
//
// Three passes of one satellite over one mercator grid, a file per
// channel as a receiving station writes them (pass1_ch1.mvd, ...), then
// for the first pass every other kind, and datasets of other grids:
//   passN_ch1, passN_ch2, passN_ch4      N = 1, 2, 3; 15:23, 17:03, 18:43
//   pass1_ch3a, pass1_ch3b, pass1_ch5    channel 3 as visible and infrared
//   pass1_mcsst, pass1_solzen, pass1_satzen, pass1_relaz, pass1_scanang,
//   pass1_scantime, pass1_cloud
//   raw_ch1, raw_ch4                     calibration_type raw
//   sunnorm_ch1                          sun_normalization yes
//   compressed_ch4                       pass1_ch4, compressed
//   linear_ch4, polar_ch4, unmapped_ch4  other projections
//   across180_ch4                        linear, 170 E to 170 W
// Values vary by pixel and pass; one pixel in 37 of channels 1 to 5 is
// bad (data value 0).
#include <cstdio>
#include <string>
#include <vector>

#include "dataset_writer.h"

namespace {

constexpr int rows = 40;
constexpr int columns = 140;  // the header row of a plain cloud file holds the 136 header bytes

struct Pass {
    int hour_minute;
    int end_hour_minute;
};
constexpr Pass passes[] = {{1523, 1537}, {1703, 1717}, {1843, 1857}};

void set_times(DatasetDescription& ds, const Pass& pass) {
    set_attribute(ds, "orbit_start_hour_minute", static_cast<int16_t>(pass.hour_minute));
    set_attribute(ds, "orbit_start_second", 7);
    set_attribute(ds, "orbit_start_millisecond", 250);
    set_attribute(ds, "orbit_end_hour_minute", static_cast<int16_t>(pass.end_hour_minute));
    set_attribute(ds, "orbit_end_second", 41);
    set_attribute(ds, "orbit_end_millisecond", 0);
}

// Visible or infrared values between low and low + span, different for
// every channel and pass, with bad pixels.
DatasetDescription counts(int data_id, const char* channel, int seed, int low, int span) {
    DatasetDescription ds = make_dataset(data_id, rows, columns);
    set_attribute_text(ds, "channel_number", channel);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const int at = r * columns + c;
            const int value = (at + seed) % 37 == 0 ? 0 : low + (r * 13 + c * 7 + seed * 29) % span;
            set_pixel(ds, r, c, value, 0);
        }
    return ds;
}

DatasetDescription ancillary(const char* channel, int seed) {
    DatasetDescription ds = make_dataset(2, rows, columns);
    set_attribute_text(ds, "channel_number", channel);
    const bool scan_time = std::string(channel) == "scan_time";
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            // An angle word is 1 + 128 x degrees; a scan time hour x 100 + minute.
            const int word =
                scan_time ? 1523 + r / 4 : 1 + (1000 + r * 60 + c * 17 + seed * 5) % 9000;
            ds.words[static_cast<std::size_t>(r * columns + c)] = static_cast<uint16_t>(word);
        }
    return ds;
}

struct File {
    std::string name;
    std::vector<uint8_t> bytes;
};

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fputs("usage: satpy_fixtures DIRECTORY\n", stderr);
        return 2;
    }
    std::vector<File> files;
    for (int p = 0; p < 3; ++p) {
        const std::string prefix = "pass" + std::to_string(p + 1) + "_";
        DatasetDescription ch1 = counts(0, "avhrr_ch1", p, 200, 1500);
        DatasetDescription ch2 = counts(0, "avhrr_ch2", p + 5, 150, 1600);
        DatasetDescription ch4 = counts(1, "avhrr_ch4", p + 9, 1000, 900);
        for (DatasetDescription* ds : {&ch1, &ch2, &ch4}) set_times(*ds, passes[p]);
        files.push_back({prefix + "ch1.mvd", encode_plain(ch1)});
        files.push_back({prefix + "ch2.mvd", encode_plain(ch2)});
        files.push_back({prefix + "ch4.mvd", encode_plain(ch4)});
        if (p != 0) continue;
        files.push_back({"compressed_ch4.mvd", encode_compressed(ch4)});
        DatasetDescription raw1 = ch1, raw4 = ch4, normalized = ch1;
        set_attribute_text(raw1, "calibration_type", "raw");
        set_attribute_text(raw4, "calibration_type", "raw");
        set_attribute_text(normalized, "sun_normalization", "yes");
        files.push_back({"raw_ch1.mvd", encode_plain(raw1)});
        files.push_back({"raw_ch4.mvd", encode_plain(raw4)});
        files.push_back({"sunnorm_ch1.mvd", encode_plain(normalized)});
        for (const char* projection : {"linear", "polar", "unmapped"}) {
            DatasetDescription other = ch4;
            set_attribute_text(other, "projection_type", projection);
            files.push_back({std::string(projection) + "_ch4.mvd", encode_plain(other)});
        }
        DatasetDescription across = ch4;  // 170 E to 170 W
        set_attribute_text(across, "projection_type", "linear");
        set_attribute(across, "start_longitude", 170 * 128);
        set_attribute(across, "end_longitude", -170 * 128);
        files.push_back({"across180_ch4.mvd", encode_plain(across)});

        std::vector<std::pair<std::string, DatasetDescription>> more = {
            {"ch3a", counts(0, "avhrr_ch3", 17, 100, 1200)},
            {"ch3b", counts(1, "avhrr_ch3", 19, 1100, 700)},
            {"ch5", counts(1, "avhrr_ch5", 23, 1000, 900)},
            {"mcsst", counts(1, "mcsst", 29, 1100, 500)},
            {"solzen", ancillary("solar_zenith", 1)},
            {"satzen", ancillary("sat_zenith", 2)},
            {"relaz", ancillary("rel_azimuth", 3)},
            {"scanang", ancillary("scan_angle", 4)},
            {"scantime", ancillary("scan_time", 5)},
        };
        DatasetDescription cloud = make_dataset(3, rows, columns);
        for (std::size_t i = 0; i < cloud.bytes.size(); ++i)
            cloud.bytes[i] = static_cast<uint8_t>(i % 251);
        more.emplace_back("cloud", cloud);
        for (auto& [name, ds] : more) {
            set_times(ds, passes[p]);
            files.push_back({prefix + name + ".mvd", encode_plain(ds)});
        }
    }
    for (const File& file : files) {
        const std::string path = std::string(argv[1]) + "/" + file.name;
        if (!write_file(path, file.bytes)) {
            std::fprintf(stderr, "satpy_fixtures: %s: cannot write file\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
