// Small datasets for the driver's tests, made with the dataset writer.
#ifndef MARIVUE_GDAL_FIXTURES_H
#define MARIVUE_GDAL_FIXTURES_H

#include <cstdint>
#include <string>
#include <vector>

#include "dataset_writer.h"

struct Fixture {
    std::string name;  // a file name
    std::vector<uint8_t> bytes;
};

// Varied values, a few bad ones (value 0), and graphics bytes of every
// plane, so that each read shows where a pixel went.
DatasetDescription varied(int data_id, int rows, int columns);

// One dataset of each way the driver shows data: visible and infrared,
// plain, compressed and shifted; an angle, scan time, cloud, raw counts.
// The first is plain infrared, taller than one block.
std::vector<Fixture> kind_fixtures();

// The projection's grid of known lines: graphics plane 2 on the rows
// holding latitudes 35 and 40 north and the columns holding longitudes 75,
// 70 and 65 west, over 30 to 45 north and 80 to 60 west, placed by the
// header's convention (outer edges; columns even in longitude, rows even
// in latitude for "linear" and in ln tan(pi/4 + phi/2) for "mercator").
Fixture grid_fixture(const char* projection);

// Datasets the library cannot place on the map.
std::vector<Fixture> unmapped_fixtures();

#endif
