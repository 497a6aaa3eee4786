// The Marivue dataset library: reads plain and compressed satellite image
// datasets through a small netCDF-like model of two dimensions ("rows",
// "columns"), a data variable, a "graphics" variable and 57 attributes, and
// rewrites compressed datasets opened for writing when they are closed.
// The header compiles as C99 and as C++; every function has C linkage.
//
// Statuses. Every operation but mv_strerror returns MV_NOERR (0) or one of
// the MV_E* codes below, whose text mv_strerror gives. An operation checks
// in a fixed order (the dataset id first, MV_EBADID, then the variable or
// dimension, then the rest) and returns the first failure; the statuses
// each can return are listed with it in that order.
//
// Outputs go through pointers that the caller owns and sizes; the library
// keeps none of them. Outputs marked "or NULL" may be null pointers and are
// then not written; every other pointer argument must be valid. A failed
// operation writes its outputs only as far as its steps got (as said per
// function) and leaves the dataset open and as it was.
//
// The header. mv_open reads the dataset's header once, and every header
// word that any later call uses (dimensions, the variable's name,
// attributes, calibration, shifts, compression) comes from that copy, as
// in netCDF: all answers about an open dataset agree with one another.
// Changes that others make to the header on disk after the open are not
// seen; open the dataset again to see them. (Earlier versions read the
// words afresh at each call.) The pixels of a plain dataset are read from
// the file at each window read.
//
// Thread safety. The library needs no locking by the caller for:
//  - any number of threads each using different datasets at the same time;
//    their calls do not wait on one another;
//  - several threads using the same dataset at the same time for inquiry,
//    attribute reads and window reads of either variable: the first window
//    read of a compressed dataset prepares it exactly once (see
//    mv_get_vara_float), whichever thread gets there first, and the others
//    wait for that and then read; after that, threads decode different
//    rows of one compressed dataset at the same time, with no lock;
//  - mv_open and mv_close of different datasets at the same time, and each
//    against any call on other datasets; mv_strerror at any time.
// What remains the caller's job: no call on a dataset id may overlap
// mv_close or mv_enddef of that same id (a closed id can be handed out
// again by the next mv_open, so a late call could reach another dataset),
// and the caller's buffers must not be shared between concurrent calls.
//
// fork(). A child process may use the datasets its parent had open, even
// when another thread of the parent was preparing one for its first read
// at that moment: the child does that work again itself rather than wait
// for a thread it does not have. A dataset opened with MV_WRITE should be
// closed by one of the two processes only, since mv_close writes it back.
//
// The environment: reads of datasets opened with MV_READ never use it. The
// first open reads MARIVUE_NUM_THREADS (see mv_set_threads). The
// call that makes the expanded copy of a compressed dataset opened with
// MV_WRITE (its first window read) reads TMPDIR on the calling thread,
// never on a thread of the library's own. As with every function that
// reads the environment, no thread may change it (setenv, putenv,
// unsetenv, or os.environ in Python) while another is in such a call; set
// TMPDIR before starting the threads that read.
#ifndef MARIVUE_H
#define MARIVUE_H

#include <stddef.h>
#include <stdint.h>

// Symbols of the shared library: only the mv_ interface is exported.
#if defined(MV_BUILDING_LIBRARY) && defined(__GNUC__)
#define MV_EXPORT __attribute__((visibility("default")))
#else
#define MV_EXPORT
#endif

// The library's version: these macros for the header that a program was
// compiled with, mv_inq_libvers() for the library it runs with.
#define MV_VERSION_MAJOR 1
#define MV_VERSION_MINOR 3
#define MV_VERSION_PATCH 0
#define MV_VERSION_STRING "1.3.0"

