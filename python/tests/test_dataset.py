"""The package's own view: dimensions, variables, attributes and windows,
checked against mv2cdf's file as read by the netCDF library; errors."""
import errno
import gc
import importlib.metadata
import os
import re
import pickle
import shutil
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import netCDF4
import numpy as np
import pytest
import xarray as xr

import marivue
import marivue.dataset
from marivue import _descriptors
from conftest import ROOT, ROWS, convert, set_word

MISSING = np.float32(-3.4e38)


@pytest.fixture(scope="module")
def converted(samples, tmp_path_factory):
    """mv2cdf output of each sample, read whole through netCDF4 without
    masking: {kind: (variables, attributes of the data variable)}."""
    folder = tmp_path_factory.mktemp("converted")
    result = {}
    for kind in ("infrared_compressed", "visible", "scan_time", "cloud", "undefined_text"):
        target = folder / f"{kind}.nc"
        assert convert(samples[kind], target).returncode == 0
        with netCDF4.Dataset(target) as nc:
            nc.set_auto_maskandscale(False)
            names = list(nc.variables)
            result[kind] = ({name: nc[name][:] for name in names},
                            {a: nc[names[0]].getncattr(a) for a in nc[names[0]].ncattrs()})
    return result


@pytest.mark.parametrize("kind", ["infrared_compressed", "visible", "scan_time", "cloud",
                                  "undefined_text"])
def test_dataset_matches_conversion(samples, converted, kind):
    variables, attributes = converted[kind]
    with marivue.open(samples[kind]) as ds:
        assert list(ds.variables) == list(variables)
        name = ds.data_variable
        rows, columns = variables[name].shape
        assert ds.dimensions == {"rows": rows, "columns": columns}
        header = list(attributes)[:57]
        assert list(ds.attributes) == header
        for key in header:
            value = ds.attributes[key]
            assert type(value) is (str if isinstance(attributes[key], str) else
                                   type(attributes[key])), key
            assert value == attributes[key], key
        data = ds.read(name)
        expected = variables[name]
        if data.dtype == np.float32:
            assert (data == -999.0).any() == (expected == MISSING).any()
            expected = np.where(expected == MISSING, np.float32(-999.0), expected)
        else:
            assert data.dtype == np.uint8
        np.testing.assert_array_equal(data, expected)
        if "graphics" in variables:
            graphics = ds.read("graphics")
            assert graphics.dtype == np.uint8
            np.testing.assert_array_equal(graphics, variables["graphics"])


def test_windows_are_parts_of_the_whole(samples):
    with marivue.open(samples["infrared_compressed"]) as ds:
        whole = ds.read("avhrr_ch4")
        np.testing.assert_array_equal(ds.read("avhrr_ch4", (10, 20), (5, 7)), whole[10:15, 20:27])
        np.testing.assert_array_equal(ds.read("avhrr_ch4", (299, 399), (1, 1)), whole[299:, 399:])
        np.testing.assert_array_equal(ds.read("avhrr_ch4", (290, 390)), whole[290:, 390:])
        out = np.zeros((3, 4), np.float32)
        assert ds.read("avhrr_ch4", (1, 2), (3, 4), out=out) is out
        np.testing.assert_array_equal(out, whole[1:4, 2:6])
        with pytest.raises(ValueError):
            ds.read("avhrr_ch4", (0, 0), (3, 4), out=np.zeros((3, 4), np.float64))


