"""The xarray engine: the same dataset as xarray makes of mv2cdf's file,
the additions of this view, lazy windows, engine discovery."""
import json
import os
import pickle
import shutil
import subprocess
import sys

import dask.array
import netCDF4
import numpy as np
import pytest
import xarray as xr

import marivue
import marivue.dataset
from conftest import ORBIT_START_DAY, ROOT, convert, make_scene, set_word
from marivue import _open_files
from marivue.geolocation import COORDINATE_NAMES
from marivue.xarray_backend import SCENE_VALUES, InMemoryCoordinate

# What this view adds to mv2cdf's variables, by sample: the data
# variable's units, long_name and CF standard_name (None: none).
KINDS = {
    "infrared_compressed": ("avhrr_ch4", "degree_Celsius", "brightness temperature",
                            "toa_brightness_temperature"),
    "infrared_plain": ("avhrr_ch4", "degree_Celsius", "brightness temperature",
                       "toa_brightness_temperature"),
    "visible": ("avhrr_ch1", "percent", "albedo", "toa_bidirectional_reflectance"),
    "raw_counts": ("avhrr_ch1", "1", "raw counts", None),
    "solar_zenith": ("solar_zenith", "degree", "solar zenith angle", "solar_zenith_angle"),
    "scan_time": ("scan_time", "hour", "scan time, hours of the day", None),
    "cloud": ("cloud", "1", "cloud byte", None),
    "cloud_high": ("cloud", "1", "cloud byte", None),
    "undefined_text": ("avhrr_ch4", "degree_Celsius", "brightness temperature",
                       "toa_brightness_temperature"),
}


def converted_has_unsigned_bytes(nc_path, name):
    with netCDF4.Dataset(nc_path) as nc:
        return getattr(nc[name], "_Unsigned", None) == "true"


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_view_equals_the_conversion(samples, tmp_path, kind):
    name, units, long_name, standard_name = KINDS[kind]
    nc_path = tmp_path / "converted.nc"
    run = convert(samples[kind], nc_path)
    if kind == "cloud_high" and run.returncode != 0:
        # A converter that writes cloud bytes as netCDF's signed bytes
        # refuses those above 127; one that marks them _Unsigned keeps them.
        assert "Numeric conversion not representable" in run.stderr
        return
    assert run.returncode == 0, run.stderr
    with xr.open_dataset(nc_path) as theirs, xr.open_dataset(samples[kind], engine="marivue") as ours:
        # Place and time (test_geolocation.py) come on top of the conversion.
        added = {"time", *COORDINATE_NAMES, *SCENE_VALUES}
        assert set(ours.variables) - added == set(theirs.variables)
        assert ours.dims == dict(theirs.dims, time=1)
        xr.testing.assert_equal(ours.drop_vars(added & set(ours.variables)).squeeze("time"), theirs)
        for var in theirs.data_vars:
            mine = ours[var][0]
            if var == "graphics" or np.issubdtype(mine.dtype, np.integer):
                assert mine.dtype == np.uint8
                np.testing.assert_array_equal(mine.values, theirs[var].values)
            else:
                assert mine.dtype == theirs[var].dtype == np.float32
            assert list(mine.attrs)[:len(theirs[var].attrs)] == list(theirs[var].attrs)
            for key, value in theirs[var].attrs.items():
                assert type(mine.attrs[key]) is type(value), key
                np.testing.assert_array_equal(mine.attrs[key], value, err_msg=key)
        data = ours[name]
        added = {"units", "long_name"} | ({"standard_name"} if standard_name else set())
        assert set(data.attrs) - set(theirs[name].attrs) - {"grid_mapping"} == added
        assert (data.attrs["units"], data.attrs["long_name"]) == (units, long_name)
        assert data.attrs.get("standard_name") == standard_name
        if data.dtype == np.float32:
            assert data.encoding["_FillValue"] == data.encoding["missing_value"] == -999.0
        if "graphics" in ours:
            assert list(ours["graphics"].attrs["flag_masks"]) == [1, 2, 4, 8]
            assert len(ours["graphics"].attrs["flag_meanings"].split()) == 4
        assert ours.attrs["Conventions"] == "CF-1.8"
        assert set(ours.attrs) == {"Conventions", "time_coverage_start", "time_coverage_end"}
        if kind == "cloud_high":
            assert converted_has_unsigned_bytes(nc_path, name)
            assert int(data.max()) > 127


