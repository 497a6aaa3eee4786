"""The driver over GDAL's virtual file systems and many scenes at once:
/vsizip/, /vsigzip/, /vsitar/, /vsimem/ and /vsicurl/ against a local
HTTP server on 127.0.0.1 that honours Range requests, each read equal bit
for bit to the local file, with the bytes and requests the server saw;
then a VRT of 1,000 scenes and a gdalwarp mosaic of 300."""
import gzip
import os
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import numpy as np
import pytest
from osgeo import gdal

gdal.UseExceptions()
ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("MARIVUE_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(ROOT / "tests" / "support"))
from range_server import RangeServer  # noqa: E402


def built(relative):
    path = BUILD / relative
    if not path.exists():
        pytest.fail(f"{relative} not built in {BUILD}")
    return str(path)


def scene(path, rows, columns, form):
    subprocess.run([built("gdal/tests/gdal_fixtures"), "--scene", str(path), str(rows),
                    str(columns), form], check=True)
    return path


def gdal_env(**settings):
    """The environment of GDAL's programs: no proxy between them and the
    local server, no directory listing asked of it."""
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env.update({"GDAL_DISABLE_READDIR_ON_OPEN": "EMPTY_DIR", "GDAL_PAM_ENABLED": "NO"})
    env.update(settings)
    return env


def run(*command, **settings):
    return subprocess.run([str(part) for part in command], capture_output=True, text=True,
                          timeout=300, env=gdal_env(**settings))


def translate(source, output, *options, **settings):
    result = run("gdal_translate", "-q", *options, source, output, **settings)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    return gdal.Open(str(output)).ReadAsArray()


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    folder = tmp_path_factory.mktemp("served")
    scene(folder / "plain.mvd", 2048, 2048, "plain")
    scene(folder / "compressed.mvd", 700, 900, "compressed")
    server = RangeServer(folder)
    yield folder, server, f"/vsicurl/{server.url}"
    server.stop()


def test_archives_and_memory_read_as_the_file(tmp_path):
    plain = scene(tmp_path / "plain.mvd", 300, 200, "plain")
    packed = scene(tmp_path / "packed.mvd", 300, 200, "compressed")
    with zipfile.ZipFile(tmp_path / "scenes.zip", "w", zipfile.ZIP_DEFLATED) as archive:
        archive.write(plain, "in/plain.mvd")
        archive.write(packed, "in/packed.mvd")
    with tarfile.open(tmp_path / "scenes.tar", "w") as archive:
        archive.add(plain, "plain.mvd")
        archive.add(packed, "packed.mvd")
    for path in (plain, packed):
        (tmp_path / (path.name + ".gz")).write_bytes(gzip.compress(path.read_bytes()))
    for path in (plain, packed):
        data = translate(path, tmp_path / "local.tif")
        graphics = translate(f'MARIVUE:"{path}":graphics', tmp_path / "local_graphics.tif")
        memory = f"/vsimem/{path.name}"
        gdal.FileFromMemBuffer(memory, path.read_bytes())
        try:
            dataset = gdal.Open(memory)
            assert dataset.GetDriver().ShortName == "Marivue"
            assert dataset.ReadAsArray().tobytes() == data.tobytes()
            planes = gdal.Open(f'MARIVUE:"{memory}":graphics')
            np.testing.assert_array_equal(planes.ReadAsArray(), graphics)
            del dataset, planes
        finally:
            gdal.Unlink(memory)
        for name in (f"/vsizip/{tmp_path}/scenes.zip/in/{path.name}",
                     f"/vsitar/{tmp_path}/scenes.tar/{path.name}",
                     f"/vsigzip/{tmp_path}/{path.name}.gz"):
            copy = translate(name, tmp_path / "copy.tif")
            assert copy.tobytes() == data.tobytes(), name
            copy = translate(f'MARIVUE:"{name}":graphics', tmp_path / "copy.tif")
            np.testing.assert_array_equal(copy, graphics)
            info = run("gdalinfo", name)
            assert f'SUBDATASET_2_NAME=MARIVUE:"{name}":graphics' in info.stdout


def test_window_over_http_fetches_the_header_and_its_rows(served, tmp_path):
    folder, server, base = served
    local = translate(folder / "plain.mvd", tmp_path / "local.tif", "-srcwin", 768, 768, 512, 512)
    server.clear()
    remote = translate(f"{base}/plain.mvd", tmp_path / "remote.tif", "-srcwin", 768, 768, 512, 512)
    assert remote.tobytes() == local.tobytes()
    requests = server.requests("plain.mvd")
    sent = sum(entry[3] for entry in requests)
    # The window's rows hold 512 x 512 words. The driver asks GDAL for the
    # rows' ranges at once, which GDAL fetches as they are (in parallel
    # requests): the header's chunk, then the window's own bytes, not the
    # chunks of the file around each row.
    window_bytes = 512 * 512 * 2
    assert window_bytes <= sent <= window_bytes + 64 * 1024, (sent, requests)
    assert len(requests) <= 512 + 8, requests


def test_compressed_over_http_is_read_in_one_pass(served, tmp_path):
    folder, server, base = served
    local = translate(folder / "compressed.mvd", tmp_path / "local.tif")
    server.clear()
    # GDAL's cache of fetched chunks made smaller than the file, as it is
    # for the scenes of an archive (16 MiB by default).
    remote = translate(f"{base}/compressed.mvd", tmp_path / "remote.tif",
                       CPL_VSIL_CURL_CACHE_SIZE=str(512 * 1024))
    assert remote.tobytes() == local.tobytes()
    size = (folder / "compressed.mvd").stat().st_size
    assert size > 1024 * 1024
    sent = sum(entry[3] for entry in server.requests("compressed.mvd"))
    # One pass over the file (its index), the blocks decoded from what
    # that pass brought: not the file again for each of its blocks.
    assert size <= sent <= size * 1.1 + 64 * 1024, (sent, size)


def test_remote_failure_named_with_the_reason(served, tmp_path):
    _, _, base = served
    result = run("gdalinfo", f"{base}/missing.mvd")
    assert result.returncode == 1 and "404" in result.stderr
    result = run("gdalinfo", f'MARIVUE:"{base}/missing.mvd":data')
    assert result.returncode == 1
    assert f"{base}/missing.mvd: not a Marivue dataset" in result.stderr


def test_vrt_of_a_thousand_scenes_and_a_mosaic_of_three_hundred(tmp_path):
    one = scene(tmp_path / "scene_0000.mvd", 20, 70, "plain")
    names = [one]
    for i in range(1, 1000):
        names.append(tmp_path / f"scene_{i:04d}.mvd")
        os.link(one, names[-1])
    data = translate(one, tmp_path / "one.tif")
    listing = tmp_path / "scenes.txt"
    listing.write_text("\n".join(map(str, names)) + "\n")
    result = run("gdalbuildvrt", "-q", "-separate", "-input_file_list", listing,
                 tmp_path / "scenes.vrt")
    assert result.returncode == 0 and result.stderr == "", result.stderr
    stack = translate(tmp_path / "scenes.vrt", tmp_path / "scenes.tif")
    assert stack.shape == (1000,) + data.shape
    assert all(band.tobytes() == data.tobytes() for band in stack)
    # gdalwarp holds its 300 inputs open at once; onto the scene's grid.
    x, width, _, y, _, height = gdal.Open(str(one)).GetGeoTransform()
    result = run("gdalwarp", "-q", "-te", x, y + 20 * height, x + 70 * width, y, "-ts", 70, 20,
                 *names[:300], tmp_path / "mosaic.tif")
    assert result.returncode == 0 and result.stderr == "", result.stderr
    assert gdal.Open(str(tmp_path / "mosaic.tif")).ReadAsArray().tobytes() == data.tobytes()