def test_library_errors_name_the_file(samples, tmp_path):
    # (code, detail, action): every failure names the dataset's path, keeps
    # the library's code and text, and adds what the call was about.
    ir = samples["infrared_compressed"]

    def read(start, count, name="avhrr_ch4"):
        with marivue.open(ir) as ds:
            ds.read(name, start, count)

    def closed():
        ds = marivue.open(ir)
        ds.close()
        ds.read("avhrr_ch4")

    cases = [
        (17, "avhrr_ch4: 1 x 1 from (300, 0) in 300 x 400", lambda: read((300, 0), (1, 1))),
        (17, "avhrr_ch4: 1 x 401 from (0, 0) in 300 x 400", lambda: read((0, 0), (1, 401))),
        (15, "solar_zenith", lambda: read((0, 0), (1, 1), name="solar_zenith")),
        (6, None, closed),
    ]
    for code, detail, action in cases:
        with pytest.raises(marivue.MarivueError) as caught:
            action()
        error = caught.value
        assert (error.code, error.filename, error.detail) == (code, str(ir), detail)
        assert error.message == marivue.strerror(code) != "unknown error"
        assert str(error) == f"{ir}: {error.message}" + (f" ({detail})" if detail else "")
        copy = pickle.loads(pickle.dumps(error))
        assert (copy.code, copy.message, copy.filename, copy.detail, str(copy)) == (
            code, error.message, str(ir), detail, str(error))


def test_windows_past_the_image_allocate_nothing(samples, monkeypatch):
    # Bounds are checked before the window's array is made: a count that
    # would ask for terabytes is MarivueError 17, not MemoryError.
    allocations = []
    real_empty = marivue.dataset.empty
    monkeypatch.setattr(marivue.dataset, "empty",
                        lambda shape, dtype: allocations.append(shape) or real_empty(shape, dtype))
    with marivue.open(samples["visible"]) as ds:
        rows, columns = ds.variables["avhrr_ch1"].shape
        for start, count in [((0, 0), (2 ** 31, 2 ** 31)), ((0, 0), (rows + 1, 1)),
                             ((rows - 1, 0), (2, columns)), ((0, columns), (1, 1)),
                             ((rows + 5, 0), None), ((-1, 0), (1, 1)), ((0, 0), (1, -1))]:
            with pytest.raises(marivue.MarivueError) as caught:
                ds.read("avhrr_ch1", start, count)
            assert caught.value.code == 17, (start, count)
        assert allocations == []


def test_far_more_than_a_hundred_open_and_every_id_is_given_back(samples):
    # The library has no fixed table: 300 datasets at once, and closing
    # them gives every id back (the same ids are taken again).
    gc.collect()  # views of earlier tests that still hold datasets
    taken = []
    for _ in range(2):
        datasets = [marivue.open(samples["visible"]) for _ in range(300)]
        ids = sorted(ds._id for ds in datasets)
        assert len(set(ids)) == 300
        taken.append(ids)
        for ds in datasets:
            ds.close()
    assert taken[0] == taken[1]
    with marivue.open(samples["visible"]) as ds:
        assert ds._id == taken[0][0]
    assert ds.closed


