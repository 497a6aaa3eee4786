// gdal_fixtures DIRECTORY: writes the driver's test datasets there, for the
// tests that drive GDAL's programs and Python readers.
// gdal_fixtures --scene PATH ROWS COLUMNS plain|compressed: writes one
// infrared scene of that size with varied values, bad pixels and graphics.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fixtures.h"

namespace {

int write_scene(const char* path, const char* rows, const char* columns, const std::string& form) {
    const int r = std::atoi(rows), c = std::atoi(columns);
    if (r < 1 || c < 1 || r > 32767 || c > 32767 || (form != "plain" && form != "compressed")) {
        std::fputs("usage: gdal_fixtures --scene PATH ROWS COLUMNS plain|compressed\n", stderr);
        return 2;
    }
    const DatasetDescription ds = varied(1, r, c);
    if (!write_file(path, form == "plain" ? encode_plain(ds) : encode_compressed(ds))) {
        std::fprintf(stderr, "gdal_fixtures: %s: cannot write file\n", path);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc == 6 && std::string(argv[1]) == "--scene")
        return write_scene(argv[2], argv[3], argv[4], argv[5]);
    if (argc != 2) {
        std::fputs("usage: gdal_fixtures DIRECTORY\n", stderr);
        return 2;
    }
    std::vector<Fixture> fixtures = kind_fixtures();
    for (const char* projection : {"mercator", "linear"})
        fixtures.push_back(grid_fixture(projection));
    for (Fixture& fixture : unmapped_fixtures()) fixtures.push_back(std::move(fixture));
    for (const Fixture& fixture : fixtures) {
        const std::string path = std::string(argv[1]) + "/" + fixture.name;
        if (!write_file(path, fixture.bytes)) {
            std::fprintf(stderr, "gdal_fixtures: %s: cannot write file\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
