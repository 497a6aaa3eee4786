"""Windows over HTTP: the bytes, requests and time of one window of a
plain dataset read through the GDAL plugin over /vsicurl/, against the
same window of GeoTIFFs of the same data (GDAL's default strips, and
tiles of 256), from a local HTTP server on 127.0.0.1 that honours Range
requests; and a whole compressed dataset over /vsicurl/, against its
size. Each figure is the median of RUNS fresh gdal_translate processes
(each starts with an empty cache of GDAL's).

    GDAL_DRIVER_PATH=build-bench/gdal /usr/bin/python3 bench/gdal_remote.py \
        PLAIN.mvd PACKED.mvd OUT_DIR [RUNS [WINDOW]]
"""
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support"))
from range_server import RangeServer  # noqa: E402


def measure(server, url, name, out, options, runs):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env.update({"GDAL_DISABLE_READDIR_ON_OPEN": "EMPTY_DIR", "GDAL_PAM_ENABLED": "NO"})
    figures = []
    for _ in range(runs):
        # No output left from the run before: GDAL would open it, and
        # the source once more, to see whether one is the other.
        out.unlink(missing_ok=True)
        server.clear()
        start = time.perf_counter()
        subprocess.run(["gdal_translate", "-q", *options, f"{url}/{name}", str(out)], check=True,
                       env=env)
        seconds = time.perf_counter() - start
        mine = [sent for _, _, _, sent in server.requests(name)]
        figures.append((seconds, sum(mine), len(mine)))
    return (statistics.median(f[0] for f in figures), statistics.median(f[1] for f in figures),
            statistics.median(f[2] for f in figures))


def main(plain, packed, out_dir, runs=5, window=512):
    runs, window = int(runs), int(window)
    folder = Path(out_dir) / "served"
    folder.mkdir(parents=True, exist_ok=True)
    for source in (plain, packed):
        target = folder / Path(source).name
        if not target.exists():
            os.link(source, target) if os.stat(source).st_dev == os.stat(folder).st_dev \
                else shutil.copy(source, target)
    name = Path(plain).name
    # GeoTIFFs of the same data (the calibrated Float32 band).
    for tiff, options in (("strips.tif", []), ("tiles.tif", ["-co", "TILED=YES"])):
        if not (folder / tiff).exists():
            subprocess.run(["gdal_translate", "-q", *options, str(folder / name), str(folder / tiff)],
                           check=True)
    size = int(subprocess.run(["gdalinfo", str(folder / name)], capture_output=True, text=True,
                              check=True).stdout.split("Size is ")[1].split(",")[0])
    server = RangeServer(folder)
    url = f"/vsicurl/{server.url}"
    at = str(size // 2 - window // 2)
    srcwin = ["-srcwin", at, at, str(window), str(window)]
    out = Path(out_dir) / "window.tif"
    print(f"{window} x {window} window at ({at}, {at}) of a {size}² scene over /vsicurl/, "
          f"medians of {runs} runs")
    results = {}
    for label, served in (("Marivue plain", name), ("GeoTIFF, strips", "strips.tif"),
                          ("GeoTIFF, tiles of 256", "tiles.tif")):
        results[label] = measure(server, url, served, out, srcwin, runs)
        seconds, sent, requests = results[label]
        file_size = (folder / served).stat().st_size
        print(f"  {label:24} {seconds:7.3f} s  {sent / 2**20:8.2f} MiB of {file_size / 2**20:7.1f}"
              f"  {requests:4.0f} requests")
    mine = results["Marivue plain"][1]
    for label in ("GeoTIFF, strips", "GeoTIFF, tiles of 256"):
        print(f"  bytes, Marivue / {label}: {mine / results[label][1]:.3f}  (target <= 1)")
    packed_name = Path(packed).name
    seconds, sent, requests = measure(server, url, packed_name, Path(out_dir) / "whole.tif", [],
                                      max(1, runs // 2))
    file_size = (folder / packed_name).stat().st_size
    print(f"whole compressed scene over /vsicurl/: {seconds:.3f} s, {sent / 2**20:.2f} MiB of "
          f"{file_size / 2**20:.2f} ({sent / file_size:.3f} x its size), {requests:.0f} requests")
    server.stop()


if __name__ == "__main__":
    main(*sys.argv[1:])
