// Whether the first bytes of a file and its size make a Marivue dataset
// that the library can read: the first check of the driver, made before
// the library is asked to open anything.
#ifndef MARIVUE_GDAL_IDENTIFICATION_H
#define MARIVUE_GDAL_IDENTIFICATION_H

#include <cstddef>
#include <cstdint>

// The smallest size of a file whose first header_bytes bytes are these,
// when they hold together as a dataset's header: the magic byte, a known
// data id, the pixel size of that kind, a known compression type for the
// kinds that can be compressed, rows and columns above 0. The size is that
// of a plain image of rows and columns or, compressed, of the header block
// and the shortest value and graphics sections of that many pixels.
// 0 when the header does not hold together.
uint64_t least_file_size(const uint8_t* header, std::size_t header_bytes);

#endif
