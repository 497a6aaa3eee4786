// The row passes of a conversion on two threads: a reader thread reads the
// next rows through the dataset library and converts them for the output
// variable into a small ring of row buffers, while the calling thread
// writes the rows through netCDF in row order. Reading and writing thus
// overlap, and the result is the serial one: the same values written in
// the same order, and the same first failure.
#ifndef MARIVUE_ROW_PIPELINE_H
#define MARIVUE_ROW_PIPELINE_H

#include <cstddef>
#include <cstdint>

#include <netcdf.h>

// One pass over the rows: the data variable, or the graphics variable.
struct RowPass {
    int dataset = -1;          // the input, open in the dataset library
    int dataset_variable = 0;  // 0 for the data, else the graphics variable
    int netcdf = -1;           // the output, in data mode
    int netcdf_variable = -1;
    // The graphics bytes are written as they are read. The data go out as
    // the output variable's type says: NC_FLOAT (bad values become the
    // float missing value), NC_SHORT (scaled integers) or NC_BYTE (cloud
    // bytes, 0 to 255, kept as 8 bits).
    bool graphics = false;
    nc_type type = NC_NAT;
    int rows = 0;
    int columns = 0;
};

enum class PassFailure {
    none,
    no_memory,  // status is the converter's allocation status
    read,       // status is the dataset library's code
    write,      // status is netCDF's
};

struct PassResult {
    PassFailure failure = PassFailure::none;
    int status = 0;
};

// Copies every row of the pass, rows in increasing order, and returns the
// first failure that the serial order meets: a row that cannot be read
// ends the pass after the rows before it have been written, and a row
// that cannot be written ends it before any later row's failure counts.
// Row buffers take a bounded number of rows, whatever the row count. The
// dataset library is called from one thread at a time (the reader, while
// the pass runs), netCDF from the calling thread only. Without a second
// thread the pass runs serially, with the same result. Prints nothing.
PassResult copy_rows(const RowPass& pass);

// scale_value of each of n values, a whole vector at a time.
void scale_values(const float* values, int16_t* scaled, std::size_t n);

#endif
