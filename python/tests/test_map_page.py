"""The catalogue's map page in headless Chromium, from the file system
with no network: footprints and thumbnails drawn, the time and box
filters (set through the page's address), a scene's attributes, and a
screenshot."""
import json
import re
import shutil
import subprocess

import pytest

from marivue import catalog as stac
from archive_scenes import make_archive

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")


@pytest.fixture(scope="module")
def page(samples, tmp_path_factory):
    folder = tmp_path_factory.mktemp("map")
    make_archive(samples, folder / "scenes")
    stac.write(folder / "scenes", folder / "catalogue")
    return folder / "catalogue" / "index.html"


def chromium(tmp_path, *args):
    # A profile of its own, so that the run leaves the user's alone.
    return subprocess.run([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu",
                           f"--user-data-dir={tmp_path / 'profile'}", "--virtual-time-budget=5000",
                           *args], capture_output=True, text=True, timeout=120)


def dom(tmp_path, page, fragment=""):
    result = chromium(tmp_path, "--dump-dom", page.as_uri() + fragment)
    assert 'data-ready="1"' in result.stdout, result.stderr[-2000:]
    return result.stdout


def body(html, name):
    return int(re.search(f'data-{name}="([0-9]+)"', html).group(1))


def thumbnails(html):
    return re.findall(r'<img [^>]*marivue-thumbnail[^>]*>', html)


def test_footprints_and_thumbnails_drawn(page, tmp_path):
    html = dom(tmp_path, page)
    # Five placed scenes (the one across 180 degrees is one path of two
    # parts); the polar one is in the list without a footprint.
    assert html.count("marivue-footprint") == body(html, "footprints") == 5
    assert len(thumbnails(html)) == body(html, "thumbnails") == 5
    assert body(html, "shown") == 6 and "polar_303 (no footprint)" in html
    assert html.count('class="graticule') > 10
    for image in thumbnails(html):
        assert (page.parent / re.search(r'src="([^"]+)"', image).group(1)).is_file()


@pytest.mark.parametrize("fragment, expected", [
    # The scenes start on days 300 to 303 and 312 of 1999 and all end on
    # 312: a scene is shown when its time overlaps the range.
    ("#from=1999-10-28&to=1999-10-29", {"mercator_300", "linear_301", "pacific_302"}),
    ("#to=1999-10-27T18%3A00", set()),
    ("#from=1999-11-08T19%3A00", {"mercator_300", "linear_301", "pacific_302", "polar_303",
                                  "sub-gulf_compressed", "sub-gulf_visible"}),
    # A box across 180 degrees, and one over the Gulf Stream.
    ("#box=175,15,-175,25", {"pacific_302"}),
    ("#box=-75,35,-70,40&to=1999-10-27", {"mercator_300"}),
])
def test_filters(page, tmp_path, fragment, expected):
    html = dom(tmp_path, page, fragment)
    hidden = set(re.findall(r'<li data-id="([^"]+)" style="display: none;">', html))
    ids = set(re.findall(r'<li data-id="([^"]+)"', html))
    assert ids - hidden == expected
    assert body(html, "shown") == len(expected)
    placed = len(expected - {"polar_303"})
    assert html.count("marivue-footprint") == body(html, "footprints") == placed
    assert len(thumbnails(html)) == placed


def test_attributes_of_a_scene(page, tmp_path):
    html = dom(tmp_path, page, "#select=pacific_302")
    table = re.search(r'<table id="attribute-table">(.*?)</table>', html).group(1)
    item = json.loads((page.parent / "pacific_302.json").read_text())
    assert f"<td>start_datetime</td><td>{item['properties']['start_datetime']}</td>" in table
    assert "<td>proj:epsg</td><td>4326</td>" in table


def test_screenshot(page, tmp_path):
    shot = tmp_path / "map.png"
    result = chromium(tmp_path, "--hide-scrollbars", "--window-size=1280,800", f"--screenshot={shot}",
                      page.as_uri())
    assert shot.stat().st_size > 20000, result.stderr[-2000:]