#ifdef __cplusplus
extern "C" {
#endif

// Error codes. Append only: the numbers are part of the interface.
// clang-format off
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
    MV_ENOGEOLOC = 52,        // no geolocation for this projection
    MV_EGEOLOC = 53,          // header extent cannot be geolocated
    MV_ECHANGED = 54,         // dataset file replaced since it was opened
    MV_ENOTIME = 55,          // orbit time words name no time
    MV_LAST_ERROR = MV_ENOTIME
};
// clang-format on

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
    // Once the number of slots in the handle table; there is no such limit
    // now (see mv_open), and the name stays for programs that use it.
    MV_MAX_OPEN = 100,
    MV_NUM_ATTS = 57,  // attributes of the data variable
};
#define MV_BAD_VALUE (-999.0f)

// --- Lifecycle --------------------------------------------------------

// Opens the dataset at path, read-only (MV_READ) or read-write (MV_WRITE;
// the file must exist and is neither created nor truncated), and stores
// its id in *id: the lowest id not in use, from 0. Any number of datasets
// may be open at once, as far as memory and the system's descriptors
// allow (each dataset opened by path or descriptor holds one; those
// opened from memory or a function hold none). Nothing else is checked
// than the magic byte, data_id, the pixel size and that those header
// words can be read; rows and columns are taken as stored.
// Statuses: MV_EAMODE (mode not MV_READ or MV_WRITE), MV_EMAXOPEN (the
// process or the system can open no more files, errno EMFILE or ENFILE),
// MV_EACCESS (the file cannot be opened; errno says why), MV_ENOMAGIC
// (empty file), MV_EMAGIC (first byte not the magic byte), MV_ENOMEM,
// MV_EREADATT (a header word cannot be read), MV_EDATAID (data_id not
// 0..3), MV_EPIXELSIZE. A failed open takes no id, leaves no file open
// and leaves *id as it was.
//
// A dataset opened read-only by path or descriptor is read from the file
// it was opened on, as it was then: a window read that finds the file
// written since (rewritten in place, cut, or cut and grown again: a new
// size or modification time) fails with MV_ECHANGED, or MV_EREADDATA
// when the file is shorter than it was, and gives no window; open the
// dataset again to read the new file. A file put in the dataset's place
// by a rename is not the file opened, which is still read as it was.
MV_EXPORT int mv_open(const char* path, int mode, int* id);

// Opens, read-only, the dataset that the descriptor fd is open on, as
// mv_open(path, MV_READ) would. The library reads its own duplicate of fd
// by position (the caller may close fd at once; its file offset is
// neither used nor moved). name: how the caller names the dataset, or
// NULL; the library prints nothing and keeps no copy: the caller's
// messages use it.
// Statuses: MV_EMAXOPEN (no descriptor for the duplicate), MV_EACCESS (fd
// is not an open descriptor), then as mv_open.
MV_EXPORT int mv_open_fd(const char* name, int fd, int* id);

// Opens, read-only, the dataset held in memory at data, size bytes, which
// must stay there, unchanged, until the dataset is closed. Statuses as
// mv_open's after the file is opened.
MV_EXPORT int mv_open_memory(const char* name, const void* data, size_t size, int* id);

// A source of a dataset's bytes for mv_open_source. read_at copies up to
// n bytes from offset into buffer and returns how many it copied (fewer
// than n only at the end of the data, 0 there) or minus an errno value
// (for instance -EIO) on failure; it is never asked for bytes at or past
// size. It is called from several threads at once, for different parts
// of the data, unless serial is not 0: then never from two at once.
// release, or NULL, is called once with user when mv_close or mv_abort
// ends the dataset (never when mv_open_source fails: the source stays
// the caller's then).
// read_ranges, or NULL, reads count ranges at once: sizes[i] bytes from
// offsets[i] into buffers[i], the offsets increasing and every range within
// size; it returns 0 when every range was read whole, or minus an errno
// value. For sources where each request costs more than its bytes (HTTP):
// the library then asks for the rows of a narrow window of a plain dataset
// in one call rather than one read_at each. It is called as read_at is
// (under the same rule for serial sources).
typedef struct mv_source {
    int64_t (*read_at)(void* user, void* buffer, size_t n, int64_t offset);
    void* user;
    int64_t size;  // bytes of the dataset
    void (*release)(void* user);
    int serial;
    int (*read_ranges)(void* user, int count, void* const* buffers, const size_t* sizes,
                       const int64_t* offsets);
} mv_source;

