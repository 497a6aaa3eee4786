"""The C library, loaded once through ctypes, with the prototypes of the
mv_ interface. Every call returns a status; `check` turns a non-zero one
into MarivueError.

Where the library is found, first match wins:
  1. the file named by the environment variable MARIVUE_LIBRARY;
  2. libmarivue.so.1 in this package's own directory (an installed package
     carries its copy of the library there);
  3. the system's lookup of "marivue" (ctypes.util.find_library, which
     asks the dynamic linker's cache).
"""
import ctypes
import ctypes.util
import os

LIBRARY_FILE = "libmarivue.so.1"


class MarivueError(Exception):
    """A failed library call: `code` is the library's error code (1 to 51),
    `message` its text, `context` the path or name the call was about."""

    def __init__(self, code, message, context=None):
        self.code = code
        self.message = message
        self.context = context
        super().__init__(f"{context}: {message}" if context else message)

    def __reduce__(self):
        # Whole across processes: a dask worker's failure reaches the client.
        return type(self), (self.code, self.message, self.context)


def library_candidates():
    """The places tried, in order, as (description, path or None)."""
    own = os.path.join(os.path.dirname(os.path.abspath(__file__)), LIBRARY_FILE)
    return [
        ("MARIVUE_LIBRARY", os.environ.get("MARIVUE_LIBRARY") or None),
        ("package directory", own if os.path.exists(own) else None),
        ("system", ctypes.util.find_library("marivue")),
    ]


def _load():
    tried = []
    for where, path in library_candidates():
        if path is None:
            continue
        try:
            return ctypes.CDLL(path), path
        except OSError as error:
            tried.append(f"{where} {path}: {error}")
            if where == "MARIVUE_LIBRARY":
                break  # an explicit choice that fails is not silently replaced
    raise ImportError("cannot load the marivue C library (" + ("; ".join(tried) or
                      "set MARIVUE_LIBRARY, or install the package with its library") + ")")


lib, path = _load()

_int = ctypes.c_int
_p_int = ctypes.POINTER(ctypes.c_int)
_p_i16 = ctypes.POINTER(ctypes.c_int16)
_p_u32 = ctypes.POINTER(ctypes.c_uint32)
_char_p = ctypes.c_char_p

_PROTOTYPES = {
    "mv_open": (_char_p, _int, _p_int),
    "mv_close": (_int,),
    "mv_strerror": (_int,),
    "mv_inq_dimid": (_int, _char_p, _p_int),
    "mv_inq_dim": (_int, _int, _char_p, _p_int),
    "mv_inq_varid": (_int, _char_p, _p_int),
    "mv_inq_var": (_int, _int, _char_p, _p_i16, _p_int, _p_int, _p_int),
    "mv_inq_attname": (_int, _int, _int, _char_p),
    "mv_inq_att": (_int, _int, _char_p, _p_i16, _p_int),
    "mv_get_att_text": (_int, _int, _char_p, _char_p),
    "mv_get_att_short": (_int, _int, _char_p, _p_i16),
    "mv_get_att_float": (_int, _int, _char_p, ctypes.POINTER(ctypes.c_float)),
    "mv_get_vara_float": (_int, _int, _p_u32, _p_u32, ctypes.c_void_p),
    "mv_get_vara_uchar": (_int, _int, _p_u32, _p_u32, ctypes.c_void_p),
}
for _name, _args in _PROTOTYPES.items():
    _function = getattr(lib, _name)
    _function.argtypes = _args
    _function.restype = ctypes.c_char_p if _name == "mv_strerror" else ctypes.c_int

# Type codes and limits of the interface (marivue.h).
MV_BYTE, MV_TEXT, MV_SHORT, MV_FLOAT = 0, 1, 2, 3
MV_READ = 0
MV_EMAXOPEN = 23
MV_NUM_ATTS = 57
MV_BAD_VALUE = -999.0
MV_EBADID = 6

# No lock around the calls: the library lets any threads use different
# datasets, and read one dataset, at the same time, and ctypes releases the
# GIL during each call. What stays the caller's job, that no call on a
# dataset overlaps its mv_close, Dataset.close ensures.


def strerror(code):
    return lib.mv_strerror(code).decode()


def check(status, context=None):
    if status != 0:
        raise MarivueError(status, strerror(status), context)
