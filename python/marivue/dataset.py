"""A dataset in Python terms: dimensions, variables and the header
attributes as Python values, windows of a variable as numpy arrays."""
import ctypes
import errno
import os
import stat
import threading
import weakref
from typing import NamedTuple, Tuple

import numpy as np

from . import _descriptors
from . import _library as L
from ._library import MarivueError

# What mv2cdf writes for a text attribute whose code has no text.
UNDEFINED_TEXT = "undefined"

# The bytes of a file that hold its header words.
HEADER_BYTES = L.MV_HEADER_BYTES



class FileIdentity(NamedTuple):
    """What tells the file a dataset was opened from apart from any other,
    taken from the open file rather than from its path."""
    device: int
    inode: int
    size: int
    mtime_ns: int
    header: bytes  # the first HEADER_BYTES bytes; None where not taken


def identity_change(before, now):
    """How the file `now` differs from `before`, or None if it is the same."""
    if (before.device, before.inode) != (now.device, now.inode):
        return f"another file is at this path now (inode {now.inode}, not {before.inode})"
    if before.size != now.size:
        return f"its size is {now.size} bytes now, not {before.size}"
    if before.mtime_ns != now.mtime_ns:
        return "it was modified"
    if before.header is not None and before.header != now.header:
        return "its header was rewritten"
    return None


def identify(header):
    """What the library tells from a file's first bytes (HEADER_BYTES
    suffice): a marivue._library.Identification, or None when they do not
    begin a dataset whose image can be read."""
    found = L.Identification()
    if L.lib.mv_identify(bytes(header), len(header), ctypes.byref(found)) != 0:
        return None
    return found


def declared_size(header):
    """The size in bytes that a plain dataset's header declares (a header
    row, then rows x columns pixels); None for a compressed one."""
    found = identify(header) if header is not None else None
    return None if found is None or found.compressed else found.least_size


def time_from_words(year, day, hour_minute, second, millisecond=0):
    """The time that orbit time words name, by the library's rule, as
    (seconds since 1970 UTC, milliseconds), or None for words that name no
    time (a zeroed time, a negative year, a day beyond the year's, an
    hour_minute beyond 2359...). A two-digit year is 1970 to 2069."""
    seconds, milliseconds = ctypes.c_int64(), ctypes.c_int()
    status = L.lib.mv_time_from_words(int(year), int(day), int(hour_minute), int(second),
                                      int(millisecond), ctypes.byref(seconds),
                                      ctypes.byref(milliseconds))
    if status == L.MV_ENOTIME:
        return None
    L.check(status)
    return seconds.value, milliseconds.value


def least_size(header):
    """(least size, compressed): the least size in bytes of a file with
    this header that holds its whole image, and whether the image is
    stored compressed, as the library identifies the header; (None, None)
    where it does not."""
    found = identify(header)
    if found is None:
        return None, None
    return found.least_size, bool(found.compressed)


def shortness(size, header):
    """What a file of `size` bytes with this header lacks, as text, or None
    when it is long enough to hold its image."""
    least, compressed = least_size(header)
    if least is None or size >= least:
        return None
    if compressed:
        return (f"the file is {size} bytes, shorter than the {least} bytes that its compressed "
                f"image needs at least")
    return f"the file is {size} bytes, shorter than the {least} bytes that its header declares"


def _make_room():
    """Closes the datasets kept open for later reads, so that an open that
    found no descriptor left can try again (whichever thread made room)."""
    from . import _open_files
    _open_files.close_idle()


# Held while an open describes its dataset, so that the opens of many
# threads describe one at a time: that is Python work between quick library
# calls that keep the GIL, so nothing ran beside it anyway, and the threads
# wait here asleep rather than each taking and giving up the GIL in turn
# (python/bench/opens.py, 15 threads against one: 3.2 times before, 2.6
# after). The file's own open and header read stay outside.
_describing = threading.Lock()


