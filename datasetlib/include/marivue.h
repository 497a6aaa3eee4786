// The Marivue dataset library: read plain and compressed satellite image
// datasets through a small netCDF-like model of dimensions, variables and
// attributes, and rewrite compressed datasets opened for writing.
//
// Every operation returns a status: MV_NOERR (0) or one of the error codes
// below, whose text mv_strerror gives. Outputs go through caller-owned
// pointers; outputs documented as optional may be null. An operation that
// fails writes its outputs only as far as its steps got.
#ifndef MARIVUE_H
#define MARIVUE_H

#include <stdint.h>

/* Symbols of the shared library: only the mv_ interface is exported. */
#if defined(MV_BUILDING_LIBRARY) && defined(__GNUC__)
#define MV_EXPORT __attribute__((visibility("default")))
#else
#define MV_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Error codes. Append only: the numbers are part of the interface.
enum {
    MV_NOERR = 0,
    MV_ECREATE = 1,           // cannot create dataset
    MV_ECMODE = 2,            // invalid creation mode
    MV_EACCESS = 3,           // cannot access dataset
    MV_EAMODE = 4,            // invalid access mode
    MV_ENOTINDEFINE = 5,      // dataset not in define mode
    MV_EBADID = 6,            // invalid dataset id
    MV_EENDDEF = 7,           // call to mv_enddef failed
    MV_EDIMDEFINED = 8,       // dimension already defined
    MV_EDIMSIZE = 9,          // dimension must be greater than 0
    MV_EBADDIM = 10,          // invalid dimension
    MV_EVARDEFINED = 11,      // variable already defined (only 1 allowed)
    MV_EBADTYPE = 12,         // invalid data type
    MV_ENDIMS = 13,           // invalid number of dimensions
    MV_EBADDIMID = 14,        // invalid dimension id
    MV_EBADVAR = 15,          // invalid variable
    MV_EBADVARID = 16,        // invalid variable id
    MV_EINDEX = 17,           // variable index is out of range
    MV_ERANGE = 18,           // variable value is out of range
    MV_EINDEFINE = 19,        // dataset in define mode
    MV_EBADATT = 20,          // invalid attribute
    MV_EATTVALUE = 21,        // invalid attribute value
    MV_ENOMEM = 22,           // failed to allocate memory
    MV_EMAXOPEN = 23,         // maximum open file limit reached
    MV_EEXIST = 24,           // cannot create, dataset exists
    MV_EHEADER = 25,          // header creation failed
    MV_EMAGIC = 26,           // wrong magic number, unrecognized format
    MV_ENOMAGIC = 27,         // cannot read magic number
    MV_EUNKNOWN = 28,         // unknown error
    MV_EBADATTID = 29,        // invalid attribute id
    MV_EREADDIM = 30,         // error reading dimension
    MV_EREADATT = 31,         // error reading attribute
    MV_EREADDATA = 32,        // error reading data
    MV_EWRITEDIM = 33,        // error writing dimension
    MV_EWRITEATT = 34,        // error writing attribute
    MV_EWRITEDATA = 35,       // error writing data
    MV_ENODIM = 36,           // dimension must be defined
    MV_ENOVAR = 37,           // data variable must be defined
    MV_EINTERNAL = 38,        // internal consistency error
    MV_EDATAID = 39,          // unsupported data id in header
    MV_ECHANNEL = 40,         // unsupported channel number in header
    MV_EREADONLY = 41,        // dataset opened read-only
    MV_EATTTYPE = 42,         // attribute type mismatch
    MV_EPIXELSIZE = 43,       // unsupported pixel size in header
    MV_ECALIBRATION = 44,     // unsupported calibration type in header
    MV_EUNCOMPRESSED = 45,    // error manipulating uncompressed file
    MV_ECOMPRESSED = 46,      // error manipulating compressed file
    MV_ECOMPRESSION = 47,     // unsupported compression type in header
    MV_ECOMPRESSBYTE0 = 48,   // error in compressed file, byte 0
    MV_EATTLEN = 49,          // invalid attribute length
    MV_ESHIFTWRITE = 50,      // cannot write data to file with non-zero navigational shifts
    MV_EATTREADONLY = 51,     // attribute is read-only
    MV_LAST_ERROR = MV_EATTREADONLY
};