// Opens, read-only, the dataset whose bytes *source gives (copied: the
// record itself need not outlive the call). The data must stay the same
// while the dataset is open; the library reads what read_at gives.
// A read whose read_at fails returns the library's status for it
// (MV_EREADDATA for a window, MV_ENOMAGIC or MV_EREADATT at the open)
// with errno set to the source's reason.
// Statuses: MV_EACCESS (source NULL, no read_at, or a negative size; errno
// EINVAL), then as mv_open after the file is opened.
MV_EXPORT int mv_open_source(const char* name, const mv_source* source, int* id);

// Closes the dataset and frees its id. A dataset opened with MV_WRITE that
// was expanded from its compressed form by a read is compressed back into
// its file first, and its expanded copy goes; a dataset opened with
// MV_READ is closed without touching its file.
// The file written back is the one mv_open opened: mv_open resolves the
// path once (through symbolic links, against the working folder of that
// moment) and keeps its folder open, so that neither a later chdir nor a
// renamed folder sends the rewrite elsewhere. The new file takes the old
// one's permissions and replaces it in one step; at no moment is it more
// open than that. The umask is never read or changed. It takes the old
// file's owner and group where the process may (root: both; another
// user: the group, if one of its own); where it may not, the file is the
// writer's, and the close succeeds all the same. The rewrite gives the
// name a new file rather than writing into the old one: other hard links
// of the dataset keep the old file, as it was, and an open descriptor of
// it still reads the old bytes.
// Statuses: MV_EBADID (not open); MV_EENDDEF (a pending mv_enddef failed),
// MV_EREADATT, or a status of recompression (MV_ENOMEM, MV_EREADDATA,
// MV_EWRITEDATA, MV_EUNCOMPRESSED, MV_ECOMPRESSED): after these the
// dataset stays open under the same id and mv_close may be called again.
// MV_ECHANGED: the dataset's name no longer holds the file that was
// opened, as it was then (another writer replaced, removed, renamed or
// wrote it since); nothing is written, every file is left as it is, and
// the dataset is closed all the same, since trying again could not
// succeed and the rewrite holds nothing that the opened file lacks.
MV_EXPORT int mv_close(int id);

// Ends the dataset and frees its id, as mv_close does, but writes nothing
// back: for a dataset opened with MV_WRITE whose rewrite cannot succeed,
// or is not wanted, in the manner of nc_abort. Its expanded copy goes; the
// file stays as the last completed write left it (windows already
// written into a plain dataset stay written). Never fails but for
// MV_EBADID.
MV_EXPORT int mv_abort(int id);

// Whether reads may use threads of the library's own, beside the
// caller's: a read-ahead thread in the first read of a large compressed
// dataset, a second decoding thread for large windows. allowed 0 keeps
// every read on the calling thread; any other value lets the library use
// its threads (the default). Before this is called, the first open reads
// the environment variable MARIVUE_NUM_THREADS: "1" (or "0") keeps reads
// on the calling threads; a larger number or "ALL_CPUS" lets the library
// use its own. Results are the same either way. Takes effect for the
// reads that start after it. Never fails.
MV_EXPORT int mv_set_threads(int allowed);
// Stores in *allowed (or NULL) whether reads may use threads of their own:
// 1 or 0. Never fails.
MV_EXPORT int mv_inq_threads(int* allowed);