def _open_file(path):
    """Opens the dataset at `path` in the library: (id, FileIdentity).
    Causes from the system raise OSError's subclasses naming the path."""
    flags = os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK
    try:
        fd = os.open(path, flags)
    except OSError as error:
        if error.errno not in (errno.EMFILE, errno.ENFILE):
            raise
        _make_room()
        fd = os.open(path, flags)
    # After the open(2), which may wait on the file system and gives the
    # GIL away, the calls on the descriptor keep it (see _descriptors).
    try:
        try:
            status = _descriptors.status(fd)
        except OSError as cause:
            raise OSError(cause.errno, cause.strerror, path) from None
        regular = stat.S_ISREG(status.mode)
        if stat.S_ISDIR(status.mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        # A regular file goes to the library by this descriptor, so that it
        # reads the very file whose identity was taken; a fifo or a device
        # by its name, as given.
        dataset_id = ctypes.c_int(-1)
        name = os.fsencode(path)

        def library_open():
            if regular:
                return L.quick.mv_open_fd(name, fd, ctypes.byref(dataset_id))
            return L.lib.mv_open(name, L.MV_READ, ctypes.byref(dataset_id))
        result = library_open()
        code = ctypes.get_errno()  # why the library's own open(2) or dup failed
        if result == L.MV_EMAXOPEN:
            # No descriptor left: the datasets kept open for later reads
            # give way to this one.
            _make_room()
            result = library_open()
            code = ctypes.get_errno()
        if result in (L.MV_EACCESS, L.MV_EMAXOPEN) and code:
            raise OSError(code, os.strerror(code), path)
        L.check(result, path)
        try:
            # The header as the library just read it: in the cache now.
            header = _descriptors.pread(fd, HEADER_BYTES, 0) if regular else b""
        except OSError as cause:
            L.lib.mv_close(dataset_id.value)
            raise OSError(cause.errno, cause.strerror, path) from None
        # A file cut short is found here, from its size, rather than by a
        # read midway through a computation.
        short = shortness(status.size, header) if regular else None
        if short:
            L.lib.mv_close(dataset_id.value)
            raise L.error(L.MV_EREADDATA, path, short)
    finally:
        _descriptors.close(fd)
    return dataset_id.value, FileIdentity(status.device, status.inode, status.size,
                                          status.mtime_ns, header)


# The header attributes' (name as bytes, name, type), in order, once known.
_catalogue = None

def is_path(source):
    """Whether `source` names a file of this machine (str, bytes or a path
    object) rather than a file object or a URL of fsspec."""
    if isinstance(source, (bytes, os.PathLike)):
        return True
    return isinstance(source, str) and "://" not in source and "::" not in source


class _FileSource:
    """A file object (or an fsspec OpenFile or URL, opened here) as the
    library's function source: positioned reads under a lock, since a file
    object has one position. It stays referenced while the dataset is open
    (the library holds a pointer to its callback)."""

    def __init__(self, source):
        self.owned = None
        if isinstance(source, str):  # a URL of fsspec, or a chain (zip://...::file://...)
            import fsspec
            source = fsspec.open(source, "rb", compression="infer")
        if hasattr(source, "fs") and hasattr(source, "open") and not hasattr(source, "read"):
            self.name = getattr(source, "full_name", None) or getattr(source, "path", repr(source))
            self.opener = source
            source = self.owned = source.open()  # an fsspec OpenFile
        else:
            self.opener = None
            self.name = getattr(source, "full_name", None) or getattr(source, "name", None) \
                or repr(source)
        if not isinstance(self.name, str):
            self.name = repr(self.name)
        self.file = source
        self.lock = threading.Lock()
        with self.lock:
            self.size = source.seek(0, os.SEEK_END)
        self.callback = L.READ_AT(self._read_at)

    def _read_at(self, user, buffer, count, offset):
        try:
            with self.lock:
                self.file.seek(offset)
                done = 0
                while done < count:
                    data = self.file.read(count - done)
                    if not data:
                        break
                    ctypes.memmove(buffer + done, data, len(data))
                    done += len(data)
            return done
        except OSError as error:
            return -(error.errno or errno.EIO)
        except Exception:
            return -errno.EIO

    def header(self):
        with self.lock:
            self.file.seek(0)
            return self.file.read(HEADER_BYTES)

    def close(self):
        if self.owned is not None:
            self.owned.close()
            self.owned = None


def _open_source(source):
    """Opens a file object, an fsspec OpenFile or a URL through the
    library's function source: (id, FileIdentity, the _FileSource)."""
    reader = _FileSource(source)
    try:
        header = reader.header()
        record = L.Source(reader.callback, None, reader.size, L.RELEASE(), 1)
        dataset_id = ctypes.c_int(-1)
        result = L.lib.mv_open_source(reader.name.encode(), ctypes.byref(record),
                                      ctypes.byref(dataset_id))
        code = ctypes.get_errno()
        if result == L.MV_EMAXOPEN:
            _make_room()
            result = L.lib.mv_open_source(reader.name.encode(), ctypes.byref(record),
                                          ctypes.byref(dataset_id))
        if result in (L.MV_EACCESS, L.MV_EMAXOPEN) and code:
            raise OSError(code, os.strerror(code), reader.name)
        L.check(result, reader.name)
        short = shortness(reader.size, header)
        if short:
            L.lib.mv_close(dataset_id.value)
            raise L.error(L.MV_EREADDATA, reader.name, short)
    except BaseException:
        reader.close()
        raise
    return dataset_id.value, FileIdentity(0, 0, reader.size, 0, header), reader


# Every open Dataset, so that a forked child can forget the calls that
# its parent's other threads had in progress.
_live = weakref.WeakSet()


def _after_fork_in_child():
    global _describing
    _describing = threading.Lock()  # perhaps held by a thread of the parent
    for dataset in list(_live):
        dataset._idle = threading.Condition(threading.Lock())
        dataset._calls = 0


os.register_at_fork(after_in_child=_after_fork_in_child)


class Variable(NamedTuple):
    name: str
    dtype: np.dtype  # float32 for calibrated data and uint8 for bytes
    dimensions: Tuple[str, str]
    shape: Tuple[int, int]


class Dataset:
    """An open dataset. Use as a context manager, or call close().

    dimensions: {"rows": n, "columns": m}
    variables: {name: Variable}, the data variable first, then "graphics"
        where the dataset has graphics planes
    data_variable: the data variable's name, for instance "avhrr_ch4"
    attributes: the 57 header attributes in the format's order: str for
        coded texts ("undefined" for a code without text), numpy.int16 for
        integers, numpy.float32 for scaled words (empty when opened with
        attributes=False)
    orbit_start, orbit_end: the orbit's start and end as numpy.datetime64
        (seconds) by the library's rule, NaT where the header's words name
        no time; orbit_time(which) gives them to the millisecond
    identity: the FileIdentity of the file opened
    read(name, start, count): a window as a numpy array

    Opened with `identity`, the file found at the path must be that one,
    or MarivueError 54 is raised: how a dataset is opened again for reads
    of a file described before.
    """

    def __init__(self, path, attributes=True, identity=None):
        # Calls in progress on this dataset; close waits for them, so that
        # no read can reach an id that the library has given to another.
        self._calls = 0
        self._idle = threading.Condition(threading.Lock())
        self._source = None
        self._id = None
        if is_path(path):
            self.path = os.fspath(path)
            if isinstance(self.path, bytes):
                self.path = os.fsdecode(self.path)
            # Absolute from the start: a lazy array that opens the path
            # again (after its dataset was closed to make room, or unpickled
            # in a process started elsewhere) finds the same file after a
            # chdir.
            self.path = os.path.abspath(self.path)
            self._id, self.identity = _open_file(self.path)
            self.reopen = self.path
        else:
            self._id, self.identity, self._source = _open_source(path)
            self.path = self._source.name
            # What opens it again: a URL, or the OpenFile; None for a file
            # object, which only this dataset reads.
            self.reopen = path if isinstance(path, str) else self._source.opener
        _live.add(self)
        if identity is not None:
            change = identity_change(identity, self.identity)
            if change:
                self.close()
                raise MarivueError(L.MV_ECHANGED, L.strerror(L.MV_ECHANGED), self.path, change)
        # No other thread can hold the dataset while it is being described,
        # so those calls go without the accounting (most of an open's time).
        self._opening = True
        try:
            with _describing:
                self._describe(attributes)
        except BaseException:
            self.close()
            raise
        finally:
            self._opening = False

    # --- lifecycle ---------------------------------------------------------

    def close(self):
        """Closes the dataset; later calls raise MarivueError (code 6).
        Closing twice is harmless."""
        if getattr(self, "_id", None) is None:
            return
        with self._idle:
            while self._calls:
                self._idle.wait()
            dataset_id, self._id = self._id, None
        if dataset_id is not None:
            try:
                close = L.lib.mv_close if self._source is not None else L.quick.mv_close
                L.check(close(dataset_id), self.path)
            finally:
                if self._source is not None:
                    self._source.close()

    @property
    def closed(self):
        return self._id is None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        if getattr(self, "_id", None) is not None:
            try:
                self.close()
            except Exception:
                pass

    def __repr__(self):
        state = "closed" if self.closed else f"{self.dimensions['rows']} x {self.dimensions['columns']}"
        return f"<marivue.Dataset {self.path!r} {self.data_variable} {state}>"

    # --- inquiry -----------------------------------------------------------

    def _status(self, function, *args):
        """The status of function(id, *args), or MarivueError 6 once closed."""
        if self._opening:
            return L.QUICK.get(id(function), function)(self._id, *args)
        with self._idle:
            if self._id is None:
                raise MarivueError(L.MV_EBADID, L.strerror(L.MV_EBADID), self.path)
            self._calls += 1
            dataset_id = self._id
        try:
            return function(dataset_id, *args)
        finally:
            with self._idle:
                self._calls -= 1
                if self._calls == 0:
                    self._idle.notify_all()

    def _call(self, function, *args, detail=None):
        L.check(self._status(function, *args), self.path, detail)

    def _describe(self, attributes=True):
        dims = {}
        for name in ("rows", "columns"):
            dimid, length = ctypes.c_int(), ctypes.c_int()
            self._call(L.lib.mv_inq_dimid, name.encode(), ctypes.byref(dimid), detail=name)
            self._call(L.lib.mv_inq_dim, dimid, None, ctypes.byref(length), detail=name)
            if length.value < 0:
                raise L.error(L.MV_EREADDIM, self.path, f"{name} is {length.value} in the header")
            dims[name] = length.value
        self.dimensions = dims
        shape = (dims["rows"], dims["columns"])

        name = ctypes.create_string_buffer(32)
        kind, natts = ctypes.c_int16(), ctypes.c_int()
        self._call(L.lib.mv_inq_var, 0, name, ctypes.byref(kind), None, None, ctypes.byref(natts),
                   detail="variable 0")
        self.data_variable = name.value.decode()
        dtype = np.dtype(np.float32 if kind.value == L.MV_FLOAT else np.uint8)
        self.variables = {self.data_variable: Variable(self.data_variable, dtype,
                                                       ("rows", "columns"), shape)}
        graphics = ctypes.c_int()
        has_graphics = self._status(L.lib.mv_inq_varid, b"graphics", ctypes.byref(graphics)) == 0
        if has_graphics:
            self.variables["graphics"] = Variable("graphics", np.dtype(np.uint8),
                                                  ("rows", "columns"), shape)
        self._varids = {self.data_variable: 0, "graphics": graphics.value}
        self.attributes = self._read_attributes(natts.value) if attributes else {}
        self._orbit_times = {which: self._read_orbit_time(code) for which, code in
                             (("start", L.MV_ORBIT_START), ("end", L.MV_ORBIT_END))}

    def _catalogue(self, count):
        """The names and types of the header attributes, in order: the
        library's catalogue, the same for every dataset, so asked once."""
        global _catalogue
        if _catalogue is None or len(_catalogue) != count:
            listed = []
            name, kind = ctypes.create_string_buffer(32), ctypes.c_int16()
            for number in range(count):
                self._call(L.lib.mv_inq_attname, 0, number, name, detail=f"attribute {number}")
                self._call(L.lib.mv_inq_att, 0, name.value, ctypes.byref(kind), None,
                           detail=name.value.decode())
                listed.append((name.value, name.value.decode(), kind.value))
            _catalogue = listed
        return _catalogue

    def _read_attributes(self, count):
        # Called while the dataset is being opened, by this thread alone:
        # the library's calls go straight through (most of an open's time
        # was their accounting).
        attributes = {}
        text, short, single = ctypes.create_string_buffer(32), ctypes.c_int16(), ctypes.c_float()
        get_text, get_short, get_float = (L.quick.mv_get_att_text, L.quick.mv_get_att_short,
                                          L.quick.mv_get_att_float)
        p_short, p_single, dataset_id = ctypes.byref(short), ctypes.byref(single), self._id
        for key, name, kind in self._catalogue(count):
            if kind == L.MV_TEXT:
                status = get_text(dataset_id, 0, key, text)
                if status == L.MV_EBADID:
                    raise L.error(status, self.path)
                attributes[name] = text.value.decode() if status == 0 else UNDEFINED_TEXT
            elif kind == L.MV_SHORT:
                L.check(get_short(dataset_id, 0, key, p_short), self.path, name)
                attributes[name] = np.int16(short.value)
            elif kind == L.MV_FLOAT:
                L.check(get_float(dataset_id, 0, key, p_single), self.path, name)
                attributes[name] = np.float32(single.value)
        return attributes

    def _read_attribute(self, key):
        """The value of the attribute named `key` (bytes), None for a kind
        without a Python value."""
        kind = ctypes.c_int16()
        self._call(L.lib.mv_inq_att, 0, key, ctypes.byref(kind), None, detail=key.decode())
        if kind.value == L.MV_TEXT:
            text = ctypes.create_string_buffer(32)
            try:
                self._call(L.lib.mv_get_att_text, 0, key, text)
                return text.value.decode()
            except MarivueError as error:
                if error.code == L.MV_EBADID:
                    raise
                return UNDEFINED_TEXT
        if kind.value == L.MV_SHORT:
            short = ctypes.c_int16()
            self._call(L.lib.mv_get_att_short, 0, key, ctypes.byref(short), detail=key.decode())
            return np.int16(short.value)
        if kind.value == L.MV_FLOAT:
            single = ctypes.c_float()
            self._call(L.lib.mv_get_att_float, 0, key, ctypes.byref(single), detail=key.decode())
            return np.float32(single.value)
        return None

    def _read_orbit_time(self, code):
        """(status, time) of the orbit's start or end, read at the open."""
        seconds, milliseconds = ctypes.c_int64(), ctypes.c_int()
        status = self._status(L.lib.mv_inq_orbit_time, code, ctypes.byref(seconds),
                              ctypes.byref(milliseconds))
        return status, (seconds.value, milliseconds.value) if status == 0 else None

    def orbit_time(self, which="start"):
        """The orbit's "start" or "end" as (seconds since 1970 UTC,
        milliseconds), or None where the header's words name no time;
        known after close too. MarivueError where the header ends before
        the words."""
        status, time = self._orbit_times[which]
        if status not in (0, L.MV_ENOTIME):
            raise L.error(status, self.path, f"orbit_{which}")
        return time

    @property
    def orbit_start(self):
        return _instant(self.orbit_time("start"))

    @property
    def orbit_end(self):
        return _instant(self.orbit_time("end"))

    def quantity(self, name):
        """What the variable `name` holds, as the library says: a dict of
        kind (the dataset's data_id), units (UDUNITS spelling), long_name,
        and standard_name (CF) where one fits."""
        if name not in self.variables:
            raise L.error(L.MV_EBADVAR, self.path, name)
        varid = self._varids[name]
        found = L.Quantity()
        self._call(L.lib.mv_inq_quantity, varid, ctypes.byref(found), detail=name)
        result = {"kind": found.kind_name.decode(), "units": found.units.decode(),
                  "long_name": found.long_name.decode()}
        if found.standard_name is not None:
            result["standard_name"] = found.standard_name.decode()
        return result

    # --- data --------------------------------------------------------------

    def read(self, name, start=(0, 0), count=None, out=None, bad_value=None):
        """Reads the window of `count` (rows, columns) from `start` of the
        variable `name`, row-major, with one library call. The data variable
        comes as float32, calibrated, bad pixels holding -999.0 (uint8 for
        cloud bytes); "graphics" as uint8, plane n in bit n-1. The window
        defaults to the rest of the image from `start`. `out`, if given, is
        a C-contiguous array of that shape and type that receives the data.
        bad_value, if given, is what float pixels that cannot be calibrated
        read as in place of -999.0 (numpy.nan, for instance).
        Bounds are the library's: a window beyond the image raises
        MarivueError with code 17."""
        try:
            variable = self.variables[name]
        except KeyError:
            raise L.error(L.MV_EBADVAR, self.path, name) from None
        rows, columns = variable.shape
        r0, c0 = (int(v) for v in start)
        if count is None:
            count = (rows - r0, columns - c0)
        nr, nc = (int(v) for v in count)
        # Checked before anything is allocated for the window.
        if min(r0, c0, nr, nc) < 0 or r0 + nr > rows or c0 + nc > columns:
            raise L.error(L.MV_EINDEX, self.path, f"{name}: {nr} x {nc} from ({r0}, {c0}) in "
                                                  f"{rows} x {columns}")
        if out is None:
            out = empty((nr, nc), variable.dtype)
        elif (out.shape != (nr, nc) or out.dtype != variable.dtype
              or not out.flags.c_contiguous or not out.flags.writeable):
            raise ValueError(f"out must be a writeable C-contiguous {variable.dtype} array of shape {(nr, nc)}")
        window = (ctypes.c_uint32 * 2)(r0, c0)
        size = (ctypes.c_uint32 * 2)(nr, nc)
        if variable.dtype != np.float32:
            status = self._status(L.lib.mv_get_vara_uchar, self._varids[name], window, size,
                                  out.ctypes.data)
        elif bad_value is None:
            status = self._status(L.lib.mv_get_vara_float, self._varids[name], window, size,
                                  out.ctypes.data)
        else:
            status = self._status(L.lib.mv_get_vara_float_bad, self._varids[name], window, size,
                                  float(bad_value), out.ctypes.data)
        if status != 0:
            raise L.error(status, self.path, self._read_failure(name, status))
        return out

    def _read_failure(self, name, status):
        """What to add to a failed read's message: a truncated file's sizes,
        else the variable's name."""
        if status == L.MV_EREADDATA and self.identity.header:
            size = self.identity.size
            try:
                now = os.stat(self.path)
                if (now.st_dev, now.st_ino) == (self.identity.device, self.identity.inode):
                    size = now.st_size
            except OSError:
                pass
            short = shortness(size, self.identity.header)
            if short:
                return f"{name}: {short}"
        if status == L.MV_EREADDATA:
            byte = ctypes.c_int64(-1)
            if self._status(L.lib.mv_inq_failure_byte, ctypes.byref(byte)) == 0 and byte.value >= 0:
                return f"{name}: error in compressed file, byte {byte.value}"
        return name


def _instant(time):
    return np.datetime64("NaT", "s") if time is None else np.datetime64(time[0], "s")


HUGE_PAGE = 1 << 21


def empty(shape, dtype):
    """As numpy.empty, but a large array starts on a huge-page boundary, so
    that the kernel can back all of it with the huge pages that numpy asks
    for (only aligned 2 MiB ranges get them) and its first writes cost a
    fault per 2 MiB rather than per 4 KiB. Reads allocate their arrays so;
    use it for large `out` buffers too. Measured on a whole 8192 x 8192
    read: 73 ms into numpy's own array, 67 ms into an aligned one, as the C
    library into its aligned buffer."""
    nbytes = int(np.prod(shape)) * np.dtype(dtype).itemsize
    if nbytes < 2 * HUGE_PAGE:
        return np.empty(shape, dtype)
    block = np.empty(nbytes + HUGE_PAGE, np.uint8)
    start = -block.ctypes.data % HUGE_PAGE
    return block[start:start + nbytes].view(dtype).reshape(shape)


def open(path, attributes=True):
    """Opens the dataset at `path` for reading; see Dataset. With
    attributes=False the header attributes are not read (most of an open's
    time): `attributes` is then empty, and `orbit_start` reads its own.

    Raises OSError's subclasses for causes from the system, with errno and
    filename (FileNotFoundError, IsADirectoryError, PermissionError, EMFILE
    when no descriptor is left), and MarivueError for what the library
    finds in the file; both name the path."""
    return Dataset(path, attributes)
