"""The C library, loaded once through ctypes, with the prototypes of the
mv_ interface. Every call returns a status; `check` turns a non-zero one
into an exception that names the file.

Where the library is found, first match wins:
  1. the file named by the environment variable MARIVUE_LIBRARY;
  2. libmarivue.so.1 in this package's own directory (a package installed
     by pip or by CMake carries its copy of the library there);
  3. the system's libmarivue.so.1, as the dynamic linker finds it
     (LD_LIBRARY_PATH, then its cache and default folders).
"""
import ctypes
import os

LIBRARY_FILE = "libmarivue.so.1"


class MarivueError(Exception):
    """A failed library call: `code` is the library's error code, `message`
    its text, `filename` the dataset's path, and `detail` what the call was
    about (a variable, an attribute, a window) or what was found (a
    truncated file's sizes), or None.

    Causes from the system (a missing file, a folder, no permission, no
    descriptors left) are not MarivueError but OSError's subclasses, with
    errno and filename."""

    def __init__(self, code, message, filename=None, detail=None):
        self.code = code
        self.message = message
        self.filename = filename
        self.detail = detail
        text = f"{filename}: {message}" if filename else message
        super().__init__(f"{text} ({detail})" if detail else text)

    def __reduce__(self):
        # Whole across processes: a dask worker's failure reaches the client.
        return type(self), (self.code, self.message, self.filename, self.detail)


def library_candidates():
    """The places tried, in order, as (description, path or None)."""
    own = os.path.join(os.path.dirname(os.path.abspath(__file__)), LIBRARY_FILE)
    return [
        ("MARIVUE_LIBRARY", os.environ.get("MARIVUE_LIBRARY") or None),
        ("package directory", own if os.path.exists(own) else None),
        ("system", LIBRARY_FILE),
    ]


def _load():
    tried = []
    for where, path in library_candidates():
        if path is None:
            continue
        try:
            # use_errno: the reason of a failed open(2) inside mv_open.
            return ctypes.CDLL(path, use_errno=True), path
        except OSError as error:
            tried.append(f"{where} {path}: {error}")
            if where == "MARIVUE_LIBRARY":
                break  # an explicit choice that fails is not silently replaced
    raise ImportError("cannot load the marivue C library (" + "; ".join(tried) + ")")


lib, path = _load()

_int = ctypes.c_int
_p_int = ctypes.POINTER(ctypes.c_int)
_p_i16 = ctypes.POINTER(ctypes.c_int16)
_p_u32 = ctypes.POINTER(ctypes.c_uint32)
_char_p = ctypes.c_char_p

READ_AT = ctypes.CFUNCTYPE(ctypes.c_int64, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                           ctypes.c_int64)
RELEASE = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
READ_RANGES = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_int,
                               ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_size_t),
                               ctypes.POINTER(ctypes.c_int64))


class Source(ctypes.Structure):
    """struct mv_source of marivue.h."""
    _fields_ = [
        ("read_at", READ_AT),
        ("user", ctypes.c_void_p),
        ("size", ctypes.c_int64),
        ("release", RELEASE),
        ("serial", ctypes.c_int),
        # None: the library reads each range by read_at.
        ("read_ranges", READ_RANGES),
    ]


_PROTOTYPES = {
    "mv_open": (_char_p, _int, _p_int),
    "mv_inq_failure_byte": (_int, ctypes.POINTER(ctypes.c_int64)),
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
    "mv_get_vara_float_bad": (_int, _int, _p_u32, _p_u32, ctypes.c_float, ctypes.c_void_p),
    "mv_get_vara_uchar": (_int, _int, _p_u32, _p_u32, ctypes.c_void_p),
    "mv_nearest_pixel": (_int, ctypes.c_double, ctypes.c_double, _p_int, _p_int),
    "mv_open_fd": (_char_p, _int, _p_int),
    "mv_open_source": (_char_p, ctypes.POINTER(Source), _p_int),
}
for _name, _args in _PROTOTYPES.items():
    _function = getattr(lib, _name)
    _function.argtypes = _args
    _function.restype = ctypes.c_char_p if _name == "mv_strerror" else ctypes.c_int