// Type codes of values and attribute kinds.
enum {
    MV_BYTE = 0,   // unsigned 8-bit
    MV_TEXT = 1,   // text from an enumeration
    MV_SHORT = 2,  // signed 16-bit
    MV_FLOAT = 3,  // 32-bit float (scaled header words, calibrated data)
};

// Access modes of mv_open.
enum { MV_READ = 0, MV_WRITE = 1 };

enum {
    MV_MAX_OPEN = 100,  // slots in the handle table
    MV_NUM_ATTS = 57,   // attributes of the data variable
};
#define MV_BAD_VALUE (-999.0f)

// --- Lifecycle ----------------------------------------------------------

// Opens the dataset at path, read-only (MV_READ) or read-write (MV_WRITE),
// and stores its id, the lowest free slot, in *id. Returns 4 for a bad
// mode, 23 when all slots are taken, 3 when the file cannot be opened,
// 27/26 for a missing or wrong magic byte, 31 for an unreadable header
// word, 39 for an unknown data_id, 43 for a bad pixel size, 22 for no
// memory. A failed open leaves no slot taken, no file open and *id as is.
MV_EXPORT int mv_open(const char* path, int mode, int* id);

// Closes the dataset. A dataset opened read-write that was expanded from
// its compressed form is compressed back into its file first. Returns 6
// for an id not open; 7, 31 or a recompression code leave it open.
MV_EXPORT int mv_close(int id);

// Leaves define mode, filling the dataset out to its full size.
// Returns 6, 5 (not in define mode), 36, 37, 31, 46 or 35.
MV_EXPORT int mv_enddef(int id);

// The message of an error code; "unknown error" outside 0..51. Static.
MV_EXPORT const char* mv_strerror(int code);

// --- Inquiry ------------------------------------------------------------

// Id of dimension "rows" (0) or "columns" (1). Returns 6 or 10.
MV_EXPORT int mv_inq_dimid(int id, const char* name, int* dimid);

// Name (optional, 8 bytes suffice) and length (optional, read afresh from
// the file) of a dimension. Returns 6, 14 or 30.
MV_EXPORT int mv_inq_dim(int id, int dimid, char* name, int* length);

// Id of the data variable (0, found only under its own channel name) or
// of "graphics" (1). Returns 6, 15 or 31.
MV_EXPORT int mv_inq_varid(int id, const char* name, int* varid);

// Describes a variable; every output is optional. Names need 14 bytes.
// Returns 6, 16, 31, 38 or 40.
MV_EXPORT int mv_inq_var(int id, int varid, char* name, int16_t* type, int* ndims,
               int dimids[2], int* natts);

// Name of attribute number attnum (0..56) of the data variable; names
// need 24 bytes. Returns 6, 16 or 29.
MV_EXPORT int mv_inq_attname(int id, int varid, int attnum, char* name);

// Kind (optional) and length (optional: characters of a text, else 1) of
// an attribute. Returns 6, 16, 20, 21, 31 or 38.
MV_EXPORT int mv_inq_att(int id, int varid, const char* name, int16_t* kind, int* length);

// Text of a text attribute, NUL-terminated; texts need 19 bytes.
// Returns 6, 16, 20, 42, 31 or 21.
MV_EXPORT int mv_get_att_text(int id, int varid, const char* name, char* text);

// Value of a 16-bit integer attribute. Returns 6, 16, 20, 31, 42 or 38.
MV_EXPORT int mv_get_att_short(int id, int varid, const char* name, int16_t* value);

// Value of an integer or scaled attribute as a float.
// Returns 6, 16, 20, 31, 42 or 38.
MV_EXPORT int mv_get_att_float(int id, int varid, const char* name, float* value);

// --- Data ---------------------------------------------------------------

// Reads a window (start = first row, first column; count = rows, columns)
// of a variable, row-major, into out. The data variable comes calibrated
// and shifted, with MV_BAD_VALUE for bad pixels; "graphics" gives the
// graphics byte (0..15) of each pixel, unshifted. Returns 6, 19, 17, 31,
// 47, a decompression code, 16, 22, 32, 18 or 40.
MV_EXPORT int mv_get_vara_float(int id, int varid, const uint32_t start[2],
                      const uint32_t count[2], float* out);

// As mv_get_vara_float, into bytes: graphics bytes, or the bytes of a
// cloud dataset; 18 for the calibrated kinds.
MV_EXPORT int mv_get_vara_uchar(int id, int varid, const uint32_t start[2],
                      const uint32_t count[2], unsigned char* out);

#ifdef __cplusplus
}
#endif

#endif