def test_bad_pixels_are_nan_and_raw_without_masking(samples):
    path = samples["infrared_compressed"]
    with marivue.open(path) as ds:
        raw = ds.read("avhrr_ch4")
    with xr.open_dataset(path) as masked, xr.open_dataset(path, mask_and_scale=False) as plain:
        np.testing.assert_array_equal(np.isnan(masked["avhrr_ch4"][0].values), raw == -999.0)
        np.testing.assert_array_equal(plain["avhrr_ch4"][0].values, raw)
        assert (raw == -999.0).any()


# Orbit time words [year, day, hour_minute, second, millisecond] and the
# instant they name, or null for words that name no time; the GDAL tests
# read the same table.
TIME_WORDS = [(tuple(row["words"]), row["time"]) for row in
              json.loads((ROOT / "tests" / "support" / "orbit_time_words.json").read_text())]
ORBIT_START_YEAR = 112  # then day, month_day, hour_minute, second, millisecond
ORBIT_END_YEAR = 124


def with_orbit_words(source, target, words):
    """A copy of source whose orbit start and end are both `words`."""
    shutil.copyfile(source, target)
    year, day, hour_minute, second, millisecond = words
    for first in (ORBIT_START_YEAR, ORBIT_END_YEAR):
        for index, value in enumerate((year, day, 0, hour_minute, second, millisecond)):
            set_word(target, first + 2 * index, value)
    return target


@pytest.mark.parametrize("words,instant", TIME_WORDS)
def test_orbit_time_words(samples, tmp_path, words, instant):
    expected = None if instant is None else np.datetime64(instant, "ms")
    seconds = marivue.dataset.time_from_words(*words)
    assert (seconds is None) == (expected is None)
    path = with_orbit_words(samples["visible"], tmp_path / "times.mvd", words)
    with marivue.open(path) as ds:
        for which in ("start", "end"):
            assert ds.orbit_time(which) == seconds
        if expected is None:
            assert np.isnat(ds.orbit_start) and np.isnat(ds.orbit_end)
        else:
            assert ds.orbit_start == ds.orbit_end == expected.astype("datetime64[s]")
            assert np.datetime64(seconds[0] * 1000 + seconds[1], "ms") == expected
    with xr.open_dataset(path, engine="marivue") as view:
        if expected is None:
            assert np.isnat(view["time"].values[0])
            assert "time_coverage_start" not in view.attrs
            assert "time_coverage_end" not in view.attrs
        else:
            # Beyond numpy's nanoseconds, xarray decodes to cftime's dates
            # (compared as text: numpy compares a wrapped nanosecond time
            # equal to the milliseconds that it overflowed from).
            time = view["time"].values[0]
            if np.datetime64("1678-01-01") < expected < np.datetime64("2262-01-01"):
                assert view["time"].dtype.kind == "M" and time == expected
            else:
                assert time.isoformat(timespec="milliseconds") == instant
            assert view.attrs["time_coverage_start"] == instant + "Z"
            assert view.attrs["time_coverage_end"] == instant + "Z"


def test_ancillary_data_of_an_unknown_channel_opens_without_units(samples, tmp_path):
    path = tmp_path / "unknown_channel.mvd"
    shutil.copyfile(samples["solar_zenith"], path)
    set_word(path, 48, 6)  # channel_number mcsst: no ancillary conversion
    with xr.open_dataset(path, engine="marivue") as ds:
        assert "units" not in ds["mcsst"].attrs and "long_name" not in ds["mcsst"].attrs
        with pytest.raises(marivue.MarivueError) as caught:
            ds["mcsst"].values
        assert caught.value.code == 40


def test_time_coordinate_of_a_dataset(samples):
    with xr.open_dataset(samples["visible"]) as ds:
        assert "time" in ds.coords and ds["time"].dims == ("time",)
        assert ds["time"].values == [np.datetime64("1999-11-08T18:52:17.340")]
        assert ds["avhrr_ch1"].dims == ds["graphics"].dims == ("time", "rows", "columns")
        assert ds["orbit_end"].values == [np.datetime64("1999-11-08T19:06:41.905")]
        assert ds["satellite_id"].dims == ("time",)
    with xr.open_dataset(samples["visible"], decode_times=False) as ds:
        assert ds["time"].attrs["units"] == "milliseconds since 1999-11-08 00:00:00"
        assert ds["time"].values[0] == ((18 * 60 + 52) * 60 + 17) * 1000 + 340


