"""Datasets held open for lazy arrays and read_window, shared by the
threads of a process.

An entry is named by a key and a path and bound to the identity of the
file it was opened from (device, inode, size, modification time, header
bytes). The xarray engine puts the dataset that it described here under
a key of its own, so that its lazy arrays read that very file, as it was
opened, however the path changes afterwards. A dataset that had to be
closed to make room, or an array unpickled in another process (a dask
worker), opens the path again, and the file found there must be the one
described: if not, the read fails with MarivueError 54 naming the path,
never silently reading another file. read_window's key is the identity of
the file at the path when it is called, so that it reads a file replaced
there as a new one. One rule for both: an entry only ever reads the file
of its identity.

A dataset stays open between reads: a compressed one is indexed on its
first read (a pass over the whole file), and reopening would index it
again. Each holds a descriptor, so at most max_open() stay open here:
half of the descriptors that the process may have (RLIMIT_NOFILE, read
at each open, so a limit raised later counts); the least recently used
idle one is closed to make room, and all idle ones when an open
elsewhere finds no descriptor left. A dataset in use by a read is never
closed under it, nor is the one just opened. A file that read_window
finds replaced at its path closes the entry of the file before.
"""
import collections
import os
import resource
import threading

from . import _library as L
from ._library import MV_ECHANGED, MarivueError
from .dataset import Dataset, FileIdentity

# The least that stays open, however low the descriptor limit.
MIN_OPEN = 8
FILE_KEY_PREFIX = "file:"  # read_window's keys; xarray's are hexadecimal


class _Entry:
    __slots__ = ("dataset", "users", "dropped", "pinned")

    def __init__(self, dataset, users=0, pinned=False):
        self.dataset = dataset
        self.users = users
        self.dropped = False
        self.pinned = pinned  # never closed to make room: opened from a file object or a URL


_entries = collections.OrderedDict()  # (key, path) -> _Entry, least recent first
_guard = threading.RLock()
# Keys dropped lately: a read under one (a dask task still running when
# its dataset was closed, a copy unpickled here) opens a dataset for
# itself alone, rather than holding one that nothing would ever close.
_dropped = collections.OrderedDict()
DROPPED_REMEMBERED = 4096


def max_open():
    """How many datasets may stay open here: half the descriptors."""
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY:
        soft = 1 << 20
    return max(MIN_OPEN, soft // 2)


def _close_idle(limit):
    """Closes least recently used idle datasets until at most `limit` stay."""
    for name in list(_entries):
        if len(_entries) <= limit:
            break
        entry = _entries[name]
        if entry.users == 0 and not entry.pinned:
            del _entries[name]
            entry.dataset.close()


def keep(key, dataset, location, pinned=False):
    """Holds `dataset`, already open, for the reads under `key` of the file
    at `location` (what opens it again: its path, a URL, an OpenFile, or
    None for a file object); a pinned one stays open until dropped."""
    with _guard:
        _entries[(key, location)] = _Entry(dataset, pinned=pinned)
        _entries.move_to_end((key, location))
        _close_idle(max_open())


def _acquire(key, path, identity):
    """The entry for (key, path), counted as in use: the one held, or a
    dataset opened now, which must be the file of `identity` if given."""
    with _guard:
        entry = _entries.get((key, path))
        if entry is not None:
            entry.users += 1
            _entries.move_to_end((key, path))
            return entry
    if path is None:
        raise MarivueError(L.MV_EBADID, L.strerror(L.MV_EBADID), None,
                           "a dataset read from a file object is read by the process that "
                           "opened it, while it is open")
    # Opened outside the guard: other threads' reads go on meanwhile.
    dataset = Dataset(path, attributes=False, identity=identity)
    with _guard:
        entry = _entries.get((key, path))
        if entry is None and key in _dropped:
            entry = _Entry(dataset, users=1)
            entry.dropped = True  # closed by _release
            return entry
        if entry is None:
            # In use from the start, so that making room never closes it.
            entry = _entries[(key, path)] = _Entry(dataset, users=1)
            _close_idle(max_open())
            return entry
        entry.users += 1  # another thread opened it first
        _entries.move_to_end((key, path))
    dataset.close()
    return entry


def _release(entry):
    with _guard:
        entry.users -= 1
        if entry.dropped and entry.users == 0:
            entry.dataset.close()


def read(key, path, identity, name, start, count, out=None, bad_value=None):
    """Reads a window through the dataset held under (key, path), opening it
    first if this process holds none; name None reads the data variable."""
    entry = _acquire(key, path, identity)
    try:
        dataset = entry.dataset
        return dataset.read(dataset.data_variable if name is None else name, start, count, out,
                            bad_value)
    finally:
        _release(entry)


def read_file(path, name, start, count, out=None):
    """read_window: reads the file now at `path`, through a dataset held
    under that file's identity."""
    for attempt in (1, 2):
        status = os.stat(path)
        key = f"{FILE_KEY_PREFIX}{status.st_dev}:{status.st_ino}:{status.st_mtime_ns}:{status.st_size}"
        identity = FileIdentity(status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns, None)
        _forget_replaced(key, path)
        try:
            return read(key, path, identity, name, start, count, out)
        except MarivueError as error:
            # Replaced between the stat and the open: read the new one.
            if error.code != MV_ECHANGED or attempt == 2:
                raise


def _forget_replaced(key, path):
    """Closes read_window's entries of `path` under another file's key: the
    file at the path was replaced or changed, and is read anew."""
    with _guard:
        if (key, path) in _entries:
            return
        for name in [name for name in _entries if name[1] == path and name[0] != key
                     and name[0].startswith(FILE_KEY_PREFIX)]:
            entry = _entries.pop(name)
            entry.dropped = True
            if entry.users == 0:
                entry.dataset.close()


def drop(key):
    """Closes what is held under `key` in this process (at once, or when the
    read that uses it ends)."""
    with _guard:
        _dropped[key] = None
        while len(_dropped) > DROPPED_REMEMBERED:
            _dropped.popitem(last=False)
        for name in [name for name in _entries if name[0] == key]:
            entry = _entries.pop(name)
            entry.dropped = True
            if entry.users == 0:
                entry.dataset.close()


def close_idle(only_files=False):
    """Closes every dataset held here that no read is using (only those of
    read_window's file keys, with only_files); how many."""
    with _guard:
        names = [name for name, entry in _entries.items() if entry.users == 0 and not entry.pinned
                 and (not only_files or name[0].startswith(FILE_KEY_PREFIX))]
        for name in names:
            _entries.pop(name).dataset.close()
        return len(names)


def open_count():
    with _guard:
        return len(_entries)


def _after_fork_in_child():
    # The parent's threads, which may have held the guard or been reading,
    # do not exist here: start with a fresh guard and nothing held. The
    # datasets opened before the fork are closed in this process (their
    # calls in progress were forgotten when the fork was taken).
    global _guard, _entries, _dropped
    _guard = threading.RLock()
    _dropped = collections.OrderedDict()
    held, _entries = _entries, collections.OrderedDict()
    for entry in held.values():
        try:
            entry.dataset.close()
        except Exception:
            pass


os.register_at_fork(after_in_child=_after_fork_in_child)
