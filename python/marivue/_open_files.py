"""Datasets held open for lazy arrays and read_window, shared by the
threads of a process.

A lazy array names its dataset by a key (one per xarray open) and a path,
both of which pickle, so that a dask worker process opens the file itself
on its first read. A dataset stays open between reads: a compressed one is
expanded on its first read, and reopening would expand it again. The
library has 100 slots, so at most MAX_OPEN datasets stay open here; the
least recently used idle one is closed to make room, and all idle ones
when an open elsewhere finds no slot. A dataset in use by a read is never
closed under it. read_window's key is the file's identity, so that a file
replaced on disk is opened anew.
"""
import collections
import os
import threading

from .dataset import Dataset

MAX_OPEN = 90
FILE_KEY_PREFIX = "file:"  # read_window's keys; xarray's are hexadecimal


class _Entry:
    __slots__ = ("dataset", "users", "dropped")

    def __init__(self, dataset):
        self.dataset = dataset
        self.users = 0
        self.dropped = False


_entries = collections.OrderedDict()  # (key, path) -> _Entry, least recent first
_guard = threading.RLock()


def _close_idle(limit):
    """Closes least recently used idle datasets until at most `limit` stay."""
    for name in list(_entries):
        if len(_entries) <= limit:
            break
        entry = _entries[name]
        if entry.users == 0:
            del _entries[name]
            entry.dataset.close()


def read(key, path, name, start, count, out=None):
    """Reads a window through the dataset open under `key`, opening it first
    if this process has not yet; name None reads the data variable."""
    with _guard:
        entry = _entries.get((key, path))
        if entry is None:
            entry = _entries[(key, path)] = _Entry(Dataset(path, attributes=False))
            _close_idle(MAX_OPEN)
        _entries.move_to_end((key, path))
        entry.users += 1
    try:
        dataset = entry.dataset
        return dataset.read(dataset.data_variable if name is None else name, start, count, out)
    finally:
        with _guard:
            entry.users -= 1
            if entry.dropped and entry.users == 0:
                entry.dataset.close()


def file_key(path):
    """A key for the file now at `path`: a file replaced there, or changed
    since, gets another key and is opened anew."""
    status = os.stat(path)
    return (f"{FILE_KEY_PREFIX}{status.st_dev}:{status.st_ino}:{status.st_mtime_ns}:"
            f"{status.st_size}")


def drop(key):
    """Closes what is open under `key` in this process (at once, or when the
    read that uses it ends)."""
    with _guard:
        for name in [name for name in _entries if name[0] == key]:
            entry = _entries.pop(name)
            entry.dropped = True
            if entry.users == 0:
                entry.dataset.close()


def close_idle(only_files=False):
    """Closes every dataset held here that no read is using (only those of
    read_window's file keys, with only_files); how many."""
    with _guard:
        names = [name for name, entry in _entries.items() if entry.users == 0
                 and (not only_files or name[0].startswith(FILE_KEY_PREFIX))]
        for name in names:
            _entries.pop(name).dataset.close()
        return len(names)


def open_count():
    with _guard:
        return len(_entries)