def recorded_reads(monkeypatch):
    calls = []
    real = marivue.dataset.Dataset.read

    def read(self, name, start=(0, 0), count=None, out=None, bad_value=None):
        calls.append((name, tuple(start), tuple(count)))
        return real(self, name, start, count, out, bad_value)

    monkeypatch.setattr(marivue.dataset.Dataset, "read", read)
    return calls


def test_indexing_reads_only_the_window(samples, monkeypatch):
    with marivue.open(samples["infrared_compressed"]) as whole:
        full = whole.read("avhrr_ch4")
    calls = recorded_reads(monkeypatch)
    with xr.open_dataset(samples["infrared_compressed"], engine="marivue") as ds:
        assert calls == []
        window = ds["avhrr_ch4"][0, 100:200, 50:60].values
        assert calls == [("avhrr_ch4", (100, 50), (100, 10))]
        np.testing.assert_array_equal(np.nan_to_num(window, nan=-999.0), full[100:200, 50:60])

        # Reversed steps of -3 and less are the engine's own (xarray
        # 2023.01 starts them at the wrong row).
        cases = [
            ((5, slice(None)), ((5, 0), (1, 400))),
            ((slice(10, 20, 3), -1), ((10, 399), (10, 1))),
            ((slice(None, None, -1), slice(7, 9)), ((0, 7), (300, 2))),
            ((slice(None, None, -3), slice(7, 9)), ((2, 7), (298, 2))),
            ((slice(250, 10, -7), slice(30, 2, -4)), ((12, 6), (239, 25))),
        ]
        for index, window in cases:
            calls.clear()
            got = ds["avhrr_ch4"].variable[(0,) + index].values
            assert calls == [("avhrr_ch4", *window)], index
            np.testing.assert_array_equal(np.nan_to_num(got, nan=-999.0), full[index])
            sliced = ds["avhrr_ch4"].isel(time=0, rows=index[0], columns=index[1]).values
            np.testing.assert_array_equal(np.nan_to_num(sliced, nan=-999.0), full[index])
        calls.clear()
        assert ds["avhrr_ch4"][:, 3:3, 0:5].values.shape == (1, 0, 5)
        assert calls == []


def test_chunks_give_dask_arrays(samples, monkeypatch):
    path = samples["infrared_plain"]
    with xr.open_dataset(path) as eager, xr.open_dataset(path, chunks={"rows": 64}) as lazy:
        assert isinstance(lazy["avhrr_ch4"].data, dask.array.Array)
        assert lazy["avhrr_ch4"].data.chunks[:2] == ((1,), (64, 64, 64, 64, 44))
        # Coordinates stay in memory, as dimension coordinates do.
        for chunked in (lazy, lazy.chunk()):
            assert not [name for name in chunked.coords
                        if isinstance(chunked[name].data, dask.array.Array)]
        eager.load()
        calls = recorded_reads(monkeypatch)
        xr.testing.assert_identical(lazy.load(), eager)
        assert sorted(c[1:] for c in calls if c[0] == "graphics") == [
            ((r, 0), (min(64, 300 - r), 400)) for r in range(0, 300, 64)]


def test_coordinates_in_memory_fill_as_any_variable():
    other = xr.Variable(("rows",), np.array([5.0, 6.0]))
    for values in ([1.0, 2.0], [np.nan, 2.0]):
        mine = InMemoryCoordinate(("rows",), np.array(values))
        assert mine.fillna(other).identical(xr.Variable(("rows",), np.array(values)).fillna(other))


def test_engine_found_by_name_and_by_guess(samples, tmp_path):
    assert "marivue" in xr.backends.list_engines()
    engine = xr.backends.list_engines()["marivue"]
    ir = samples["infrared_compressed"]
    nc_path = tmp_path / "ir.nc"
    assert convert(ir, nc_path).returncode == 0
    text = tmp_path / "notes.mvd"
    text.write_text("not a dataset")
    assert engine.guess_can_open(ir) and engine.guess_can_open(str(ir))
    assert not engine.guess_can_open(nc_path)
    assert not engine.guess_can_open(text)
    assert not engine.guess_can_open(tmp_path / "missing.mvd")
    with xr.open_dataset(ir) as ds:
        assert "avhrr_ch4" in ds and "time" in ds.coords
    with pytest.raises(marivue.MarivueError) as caught:
        xr.open_dataset(text, engine="marivue")
    assert caught.value.code == 26


def test_closing_releases_the_library_slots(samples):
    from marivue import _open_files
    before = _open_files.open_count()
    with xr.open_dataset(samples["visible"]) as ds:
        ds.load()
        assert _open_files.open_count() == before + 1
    assert _open_files.open_count() == before


