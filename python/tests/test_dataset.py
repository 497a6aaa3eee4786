"""The package's own view: dimensions, variables, attributes and windows,
checked against mv2cdf's file as read by the netCDF library; errors."""
import os
import pickle
import shutil
import threading

import netCDF4
import numpy as np
import pytest

import marivue
from conftest import convert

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


def error_cases(samples, tmp_path):
    not_a_dataset = tmp_path / "text.mvd"
    not_a_dataset.write_text("CDF netCDF, not a dataset")
    empty = tmp_path / "empty.mvd"
    empty.write_bytes(b"")
    ir = samples["infrared_compressed"]

    def read(start, count, name="avhrr_ch4"):
        with marivue.open(ir) as ds:
            ds.read(name, start, count)

    def closed():
        ds = marivue.open(ir)
        ds.close()
        ds.read("avhrr_ch4")

    return [
        (3, str(tmp_path / "missing.mvd"), lambda: marivue.open(tmp_path / "missing.mvd")),
        (26, str(not_a_dataset), lambda: marivue.open(not_a_dataset)),
        (27, str(empty), lambda: marivue.open(empty)),
        (17, "avhrr_ch4", lambda: read((300, 0), (1, 1))),
        (17, "avhrr_ch4", lambda: read((0, 0), (1, 401))),
        (17, "avhrr_ch4", lambda: read((0, 0), (0, 1))),
        (15, "solar_zenith", lambda: read((0, 0), (1, 1), name="solar_zenith")),
        (6, str(ir), closed),
    ]


def test_errors_carry_code_message_and_context(samples, tmp_path):
    for code, context, action in error_cases(samples, tmp_path):
        with pytest.raises(marivue.MarivueError) as caught:
            action()
        assert (caught.value.code, caught.value.context) == (code, context)
        assert caught.value.message == marivue.strerror(code) != "unknown error"
        assert str(caught.value) == f"{context}: {caught.value.message}"
        copy = pickle.loads(pickle.dumps(caught.value))
        assert (copy.code, copy.message, copy.context, str(copy)) == (
            code, caught.value.message, context, str(caught.value))


def test_every_slot_is_given_back(samples):
    # 100 datasets fill the library's table; closing gives every slot back.
    for _ in range(2):
        datasets = [marivue.open(samples["visible"]) for _ in range(100)]
        with pytest.raises(marivue.MarivueError) as caught:
            marivue.open(samples["visible"])
        assert caught.value.code == 23
        for ds in datasets:
            ds.close()
    with marivue.open(samples["visible"]) as ds:
        pass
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
    shutil.copyfile(samples["visible"], tmp_path / "next.mvd")
    os.replace(tmp_path / "next.mvd", path)
    np.testing.assert_array_equal(marivue.read_window(path), wholes["visible"])
    assert _open_files.open_count() == 2
    datasets = [marivue.open(samples["visible"]) for _ in range(100)]
    assert _open_files.open_count() == 0
    for ds in datasets:
        ds.close()
    marivue.read_window(path, count=(1, 1))
    marivue.close_kept()
    assert _open_files.open_count() == 0


def test_orbit_start_with_and_without_the_attributes(samples):
    for attributes in (True, False):
        with marivue.open(samples["visible"], attributes=attributes) as ds:
            assert ds.orbit_start == np.datetime64("1999-11-08T18:52:17")
            assert len(ds.attributes) == (57 if attributes else 0)
