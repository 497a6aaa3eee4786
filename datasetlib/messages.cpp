// The library's error messages, one row per code, indexed by code.
#include <iterator>

#include "marivue.h"

namespace {

// clang-format off
constexpr const char* messages[] = {
    "no error",                                                      // 0
    "cannot create dataset",                                         // 1
    "invalid creation mode",                                         // 2
    "cannot access dataset",                                         // 3
    "invalid access mode",                                           // 4
    "dataset not in define mode",                                    // 5
    "invalid dataset id",                                            // 6
    "call to mv_enddef failed",                                      // 7
    "dimension already defined",                                     // 8
    "dimension must be greater than 0",                              // 9
    "invalid dimension",                                             // 10
    "variable already defined (only 1 allowed)",                     // 11
    "invalid data type",                                             // 12
    "invalid number of dimensions",                                  // 13
    "invalid dimension id",                                          // 14
    "invalid variable",                                              // 15
    "invalid variable id",                                           // 16
    "variable index is out of range",                                // 17
    "variable value is out of range",                                // 18
    "dataset in define mode",                                        // 19
    "invalid attribute",                                             // 20
    "invalid attribute value",                                       // 21
    "failed to allocate memory",                                     // 22
    "maximum open file limit reached",                               // 23
    "cannot create, dataset exists",                                 // 24
    "header creation failed",                                        // 25
    "wrong magic number, unrecognized format",                       // 26
    "cannot read magic number",                                      // 27
    "unknown error",                                                 // 28
    "invalid attribute id",                                          // 29
    "error reading dimension",                                       // 30
    "error reading attribute",                                       // 31
    "error reading data",                                            // 32
    "error writing dimension",                                       // 33
    "error writing attribute",                                       // 34
    "error writing data",                                            // 35
    "dimension must be defined",                                     // 36
    "data variable must be defined",                                 // 37
    "internal consistency error",                                    // 38
    "unsupported data id in header",                                 // 39
    "unsupported channel number in header",                          // 40
    "dataset opened read-only",                                      // 41
    "attribute type mismatch",                                       // 42
    "unsupported pixel size in header",                              // 43
    "unsupported calibration type in header",                        // 44
    "error manipulating uncompressed file",                          // 45
    "error manipulating compressed file",                            // 46
    "unsupported compression type in header",                        // 47
    "error in compressed file, byte 0",                              // 48
    "invalid attribute length",                                      // 49
    "cannot write data to file with non-zero navigational shifts",   // 50
    "attribute is read-only",                                        // 51
    "no geolocation for this projection",                            // 52
    "header extent cannot be geolocated",                            // 53
    "dataset file replaced since it was opened",                     // 54
    "orbit time words name no time",                                 // 55
};
// clang-format on
static_assert(std::size(messages) == MV_LAST_ERROR + 1, "one message per error code");

}  // namespace

// Looks the code up directly as an index into the table, so a row's position is its code. The
// range test must come before the cast, because a negative code converted to std::size_t would
// become a huge index. Both ends are valid: the table has 56 rows and the assertion ties that to
// MV_LAST_ERROR + 1, so 0 and 55 return their own rows, while -1 and 56 get the row at
// MV_EUNKNOWN. The assertion checks only the number of rows, so a new code needs its message at
// exactly its own index. The result points to a string literal, which callers must neither free
// nor modify.
const char* mv_strerror(int code) {
    if (code < 0 || code > MV_LAST_ERROR) return messages[MV_EUNKNOWN];
    return messages[static_cast<std::size_t>(code)];
}

// The value is fixed when the library itself is compiled, not when its caller is. A program that
// uses MV_VERSION_STRING directly gets the value it was built with, whereas this call reports the
// one built into the library it is running against, and the two can differ when the library is
// linked dynamically. It takes no dataset id and touches no state, so it can be called at any
// time, before any dataset is opened.
const char* mv_inq_libvers(void) { return MV_VERSION_STRING; }