// Takes the dataset out of define mode, filling its file out to the full
// image size. No operation of this library puts a dataset into define
// mode, so on a dataset from mv_open it returns MV_ENOTINDEFINE.
// Statuses: MV_EBADID, MV_ENOTINDEFINE, MV_ENODIM, MV_ENOVAR,
// MV_EREADATT, MV_ECOMPRESSED, MV_EWRITEDATA.
MV_EXPORT int mv_enddef(int id);

// The message of a status: a static text that lives as long as the
// process and is never freed; "unknown error" for codes outside
// 0..MV_LAST_ERROR. Never fails.
MV_EXPORT const char* mv_strerror(int code);

// The version of the library in use, as "MAJOR.MINOR.PATCH": a static
// text. Never fails.
MV_EXPORT const char* mv_inq_libvers(void);

// --- Inquiry ----------------------------------------------------------

// Stores in *dimid the id of the dimension named exactly "rows" (0) or
// "columns" (1). A dimension whose stored length is -1 is not defined.
// Statuses: MV_EBADID, MV_EBADDIM (no such name, or not defined).
MV_EXPORT int mv_inq_dimid(int id, const char* name, int* dimid);

// Name (or NULL; 8 bytes suffice) and length (or NULL; the stored 16-bit
// word with its sign, as mv_open read it) of dimension dimid.
// Statuses: MV_EBADID, MV_EBADDIMID (not 0 or 1, or not defined),
// MV_EREADDIM (the name is then already written).
MV_EXPORT int mv_inq_dim(int id, int dimid, char* name, int* length);

// Stores in *varid the id of the variable named name: 1 for "graphics"
// (visible and infrared datasets only), 0 for the data variable, which is
// found only under the text of the dataset's own channel_number (for
// instance "avhrr_ch4").
// Statuses: MV_EBADID, MV_EBADVAR (no such variable), MV_EREADATT.
MV_EXPORT int mv_inq_varid(int id, const char* name, int* varid);

// Describes variable varid; every output is "or NULL". name: 14 bytes
// suffice; type: MV_FLOAT for the data variable of visible, infrared and
// ancillary datasets, MV_BYTE for a cloud dataset's and for "graphics";
// ndims: 2; dimids: {0, 1}; natts: MV_NUM_ATTS for the data variable, 0 for
// "graphics". Outputs are written in the order name, type, natts, ndims,
// dimids; a failure leaves the earlier ones written.
// Statuses: MV_EBADID, MV_EBADVARID (not 0, or 1 without graphics),
// MV_EREADATT, MV_ECHANNEL (name wanted, channel_number has no text),
// MV_EINTERNAL.
MV_EXPORT int mv_inq_var(int id, int varid, char* name, int16_t* type, int* ndims, int dimids[2],
                         int* natts);

// Copies into name the name of attribute number attnum, 0..MV_NUM_ATTS-1,
// of the data variable (24 bytes suffice). Attribute numbers follow the
// format's order, which is also the order the attributes are listed in.
// Statuses: MV_EBADID, MV_EBADATTID (variable 1, or attnum out of range),
// MV_EBADVARID (any other variable).
MV_EXPORT int mv_inq_attname(int id, int varid, int attnum, char* name);

// Kind (or NULL: MV_TEXT, MV_SHORT or MV_FLOAT) and length (or NULL: the
// characters of a text without its NUL, else 1) of the named attribute of
// the data variable.
// Statuses: MV_EBADID, MV_EBADATT (variable 1 or unknown name),
// MV_EBADVARID (any other variable), MV_EREADATT, MV_EATTVALUE (the stored
// code has no text), MV_EINTERNAL. The kind stays written when the length
// fails.
MV_EXPORT int mv_inq_att(int id, int varid, const char* name, int16_t* kind, int* length);

// Copies the text of a text attribute, with its NUL, into text (19 bytes
// suffice). The kind is checked before the header word is read.
// Statuses: MV_EBADID, MV_EBADATT, MV_EBADVARID, MV_EATTTYPE (not a text
// attribute), MV_EREADATT, MV_EATTVALUE (no text for the stored code; text
// is then untouched).
MV_EXPORT int mv_get_att_text(int id, int varid, const char* name, char* text);