def test_threads_read_the_same_as_one(samples):
    paths = [samples[k] for k in ("infrared_compressed", "infrared_plain", "visible", "solar_zenith")]
    datasets = [marivue.open(p) for p in paths]
    expected = [ds.read(ds.data_variable) for ds in datasets]
    failures = []

    def work(seed):
        rng = np.random.default_rng(seed)
        for _ in range(200):
            i = int(rng.integers(len(datasets)))
            rows, columns = expected[i].shape
            r, c = int(rng.integers(rows)), int(rng.integers(columns))
            got = datasets[i].read(datasets[i].data_variable, (r, c), (min(7, rows - r), min(9, columns - c)))
            if not np.array_equal(got, expected[i][r:r + 7, c:c + 9]):
                failures.append((i, r, c))

    threads = [threading.Thread(target=work, args=(seed,)) for seed in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for ds in datasets:
        ds.close()
    assert failures == []


def test_close_while_threads_read(samples):
    # Each read either completes with the right values or finds the dataset
    # closed (code 6); none reaches a slot that another open has taken.
    path = samples["infrared_plain"]
    with marivue.open(path) as ds:
        expected = ds.read("avhrr_ch4")
    outcomes = []

    def work(ds):
        while True:
            try:
                ok = np.array_equal(ds.read("avhrr_ch4", (0, 0), (300, 400)), expected)
                outcomes.append("read" if ok else "wrong")
            except marivue.MarivueError as error:
                outcomes.append(error.code)
                return

    for _ in range(5):
        ds = marivue.open(path)
        threads = [threading.Thread(target=work, args=(ds,)) for _ in range(3)]
        for t in threads:
            t.start()
        ds.close()
        other = marivue.open(samples["visible"])  # may take the slot just freed
        for t in threads:
            t.join()
        other.close()
    assert set(outcomes) <= {"read", 6} and outcomes.count(6) == 15


def test_read_window_keeps_each_file_open_once(samples, tmp_path):
    # Reads by path share one open dataset per file (a compressed one is
    # expanded once); a file replaced on disk is read anew; the datasets
    # kept open give way to explicit opens and close on request.
    from marivue import _open_files
    gc.collect()  # views of earlier tests that still hold datasets
    marivue.close_kept()
    path = tmp_path / "scene.mvd"
    shutil.copyfile(samples["infrared_compressed"], path)
    wholes = {}
    for kind in ("infrared_compressed", "visible"):
        with marivue.open(samples[kind]) as ds:
            wholes[kind] = ds.read(ds.data_variable)
    window = np.empty((5, 7), np.float32)
    for row in (0, 10, 290):
        assert marivue.read_window(path, start=(row, 3), count=(5, 7), out=window) is window
        np.testing.assert_array_equal(window, wholes["infrared_compressed"][row:row + 5, 3:10])
    assert _open_files.open_count() == 1
    # Each file replaced by rename closes the entry of the one before.
    for number in range(5):
        kind = ("visible", "infrared_compressed")[number % 2]
        shutil.copyfile(samples[kind], tmp_path / "next.mvd")
        os.replace(tmp_path / "next.mvd", path)
        np.testing.assert_array_equal(marivue.read_window(path), wholes[kind])
        assert _open_files.open_count() == 1
    marivue.read_window(path, count=(1, 1))
    marivue.close_kept()
    assert _open_files.open_count() == 0


def test_orbit_start_with_and_without_the_attributes(samples):
    for attributes in (True, False):
        with marivue.open(samples["visible"], attributes=attributes) as ds:
            assert ds.orbit_start == np.datetime64("1999-11-08T18:52:17")
            assert len(ds.attributes) == (57 if attributes else 0)


def run_unprivileged(code, *args):
    """Runs Python code as an ordinary user (nobody, when the tests run as
    root); returns its standard output. The package under test is copied
    into a folder that user may read: the build tree may lie in a folder
    that only its owner may enter."""
    command = [sys.executable, "-c", code, *map(str, args)]
    if os.geteuid() == 0:
        command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + command
    with tempfile.TemporaryDirectory(prefix="marivue-package-") as folder:
        os.chmod(folder, 0o755)
        shutil.copytree(os.path.dirname(marivue.__file__), os.path.join(folder, "marivue"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        env = dict(os.environ, PYTHONPATH=folder)
        run = subprocess.run(command, capture_output=True, text=True, env=env)
    assert run.returncode == 0, run.stderr
    return run.stdout


OPEN_AND_REPORT = """
import sys, marivue
try:
    marivue.open(sys.argv[1])
except OSError as error:
    print(type(error).__name__, error.errno, error.filename, str(error), sep="\\n")
"""


@pytest.fixture
def open_folder():
    # A folder that an ordinary user may enter, unlike pytest's.
    folder = tempfile.mkdtemp(prefix="marivue-test-")
    os.chmod(folder, 0o755)
    yield Path(folder)
    shutil.rmtree(folder)


@pytest.mark.parametrize("statx", [True, False], ids=["statx", "fstat"])
def test_a_descriptor_is_described_as_fstat_does(samples, tmp_path, monkeypatch, statx):
    # Opens describe their descriptor with the GIL kept; the identity that
    # later opens and read_window compare with os.stat's must be the same.
    if not statx:
        monkeypatch.setattr(_descriptors, "_statx", None)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    for path in (samples["infrared_plain"], tmp_path, fifo):
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        try:
            found = os.fstat(fd)
            assert _descriptors.status(fd) == (found.st_mode, found.st_dev, found.st_ino,
                                               found.st_size, found.st_mtime_ns)
            if path == samples["infrared_plain"]:
                assert _descriptors.pread(fd, 200, 100) == os.pread(fd, 200, 100)
        finally:
            _descriptors.close(fd)
        with pytest.raises(OSError):
            os.fstat(fd)


def test_bad_files(samples, open_folder):
    # A table of bad files: the exception's type, errno and filename, and
    # a message that names the path, through marivue.open and xarray.
    plain = samples["infrared_plain"]
    size = plain.stat().st_size
    files = {
        "missing": open_folder / "missing.mvd",
        "folder": open_folder / "folder.mvd",
        "unreadable": open_folder / "unreadable.mvd",
        "empty": open_folder / "empty.mvd",
        "text": open_folder / "text.mvd",
        "negative_rows": open_folder / "negative.mvd",
        "truncated": open_folder / "truncated.mvd",
        "compressed_cut": open_folder / "compressed_cut.mvd",
    }
    files["folder"].mkdir()
    shutil.copyfile(plain, files["unreadable"])
    files["unreadable"].chmod(0)
    files["empty"].write_bytes(b"")
    files["text"].write_text("CDF netCDF, not a dataset")
    shutil.copyfile(plain, files["negative_rows"])
    set_word(files["negative_rows"], ROWS, -5)
    files["truncated"].write_bytes(plain.read_bytes()[:size // 2])
    # The least compressed file of 300 x 400 pixels: the header block, a
    # byte per pixel and one more for the first (an absolute record), a
    # run of two bytes per 256 pixels.
    least = 1024 + 300 * 400 + 1 + 2 * 469
    files["compressed_cut"].write_bytes(samples["infrared_compressed"].read_bytes()[:least - 1])

    cases = [
        ("missing", FileNotFoundError, errno.ENOENT, None),
        ("folder", IsADirectoryError, errno.EISDIR, None),
        ("empty", marivue.MarivueError, 27, "cannot read magic number"),
        ("text", marivue.MarivueError, 26, "wrong magic number, unrecognized format"),
        ("negative_rows", marivue.MarivueError, 30, "error reading dimension (rows is -5 in the header)"),
        # Found at open, from the header and the file's size.
        ("truncated", marivue.MarivueError, 32,
         f"error reading data (the file is {size // 2} bytes, shorter than the "
         f"{size} bytes that its header declares)"),
        ("compressed_cut", marivue.MarivueError, 32,
         f"error reading data (the file is {least - 1} bytes, shorter than the {least} bytes "
         f"that its compressed image needs at least)"),
    ]
    for kind, error_type, number, text in cases:
        path = str(files[kind])
        for action in (lambda: marivue.open(path),
                       lambda: xr.open_dataset(path, engine="marivue")):
            with pytest.raises(error_type) as caught:
                action()
            error = caught.value
            assert type(error) is error_type and error.filename == path, kind
            if error_type is marivue.MarivueError:
                assert error.code == number and str(error) == f"{path}: {text}", kind
            else:
                assert error.errno == number and path in str(error), kind

    report = run_unprivileged(OPEN_AND_REPORT, files["unreadable"]).splitlines()
    assert report[:3] == ["PermissionError", str(errno.EACCES), str(files["unreadable"])]
    assert str(files["unreadable"]) in report[3]


def test_a_corrupt_compressed_record_is_named_by_its_byte(samples, tmp_path):
    # Records cut within the graphics runs: the file is as long as its least
    # size, the first read finds the runs ending early and names the byte.
    whole = samples["infrared_compressed"].read_bytes()
    with marivue.open(samples["infrared_compressed"]) as ds:
        rows, columns = ds.dimensions["rows"], ds.dimensions["columns"]
    cut = tmp_path / "cut.mvd"
    cut.write_bytes(whole[:len(whole) - 3])
    with marivue.open(cut) as ds:
        with pytest.raises(marivue.MarivueError) as caught:
            ds.read(ds.data_variable)
    error = caught.value
    assert error.code == 32
    match = re.search(r"error in compressed file, byte (\d+)", str(error))
    assert match, str(error)
    assert len(whole) - 3 - 2 <= int(match.group(1)) < len(whole) - 3, (str(error), len(whole))


EXHAUST_DESCRIPTORS = """
import os, resource, sys, marivue
free = int(sys.argv[2])
resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
held = []
try:
    while True:
        held.append(os.open("/dev/null", os.O_RDONLY))
except OSError:
    pass
for _ in range(free):
    os.close(held.pop())
try:
    marivue.open(sys.argv[1])
except OSError as error:
    print(type(error).__name__, error.errno, error.filename, sep="\\n")
"""


@pytest.mark.parametrize("free", [0, 1])
def test_no_descriptor_left_is_said(samples, free):
    # No descriptor left for this package's open (free 0) or for the
    # library's (free 1): the system's reason, EMFILE, with the path.
    path = samples["visible"]
    run = subprocess.run([sys.executable, "-c", EXHAUST_DESCRIPTORS, str(path), str(free)],
                         capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert run.stdout.splitlines() == ["OSError", str(errno.EMFILE), str(path)], run.stderr


def test_a_new_file_is_kept_when_every_other_is_busy(samples, tmp_path, monkeypatch):
    # As many reads in progress as datasets may be kept hold every one; a
    # read of one more file must keep the one it opened rather than close
    # it under itself.
    from marivue import _open_files
    marivue.close_kept()
    monkeypatch.setattr(_open_files, "max_open", lambda: 40)
    links = []
    for number in range(40 + 1):
        links.append(tmp_path / f"link_{number}.mvd")
        links[-1].symlink_to(samples["visible"])
    inside, release = threading.Semaphore(0), threading.Event()
    real_read = marivue.dataset.Dataset.read

    def blocking_read(self, *args, **kwargs):
        if threading.current_thread() is not threading.main_thread():
            inside.release()
            release.wait()
        return real_read(self, *args, **kwargs)

    monkeypatch.setattr(marivue.dataset.Dataset, "read", blocking_read)
    busy = [threading.Thread(target=marivue.read_window, args=(link,), kwargs={"count": (1, 1)})
            for link in links[:-1]]
    for thread in busy:
        thread.start()
    try:
        for _ in busy:
            assert inside.acquire(timeout=60)
        window = marivue.read_window(links[-1], start=(3, 4), count=(2, 2))
    finally:
        release.set()
        for thread in busy:
            thread.join()
    with marivue.open(samples["visible"]) as ds:
        np.testing.assert_array_equal(window, ds.read("avhrr_ch1", (3, 4), (2, 2)))
    marivue.close_kept()
    assert _open_files.open_count() == 0


FORKED_CHILD_READS = """
import os, signal, sys, threading, time
import numpy as np
import xarray as xr
import marivue
from marivue import _open_files

path = sys.argv[1]
view = xr.open_dataset(path, engine="marivue", cache=False)
dataset = marivue.open(path)
expected = dataset.read(dataset.data_variable)

# Threads that hold the package's locks at the moment of the fork.
held = threading.Event()
def hold(lock):
    with lock:
        held.set()
        time.sleep(3)
for lock in (_open_files._guard, dataset._idle):
    held.clear()
    threading.Thread(target=hold, args=(lock,), daemon=True).start()
    held.wait()
    child = os.fork()
    if child == 0:
        signal.alarm(20)  # a hang ends the child by SIGALRM
        same = (np.array_equal(marivue.read_window(path), expected)
                and np.array_equal(dataset.read(dataset.data_variable), expected)
                and np.array_equal(view[dataset.data_variable][0].fillna(-999.0).values, expected))
        os._exit(0 if same else 3)
    _, status = os.waitpid(child, 0)
    print(os.waitstatus_to_exitcode(status))
"""


def test_forked_children_can_read(samples):
    # A child forked while another thread holds the package's cache or a
    # dataset's call count reads as the parent does, rather than waiting
    # forever for a thread that the child does not have.
    run = subprocess.run([sys.executable, "-c", FORKED_CHILD_READS, str(samples["infrared_plain"])],
                         capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert run.stdout.split() == ["0", "0"], run.stderr


def test_version_is_the_library_version():
    header = (ROOT / "datasetlib" / "include" / "marivue.h").read_text()
    version = re.search(r'#define MV_VERSION_STRING "([^"]+)"', header).group(1)
    assert marivue.__version__ == version == marivue._library.library_version()
    assert importlib.metadata.version("marivue") == version


FORK_DURING_EXPANSION = """
import os, signal, sys, threading, time
import numpy as np
import marivue

path = sys.argv[1]
with marivue.open(path) as ds:
    expected = ds.read(ds.data_variable)
stop = threading.Event()
current = None

def expand_again_and_again():
    global current
    while not stop.is_set():
        with marivue.open(path, attributes=False) as ds:  # a fresh dataset: its first read expands
            current = ds
            ds.read(ds.data_variable)
            current = None

threading.Thread(target=expand_again_and_again, daemon=True).start()
for _ in range(10):
    time.sleep(0.002)
    child = os.fork()
    if child == 0:
        signal.alarm(10)  # a hang ends the child by SIGALRM
        dataset = current
        try:
            same = dataset is None or np.array_equal(dataset.read(dataset.data_variable), expected)
        except marivue.MarivueError as error:
            same = error.code == 6  # closed by the parent's thread before the fork
        same = same and np.array_equal(marivue.read_window(path), expected)
        os._exit(0 if same else 3)
    _, status = os.waitpid(child, 0)
    print(os.waitstatus_to_exitcode(status))
stop.set()
"""


def test_forked_children_read_what_a_thread_was_expanding(samples):
    # Forks while another thread makes its first read of a compressed
    # dataset: the child reads that dataset and the file anew, and hangs
    # on nothing the missing thread held.
    run = subprocess.run([sys.executable, "-c", FORK_DURING_EXPANSION,
                          str(samples["infrared_compressed"])],
                         capture_output=True, text=True, timeout=300,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert run.stdout.split() == ["0"] * 10, run.stderr


KEPT_UNDER_A_LIMIT = """
import resource, sys, marivue
from marivue import _open_files
resource.setrlimit(resource.RLIMIT_NOFILE, (int(sys.argv[2]), resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
links = sys.argv[3:]
for link in links:
    marivue.read_window(link, count=(1, 1))
print(_open_files.max_open(), _open_files.open_count())
"""


@pytest.mark.parametrize("limit", [64, 1024])
def test_kept_datasets_follow_the_descriptor_limit(samples, tmp_path, limit):
    # No fixed cap: half the process's descriptors stay open for later
    # reads (more than 90 with 1024), and reads of more files than the
    # limit allows close the least recent ones rather than fail.
    links = []
    for number in range(600):
        links.append(tmp_path / f"link_{number}.mvd")
        links[-1].symlink_to(samples["visible"])
    run = subprocess.run([sys.executable, "-c", KEPT_UNDER_A_LIMIT, "", str(limit), *map(str, links)],
                         capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == [str(limit // 2), str(min(600, limit // 2))]