# The format's rules (marivue.h, "Format rules").
class Identification(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int), ("compressed", ctypes.c_int), ("rows", ctypes.c_int),
                ("columns", ctypes.c_int), ("pixel_size", ctypes.c_int),
                ("least_size", ctypes.c_uint64)]


class Quantity(ctypes.Structure):
    _fields_ = [("kind_name", _char_p), ("units", _char_p), ("standard_name", _char_p),
                ("long_name", _char_p)]


_p_i64 = ctypes.POINTER(ctypes.c_int64)
_RULE_PROTOTYPES = {
    "mv_identify": (ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(Identification)),
    "mv_time_from_words": (_int, _int, _int, _int, _int, _p_i64, _p_int),
    "mv_inq_orbit_time": (_int, _int, _p_i64, _p_int),
    "mv_inq_quantity": (_int, _int, ctypes.POINTER(Quantity)),
}
for _name, _args in _RULE_PROTOTYPES.items():
    _function = getattr(lib, _name, None)
    if _function is None:
        continue  # a library older than these calls: they fail when used
    _function.argtypes = _args
    _function.restype = ctypes.c_int
MV_HEADER_BYTES = 136
MV_VISIBLE, MV_INFRARED, MV_ANCILLARY, MV_CLOUD = 0, 1, 2, 3
MV_ORBIT_START, MV_ORBIT_END = 0, 1

# The same library through PyDLL, whose calls keep the GIL: for the
# inquiries of an open, each a few hundred nanoseconds of work on the
# header the library holds. Through CDLL every one of them gave the GIL
# away and took it back, and opens on 15 threads queued for it after each
# of their 60 calls (python/bench/opens.py: 3.7 times one thread's time
# before, 3.0 after; the rest is the GIL itself).
quick = ctypes.PyDLL(path, use_errno=True)
# Also the open of a descriptor (a header read of a local file), the
# identification of header bytes and the close of a dataset opened by
# path or descriptor; never a call that may wait for a function source,
# whose callbacks on the library's threads need the GIL.
QUICK_CALLS = ("mv_inq_dimid", "mv_inq_dim", "mv_inq_varid", "mv_inq_var", "mv_inq_attname",
               "mv_inq_att", "mv_get_att_text", "mv_get_att_short", "mv_get_att_float",
               "mv_inq_orbit_time", "mv_open_fd", "mv_identify", "mv_close")
for _name in QUICK_CALLS:
    _function = getattr(quick, _name)
    _function.argtypes = {**_PROTOTYPES, **_RULE_PROTOTYPES}[_name]
    _function.restype = ctypes.c_int
# Each CDLL function (by id: ctypes functions do not hash) to its PyDLL twin.
QUICK = {id(getattr(lib, name)): getattr(quick, name) for name in QUICK_CALLS}

# Type codes, limits and statuses of the interface (marivue.h).
MV_BYTE, MV_TEXT, MV_SHORT, MV_FLOAT = 0, 1, 2, 3
MV_READ = 0
MV_NUM_ATTS = 57
MV_BAD_VALUE = -999.0
MV_EACCESS = 3
MV_EBADID = 6
MV_EBADVAR = 15
MV_EINDEX = 17
MV_EMAXOPEN = 23
MV_EREADDIM = 30
MV_EREADDATA = 32
MV_ECHANNEL = 40
MV_ECHANGED = 54
MV_ENOTIME = 55

# No lock around the calls: the library lets any threads use different
# datasets, and read one dataset, at the same time, and ctypes releases the
# GIL during each call. What stays the caller's job, that no call on a
# dataset overlaps its mv_close, Dataset.close ensures.


def strerror(code):
    return lib.mv_strerror(code).decode()


def library_version():
    """The version of the library in use; a library older than the call
    that tells it is taken as this package's own version."""
    try:
        function = lib.mv_inq_libvers
    except AttributeError:
        return None
    function.argtypes = ()
    function.restype = ctypes.c_char_p
    return function().decode()


def error(status, filename=None, detail=None):
    """The exception for a failed call's status."""
    return MarivueError(status, strerror(status), filename, detail)


def check(status, filename=None, detail=None):
    if status != 0:
        raise error(status, filename, detail)
