"""Datasets from elsewhere than a path: a file object, fsspec's OpenFile
and URLs (a real HTTP server on 127.0.0.1, a zip, a gzip), through the
library's function source, equal bit for bit to the local reads."""
import gzip
import sys
import zipfile
from pathlib import Path

import pytest
import xarray as xr

import marivue

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "support"))
from range_server import RangeServer  # noqa: E402

fsspec = pytest.importorskip("fsspec")


@pytest.fixture(scope="module")
def served(samples):
    """An HTTP server on 127.0.0.1 serving the samples' folder."""
    server = RangeServer(samples["infrared_compressed"].parent)
    yield server.url
    server.stop()


def local(path):
    with marivue.open(path) as ds:
        return ds.attributes, {name: ds.read(name) for name in ds.variables}


@pytest.fixture(scope="module")
def packed(samples, tmp_path_factory):
    folder = tmp_path_factory.mktemp("packed")
    archive = folder / "scenes.zip"
    with zipfile.ZipFile(archive, "w") as stream:
        for kind in ("infrared_compressed", "cloud"):
            stream.write(samples[kind], samples[kind].name)
    zipped = {kind: f"zip://{samples[kind].name}::file://{archive}"
              for kind in ("infrared_compressed", "cloud")}
    compressed = folder / "scene.mvd.gz"
    compressed.write_bytes(gzip.compress(samples["infrared_plain"].read_bytes()))
    return zipped, f"file://{compressed}"


def sources(samples, served, packed):
    """(label, what to open, the local path it must equal)."""
    zipped, gzipped = packed
    ir = samples["infrared_compressed"]
    return [
        ("http", f"{served}/{ir.name}", ir),
        ("http plain", f"{served}/{samples['infrared_plain'].name}", samples["infrared_plain"]),
        ("zip", zipped["infrared_compressed"], ir),
        ("zip cloud", zipped["cloud"], samples["cloud"]),
        ("gzip", gzipped, samples["infrared_plain"]),
        ("OpenFile", fsspec.open(f"{served}/{ir.name}"), ir),
        ("file object", None, ir),
    ]


def test_sources_read_as_the_local_file(samples, served, packed):
    for label, source, path in sources(samples, served, packed):
        attributes, expected = local(path)
        with open(path, "rb") as stream:
            with marivue.open(source if source is not None else stream) as ds:
                assert ds.attributes == attributes, label
                for name, values in expected.items():
                    got = ds.read(name)
                    assert got.dtype == values.dtype and got.tobytes() == values.tobytes(), label
                    window = ds.read(name, (10, 20), (30, 40))
                    assert window.tobytes() == values[10:40, 20:60].tobytes(), label


def test_the_engine_reads_sources_lazily(samples, served, packed):
    for label, source, path in sources(samples, served, packed):
        with xr.open_dataset(path, engine="marivue") as expected, open(path, "rb") as stream:
            opened = source if source is not None else stream
            for chunks in (None, {"rows": 64}):
                with xr.open_dataset(opened, engine="marivue", chunks=chunks) as ds:
                    xr.testing.assert_identical(ds.load(), expected.load())


def test_a_failing_source_names_its_reason(samples):
    class Failing:
        """A file object whose reads fail past the header."""
        name = "failing.mvd"

        def __init__(self, data):
            self.data, self.position = data, 0

        def seek(self, offset, whence=0):
            self.position = offset if whence == 0 else len(self.data) + offset
            return self.position

        def read(self, count):
            if self.position >= 1024:
                raise OSError(5, "Input/output error")
            chunk = self.data[self.position:self.position + count]
            self.position += len(chunk)
            return chunk

    with marivue.open(Failing(samples["infrared_plain"].read_bytes())) as ds:
        with pytest.raises(marivue.MarivueError) as caught:
            ds.read("avhrr_ch4")
    assert caught.value.code == 32 and caught.value.filename == "failing.mvd"


def test_a_cut_source_is_refused_at_open(samples):
    data = samples["infrared_plain"].read_bytes()
    import io
    stream = io.BytesIO(data[:len(data) - 800])
    with pytest.raises(marivue.MarivueError) as caught:
        marivue.open(stream)
    assert caught.value.code == 32
    assert f"the file is {len(data) - 800} bytes, shorter than the {len(data)} bytes" in str(caught.value)