// Stores in *value the word of a 16-bit integer attribute. The header word
// is read before the kind is checked.
// Statuses: MV_EBADID, MV_EBADATT, MV_EBADVARID, MV_EREADATT, MV_EATTTYPE
// (a text or scaled attribute), MV_EINTERNAL.
MV_EXPORT int mv_get_att_short(int id, int varid, const char* name, int16_t* value);

// Stores in *value an integer attribute as a float, or a scaled attribute
// as its stored word divided by its divisor. The header word is read
// before the kind is checked.
// Statuses: MV_EBADID, MV_EBADATT, MV_EBADVARID, MV_EREADATT, MV_EATTTYPE
// (a text attribute), MV_EINTERNAL.
MV_EXPORT int mv_get_att_float(int id, int varid, const char* name, float* value);

// --- Format rules -------------------------------------------------------
//
// What a program needs to know of the format beyond the netCDF-like
// model, asked here rather than read from header words at their offsets:
// whether a file's first bytes begin a dataset and how large its file must
// be, when its orbit began and ended, and which physical quantity each
// variable holds.

// data_id codes: the kind of data a dataset holds.
enum { MV_VISIBLE = 0, MV_INFRARED = 1, MV_ANCILLARY = 2, MV_CLOUD = 3 };

// The header words lie in the first MV_HEADER_BYTES bytes of a file, plain
// or compressed.
enum { MV_HEADER_BYTES = 136 };

typedef struct mv_identification {
    int kind;           // MV_VISIBLE..MV_CLOUD
    int compressed;     // 1 when the image is stored compressed, else 0
    int rows, columns;  // the image's dimensions, both above 0
    int pixel_size;     // bytes of a pixel as stored plain: 2, or 1 for cloud data
    // The least size in bytes of a file with this header that holds its
    // whole image: for a plain file, a header row and the image rows,
    // (rows + 1) x columns x pixel_size; for a compressed one, the
    // 1024-byte header block and the shortest value records and graphics
    // runs of rows x columns pixels.
    uint64_t least_size;
} mv_identification;

// Tells from the first length bytes of a file (MV_HEADER_BYTES suffice)
// whether they begin a dataset whose image the library can read, and fills
// *out (or NULL) with what its header says. The checks are those of
// mv_open, in its order and with its statuses, then those that the first
// window read makes: MV_ENOMAGIC (length 0), MV_EMAGIC (first byte not the
// magic byte 0xD5), MV_EREADATT (the bytes end before a word that is
// needed: rows, columns, data_id, the pixel size, compression_type),
// MV_EDATAID (data_id not 0..3), MV_EPIXELSIZE, MV_ECOMPRESSION (visible
// or infrared data with a compression_type other than 0 "none" or 2 "1b";
// the other kinds are always read plain), MV_EDIMSIZE (rows or columns
// not above 0). Words are read in the byte order of mv_open. No file is
// touched; out is written only on success. A file shorter than least_size
// does not hold its whole image: the reads that need the missing part fail.
MV_EXPORT int mv_identify(const void* bytes, size_t length, mv_identification* out);

// The orbit's start and end, from the header words orbit_start_year,
// _day, _hour_minute, _second and _millisecond (orbit_end_* for the end).
enum { MV_ORBIT_START = 0, MV_ORBIT_END = 1 };

