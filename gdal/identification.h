// Whether the first bytes of a file and its size make a Marivue dataset
// that the library can read: the first check of the driver, made before
// the library is asked to open anything.
#ifndef MARIVUE_GDAL_IDENTIFICATION_H
#define MARIVUE_GDAL_IDENTIFICATION_H

#include <cstddef>
#include <cstdint>

// True when the header bytes (the first header_bytes bytes of a file of
// file_size bytes) hold together as a dataset: the magic byte, a known
// data id, the pixel size of that kind, a known compression type for the
// kinds that can be compressed, rows and columns above 0, and a file long
// enough for a plain image of that size or, compressed, for the shortest
// value and graphics sections of that many pixels.
bool holds_together(const uint8_t* header, std::size_t header_bytes, uint64_t file_size);

#endif