def test_more_open_views_than_kept_datasets(samples, monkeypatch):
    # Lazily read views share the datasets kept open (half the process's
    # descriptors; 30 here): the least recently used idle dataset is
    # closed and opened again when read again.
    from marivue import _open_files
    monkeypatch.setattr(_open_files, "max_open", lambda: 30)
    before = _open_files.open_count()
    views = [xr.open_dataset(samples["visible"]) for _ in range(30 + 20)]
    try:
        first = [float(view["avhrr_ch1"][0, 7, 9]) for view in views]
        assert _open_files.open_count() <= 30
        again = [float(view["avhrr_ch1"][0, 7, 9]) for view in reversed(views)]
        assert first == again[::-1] == [first[0]] * len(views)
    finally:
        for view in views:
            view.close()
    assert _open_files.open_count() == before


def read_pixels(calls):
    return sum(count[0] * count[1] for _, _, count in calls)


def test_selections_read_only_what_they_select(samples, monkeypatch):
    # Points, lists and strides read windows over runs of nearby rows and
    # columns, not their bounding box; the values are numpy's.
    path = samples["infrared_compressed"]
    with marivue.open(path) as whole:
        full = np.where(whole.read("avhrr_ch4") == -999.0, np.nan, whole.read("avhrr_ch4"))
    calls = recorded_reads(monkeypatch)
    rows, columns = full.shape
    diagonal = np.arange(0, rows, 7)
    # A row unlike the next one, where a repeated index must not become it.
    edge = next(r for r in range(rows - 2) if np.isfinite(full[r:r + 2, 200]).all()
                and full[r, 200] != full[r + 1, 200])
    # (selection, numpy's result, most pixels read)
    cases = [
        (dict(rows=[0, rows - 1], columns=[0, columns - 1]), full[np.ix_([0, -1], [0, -1])], 4),
        (dict(rows=slice(None, None, 150), columns=slice(None, None, 200)), full[::150, ::200], 4),
        (dict(rows=[250, 3, 3, -1], columns=slice(90, 101, 3)),
         full[np.ix_([250, 3, 3, -1], range(90, 101, 3))], 3 * 10),
        (dict(rows=7, columns=[399, 0, 200]), full[7, [399, 0, 200]], 3),
        (dict(rows=[edge, edge, edge + 2], columns=[200, 200, 202]),
         full[np.ix_([edge, edge, edge + 2], [200, 200, 202])], 3 * 3),
        (dict(rows=xr.DataArray(diagonal, dims="p"), columns=xr.DataArray(diagonal, dims="p")),
         full[diagonal, diagonal], diagonal.size),
        (dict(rows=xr.DataArray([[0, 299], [150, 0]], dims=("a", "b")),
              columns=xr.DataArray([[0, 399], [200, 1]], dims=("a", "b"))),
         full[[[0, 299], [150, 0]], [[0, 399], [200, 1]]], 5),
        (dict(rows=xr.DataArray(np.array([], int), dims="p"),
              columns=xr.DataArray(np.array([], int), dims="p")), full[[], []], 0),
        (dict(rows=slice(10, 60), columns=slice(20, 30)), full[10:60, 20:30], 50 * 10),
    ]
    with xr.open_dataset(path, engine="marivue") as ds:
        for selection, expected, most in cases:
            calls.clear()
            got = ds["avhrr_ch4"].isel(time=0).isel(selection).values
            np.testing.assert_array_equal(got, expected, err_msg=str(selection))
            assert read_pixels(calls) <= most, (selection, calls)
        # A point selection mixed with a slice goes through the outer
        # product of its points: still no bounding box.
        calls.clear()
        got = ds["avhrr_ch4"][0, xr.DataArray([0, 299], dims="p"), 5:7].values
        np.testing.assert_array_equal(got, full[[0, 299], 5:7])
        assert read_pixels(calls) == 4


def replace_with(source, path):
    """Puts a copy of `source` at `path` by rename, as a writer would."""
    shutil.copyfile(source, f"{path}.new")
    os.replace(f"{path}.new", path)