// The time that header words name, in UTC, as seconds since 1970-01-01
// 00:00:00 (negative before; no leap seconds are counted, as in POSIX
// time) into *seconds (or NULL) and the milliseconds after that second,
// 0..999, into *milliseconds (or NULL). The rule:
//  - year: 0 to 69 are the two-digit years 2000 to 2069, 70 to 99 are
//    1970 to 1999, 100 and above are the year itself (Gregorian calendar,
//    also before 1582); a negative year names no time;
//  - day: the day of that year, 1 (1 January) to 365, or 366 in a leap
//    year (one divisible by 4, except centuries not divisible by 400);
//  - hour_minute: hour x 100 + minute, 0 to 2359 with minutes 0 to 59;
//  - second: 0 to 59, and 60 at 2359 only: a leap second at the end of a
//    day, which counts as the next day's 00:00:00, as POSIX time does;
//  - millisecond: 0 to 999.
// Words outside these ranges (a zeroed time of year 0 and day 0, a year
// of -5, an hour_minute of 2405, day 366 of 1999) give MV_ENOTIME, and
// nothing is written.
MV_EXPORT int mv_time_from_words(int year, int day, int hour_minute, int second, int millisecond,
                                 int64_t* seconds, int* milliseconds);

// The orbit's start (which = MV_ORBIT_START) or end (MV_ORBIT_END) by the
// rule of mv_time_from_words, from the header that mv_open read.
// Statuses: MV_EBADID, MV_EBADATT (which is neither), MV_EREADATT (the
// file's header ends before these words), MV_ENOTIME. Nothing is written
// after a failure.
MV_EXPORT int mv_inq_orbit_time(int id, int which, int64_t* seconds, int* milliseconds);

// The physical quantity of a variable as window reads give it. The texts
// are static and live as long as the process.
typedef struct mv_quantity {
    const char* kind_name;      // the data_id: "visible", "infrared", "ancillary", "cloud"
    const char* units;          // UDUNITS: "percent", "degree_Celsius", "degree", "hour", "1"
    const char* standard_name;  // the CF standard name, or NULL where none fits
    const char* long_name;      // a short description, e.g. "brightness temperature"
} mv_quantity;

// Fills *quantity with what variable varid holds. The data variable:
//  - visible and infrared data with calibration_type 0 "raw": raw counts,
//    units "1";
//  - visible data otherwise: albedo in "percent"
//    (toa_bidirectional_reflectance); infrared data otherwise: brightness
//    temperature in "degree_Celsius" (toa_brightness_temperature);
//  - ancillary data by channel_number: angles in "degree" (scan_angle,
//    sat_zenith: sensor_zenith_angle, solar_zenith: solar_zenith_angle,
//    rel_azimuth), scan_time in "hour" of the day;
//  - cloud data: the cloud byte, units "1".
// "graphics" (varid 1): the graphics planes, units "1", no standard name.
// Statuses: MV_EBADID, MV_EBADVARID (not 0, or 1 without graphics),
// MV_EREADATT (calibration_type or channel_number cannot be read),
// MV_ECHANNEL (ancillary data of a channel that cannot be read).
// *quantity is written only on success.
MV_EXPORT int mv_inq_quantity(int id, int varid, mv_quantity* quantity);

// --- Data -------------------------------------------------------------

