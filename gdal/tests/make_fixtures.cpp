// gdal_fixtures DIRECTORY: writes the driver's test datasets there, for the
// tests that drive GDAL's programs and Python readers.
#include <cstdio>
#include <string>

#include "fixtures.h"

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fputs("usage: gdal_fixtures DIRECTORY\n", stderr);
        return 2;
    }
    std::vector<Fixture> fixtures = kind_fixtures();
    for (const char* projection : {"mercator", "linear"}) fixtures.push_back(grid_fixture(projection));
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
