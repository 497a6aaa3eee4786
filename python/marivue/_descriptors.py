"""The status and first bytes of a file the package has just opened, and
its close, with the GIL kept.

os.fstat, os.pread and os.close give the GIL away around each call, and
opens on many threads handed it over at every one of them: 15 threads
opening 1,000 small scenes took 2.9 times one thread's time, against 1.55
with these (medians of 15 alternated runs, as in python/bench/opens.py).
They wait on nothing that the open has not already waited on: the
open(2) before them, which still gives the GIL away, looks the file up
and fetches its attributes, and the library's own read of the header
(also with the GIL kept) brings its first page into the cache before
the pread here.

Linux's statx(2), whose record is the same on every architecture (unlike
fstat's); where it is missing or refused, os.fstat.
"""
import ctypes
import errno
import os
from typing import NamedTuple

AT_EMPTY_PATH = 0x1000
# type, mode, inode, size and modification time
STATX_NEEDED = 0x0001 | 0x0002 | 0x0100 | 0x0200 | 0x0040


class _Timestamp(ctypes.Structure):
    _fields_ = [("seconds", ctypes.c_int64), ("nanoseconds", ctypes.c_uint32),
                ("reserved", ctypes.c_int32)]


class _Statx(ctypes.Structure):
    """struct statx of <linux/stat.h>: 256 bytes."""
    _fields_ = [
        ("mask", ctypes.c_uint32), ("blksize", ctypes.c_uint32), ("attributes", ctypes.c_uint64),
        ("nlink", ctypes.c_uint32), ("uid", ctypes.c_uint32), ("gid", ctypes.c_uint32),
        ("mode", ctypes.c_uint16), ("spare0", ctypes.c_uint16),
        ("ino", ctypes.c_uint64), ("size", ctypes.c_uint64), ("blocks", ctypes.c_uint64),
        ("attributes_mask", ctypes.c_uint64),
        ("atime", _Timestamp), ("btime", _Timestamp), ("ctime", _Timestamp), ("mtime", _Timestamp),
        ("rdev_major", ctypes.c_uint32), ("rdev_minor", ctypes.c_uint32),
        ("dev_major", ctypes.c_uint32), ("dev_minor", ctypes.c_uint32),
        ("spare", ctypes.c_uint64 * 14),
    ]


class Status(NamedTuple):
    mode: int
    device: int
    inode: int
    size: int
    mtime_ns: int


def _functions():
    try:
        libc = ctypes.PyDLL(None, use_errno=True)  # PyDLL: the GIL is kept
        statx, pread, close = libc.statx, libc.pread, libc.close
    except (OSError, AttributeError):
        return None, None, None
    statx.argtypes = (ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_uint,
                      ctypes.POINTER(_Statx))
    statx.restype = ctypes.c_int
    pread.argtypes = (ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int64)
    pread.restype = ctypes.c_ssize_t
    close.argtypes = (ctypes.c_int,)
    close.restype = ctypes.c_int
    return statx, pread, close


_statx, _pread, _close = _functions()


def _failure():
    code = ctypes.get_errno()
    return OSError(code, os.strerror(code))


def status(fd):
    """The Status of an open descriptor, as os.fstat gives it."""
    if _statx is not None:
        record = _Statx()
        if _statx(fd, b"", AT_EMPTY_PATH, STATX_NEEDED, ctypes.byref(record)) == 0:
            if record.mask & STATX_NEEDED == STATX_NEEDED:
                return Status(record.mode, os.makedev(record.dev_major, record.dev_minor),
                              record.ino, record.size,
                              record.mtime.seconds * 1_000_000_000 + record.mtime.nanoseconds)
        elif ctypes.get_errno() not in (errno.ENOSYS, errno.EPERM, errno.EINVAL, errno.EINTR):
            raise _failure()
    found = os.fstat(fd)
    return Status(found.st_mode, found.st_dev, found.st_ino, found.st_size, found.st_mtime_ns)


def pread(fd, count, offset):
    """Up to count bytes from offset, as os.pread gives them."""
    if _pread is None:
        return os.pread(fd, count, offset)
    buffer = ctypes.create_string_buffer(count)
    while True:
        done = _pread(fd, buffer, count, offset)
        if done >= 0:
            return buffer.raw[:done]
        if ctypes.get_errno() != errno.EINTR:
            raise _failure()


def close(fd):
    """As os.close; a close interrupted by a signal has closed the
    descriptor all the same (Linux) and is not tried again."""
    if _close is None:
        os.close(fd)
    elif _close(fd) != 0 and ctypes.get_errno() != errno.EINTR:
        raise _failure()