// Reads a window of variable varid into out, row-major: start = {first
// row, first column}, count = {rows, columns}; out holds count[0] *
// count[1] values. The data variable comes calibrated (albedo in percent,
// temperature in degrees Celsius, angles in degrees, scan time in hours,
// cloud bytes as they are) and shifted by the dataset's navigational
// shifts, with MV_BAD_VALUE for every pixel that cannot be calibrated;
// "graphics" gives each pixel's graphics byte 0..15 (plane n in bit n-1),
// unshifted.
// Compressed datasets: the first read of one opened with MV_READ reads all
// its records once and notes where each row begins (a few bytes per row;
// in a file of 1 MiB or more, a thread of the library's own reads the file
// ahead of that pass, unless mv_set_threads(0)); that read and every later one decode only the
// window's rows, straight from the file. No temporary file is used (TMPDIR may be missing, full
// or not writable). A corrupt or truncated file fails at that first read,
// and at every read after (a file completed since the open is a changed
// file: MV_ECHANGED); no window of it is ever given. One
// opened with MV_WRITE is instead expanded on its first read into a
// temporary file in TMPDIR (else /tmp), which mv_close compresses back
// into the dataset and deletes.
// Visible and infrared data are calibrated by the header's
// calibration_type: 0 gives raw counts, any other value albedo (visible)
// or temperature (infrared). 2 is the format's code for that, but a file
// may carry 1 or another value, and such files have always read as
// calibrated, so they still do: MV_ECALIBRATION keeps its number and
// message and is never returned.
// A window with a count of 0 in either dimension reads nothing and
// succeeds at every start from 0 to that dimension's length (the other
// dimension is checked as usual), without touching the file.
// A dataset opened read-only by path or descriptor whose file was written
// since the open fails every window with MV_ECHANGED, or MV_EREADDATA when
// the file was cut short (see mv_open).
// Statuses: MV_EBADID, MV_EINDEFINE, MV_EINDEX (window outside the image),
// MV_EREADATT, MV_ECOMPRESSION (unknown compression type), a status of
// the first read of a compressed dataset (MV_ENOMEM, MV_EREADDATA,
// MV_ECOMPRESSBYTE0; with MV_WRITE also MV_EWRITEDATA, MV_ECOMPRESSED),
// MV_EBADVARID, MV_ENOMEM, MV_EREADDATA, MV_ERANGE,
// MV_ECHANNEL (ancillary data of an unknown channel), MV_ECHANGED. With a
// function source, errno holds the source's reason after MV_EREADDATA.
// After a failure the
// contents of out are unspecified.
MV_EXPORT int mv_get_vara_float(int id, int varid, const uint32_t start[2], const uint32_t count[2],
                                float* out);

// As mv_get_vara_float, with bad_value in place of MV_BAD_VALUE for every
// pixel that cannot be calibrated (NAN, for instance, to compute with),
// set as the window is read rather than by a pass of the caller's over
// it afterwards. Graphics bytes are not values and read as they are.
MV_EXPORT int mv_get_vara_float_bad(int id, int varid, const uint32_t start[2],
                                    const uint32_t count[2], float bad_value, float* out);

// Stores in *offset (or NULL) the byte of the file at which the last failed
// read of a compressed dataset opened read-only found its records wrong
// or cut short (the first value record, if it is not absolute; the record
// that the file's end cuts; the row whose records do not decode to its
// pixels), for messages such as "error in compressed file, byte 1843";
// -1 when no read of the dataset has failed so. Statuses: MV_EBADID.
MV_EXPORT int mv_inq_failure_byte(int id, int64_t* offset);

// As mv_get_vara_float, into bytes: the graphics bytes, or the bytes of a
// cloud dataset's data variable; MV_ERANGE for the data variable of the
// calibrated kinds, whose values do not fit a byte.
MV_EXPORT int mv_get_vara_uchar(int id, int varid, const uint32_t start[2], const uint32_t count[2],
                                unsigned char* out);

// --- Geolocation --------------------------------------------------------
//
// Where the pixels lie on the Earth, for the mercator and linear
// projections. The header's start_latitude, end_latitude, start_longitude
// and end_longitude are the outer edges of the image, not the centres of
// its corner pixels. Row 0 lies at the northern edge (whichever of the two
// latitudes that is) and rows run south; column 0 lies at the western
// edge, start_longitude, and columns run east to end_longitude, which is
// taken 360 degrees further east when it is not greater than
// start_longitude (an image across 180 degrees). Columns are evenly spaced
// in longitude; rows are evenly spaced in latitude for linear, and in the
// spherical Mercator coordinate y = ln tan(pi/4 + phi/2) for mercator.
// Latitudes and longitudes are on WGS 84: the formulas are those of
// EPSG:4326 (linear) and EPSG:3857 (mercator). Unmapped and polar datasets
// have no geolocation: the header's polar words do not fix a polar
// stereographic grid (the latitude of true scale, the Earth's radius and
// the grid's origin are missing).
//
// The rows and columns meant are those of every window read: the data
// variable as mv_get_vara_* gives it, already moved by the navigational
// shifts, and "graphics", which is never moved. Window element (i, j) read
// from (0, 0) lies at row i, column j of this grid whichever variable it
// comes from; the producer's latitude/longitude lines in the graphics
// planes fall on it.