def test_lazy_arrays_read_the_file_they_described(samples, tmp_path):
    # Another file of the same size renamed over the path: the open view
    # goes on reading the file it described; once the dataset had to be
    # closed, reading again finds another file and says so, naming the
    # path, rather than mixing two files in one array.
    path = tmp_path / "scene.mvd"
    other = tmp_path / "other.mvd"
    shutil.copyfile(samples["infrared_plain"], path)
    make_scene(samples["infrared_plain"], other, seed=1, day=100)
    with marivue.open(path) as ds:
        described = ds.read("avhrr_ch4")
    with xr.open_dataset(path, engine="marivue", mask_and_scale=False, cache=False) as ds:
        replace_with(other, path)
        np.testing.assert_array_equal(ds["avhrr_ch4"][0].values, described)
        np.testing.assert_array_equal(ds["avhrr_ch4"][0, :150].values, described[:150])
        _open_files.close_idle()  # as when 100 other opens need the slots
        with pytest.raises(marivue.MarivueError) as caught:
            ds["avhrr_ch4"][0, 150:].values
    assert (caught.value.code, caught.value.filename) == (54, str(path))
    assert "another file is at this path now" in str(caught.value)

    # The same file rewritten in place within one timestamp: its header
    # tells it from the one described.
    shutil.copyfile(samples["infrared_plain"], path)
    with xr.open_dataset(path, engine="marivue", cache=False) as ds:
        stamp = path.stat()
        set_word(path, ORBIT_START_DAY, 1)
        os.utime(path, ns=(stamp.st_atime_ns, stamp.st_mtime_ns))
        _open_files.close_idle()
        with pytest.raises(marivue.MarivueError) as caught:
            ds["avhrr_ch4"][0, 0, 0].values
        assert caught.value.code == 54 and "header" in caught.value.detail


UNPICKLE_AND_LOAD = """
import pickle, sys
with open(sys.argv[1], "rb") as stream:
    dataset = pickle.load(stream)
try:
    result = dataset.load()
except Exception as error:
    result = error
with open(sys.argv[2], "wb") as stream:
    pickle.dump(result, stream)
"""


def load_in_another_process(dataset, tmp_path):
    blob, result = tmp_path / "dataset.pickle", tmp_path / "result.pickle"
    blob.write_bytes(pickle.dumps(dataset))
    subprocess.run([sys.executable, "-c", UNPICKLE_AND_LOAD, str(blob), str(result)], check=True,
                   env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    return pickle.loads(result.read_bytes())


def test_datasets_pickle_lazily(samples, tmp_path, monkeypatch):
    path = tmp_path / "scene.mvd"
    shutil.copyfile(samples["infrared_compressed"], path)
    calls = recorded_reads(monkeypatch)
    with xr.open_dataset(path, engine="marivue") as ds:
        blob = pickle.dumps(ds)
        assert calls == [] and len(blob) < 20000  # no pixel read or carried
        copy = load_in_another_process(ds, tmp_path)
        xr.testing.assert_identical(copy, ds.load())
        assert pickle.loads(blob).load().identical(ds)
    # In the other process too, the file must be the one described.
    with xr.open_dataset(path, engine="marivue") as ds:
        replace_with(samples["infrared_plain"], path)
        failure = load_in_another_process(ds, tmp_path)
    assert isinstance(failure, marivue.MarivueError)
    assert (failure.code, failure.filename) == (54, str(path))


def test_relative_paths_survive_a_chdir_and_another_process(samples, tmp_path, monkeypatch):
    shutil.copyfile(samples["infrared_compressed"], tmp_path / "scene.mvd")
    monkeypatch.chdir(tmp_path)
    with xr.open_dataset("scene.mvd") as ds:
        expected = ds.load()
    with xr.open_dataset("scene.mvd") as ds:
        assert ds.encoding["source"] == str(tmp_path / "scene.mvd")
        _open_files.close_idle()  # evicted: read by opening the path again
        monkeypatch.chdir("/")
        xr.testing.assert_identical(ds.load(), expected)
    monkeypatch.chdir(tmp_path)
    with xr.open_dataset("scene.mvd") as ds:
        elsewhere = tmp_path / "elsewhere"
        elsewhere.mkdir()
        monkeypatch.chdir(elsewhere)
        copy = load_in_another_process(ds, tmp_path)
    xr.testing.assert_identical(copy, expected)


def test_a_read_after_close_keeps_nothing_open(samples):
    # As a dask task still running when its dataset is closed: the read
    # works, and leaves no dataset held that nothing would close.
    with xr.open_dataset(samples["visible"], cache=False) as ds:
        data = ds["avhrr_ch1"]
    before = _open_files.open_count()
    assert np.isfinite(float(data[0, 7, 9]))
    assert _open_files.open_count() == before