// projection_type codes.
enum { MV_UNMAPPED = 0, MV_MERCATOR = 1, MV_POLAR = 2, MV_LINEAR = 3 };

typedef struct mv_geolocation {
    int projection;  // MV_MERCATOR or MV_LINEAR
    int rows;        // the image's dimensions
    int columns;
    double north;  // latitude of the northern edge of row 0, degrees
    double south;  // latitude of the southern edge of the last row
    double west;   // longitude of the western edge of column 0, degrees
    double east;   // of the eastern edge of the last column: greater than
                   // west, and beyond 180 for an image across 180 degrees
    // Projected coordinates of pixel (row, column)'s north-west corner:
    // x = geotransform[0] + column * geotransform[1] + row * geotransform[2]
    // y = geotransform[3] + column * geotransform[4] + row * geotransform[5]
    // in metres (EPSG:3857) for mercator, in degrees (EPSG:4326, longitude
    // as x) for linear; geotransform[5] is negative.
    double geotransform[6];
    int epsg;              // 3857 or 4326
    const char* crs_wkt;   // the coordinate system as WKT; static text
    const char* crs_proj;  // the same as a PROJ string; static text
} mv_geolocation;

// Fills *geo (or NULL, to ask only whether the dataset can be geolocated).
// Statuses: MV_EBADID, MV_EREADATT, MV_ENOGEOLOC (unmapped or polar, or a
// projection_type with no text), MV_EGEOLOC (the header's extent or
// dimensions cannot be geolocated: no rows or columns, equal latitudes or
// longitudes, a latitude beyond +-90, a mercator latitude at +-90, an
// east edge not east of the west edge even after the 360 degrees added
// across 180 (the words reach +-256 degrees: 192 to -254, 180 to -180),
// an extent of more than 360 degrees of longitude). So a success always
// has west < east <= west + 360 and south < north. *geo is written only
// on success. Nothing is read but the header that mv_open kept.
MV_EXPORT int mv_inq_geolocation(int id, mv_geolocation* geo);

// The latitudes of the centres of count rows from row start, degrees north,
// into latitudes (count values), decreasing from row 0 southwards. A count
// of 0 writes nothing.
// Statuses: as mv_inq_geolocation, then MV_EINDEX (start + count beyond the
// rows). latitudes is written only on success.
MV_EXPORT int mv_get_latitudes(int id, uint32_t start, uint32_t count, double* latitudes);

// The longitudes of the centres of count columns from column start,
// degrees east, increasing: beyond 180 for an image across 180 degrees.
// Statuses: as mv_get_latitudes.
MV_EXPORT int mv_get_longitudes(int id, uint32_t start, uint32_t count, double* longitudes);

// The row and column of the pixel that holds the point at latitude
// (degrees north) and longitude (degrees east) into *row and *column
// (either may be NULL): the pixel whose centre is nearest under the grid
// above, counted as mv_get_latitudes and mv_get_longitudes count them. The
// longitude may be given in any turn of the Earth: -170 and 190 are the
// same, and lie in an image from 170 to 190. A point on the line between
// two pixels belongs to the one south or east of it; one on the southern
// or eastern edge of the image to its last row or column.
// Statuses: as mv_inq_geolocation, then MV_EINDEX (the point lies outside
// the image's outer edges, or either coordinate is NaN or infinite).
// *row and *column are written only on success.
MV_EXPORT int mv_nearest_pixel(int id, double latitude, double longitude, int* row, int* column);

#ifdef __cplusplus
}
#endif

#endif
