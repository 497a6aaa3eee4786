"""A small archive for the marivue command's tests, made from the
generated samples by editing header words: scenes of both projections, one
across 180 degrees, a polar one, and damaged files."""
import shutil

from conftest import make_scene, set_word

PROJECTION_TYPE = 6
START_LATITUDE, END_LATITUDE, START_LONGITUDE, END_LONGITUDE = 8, 10, 12, 14
MERCATOR, POLAR, LINEAR = 1, 2, 3


def place(path, projection, south, north, west, east):
    set_word(path, PROJECTION_TYPE, projection)
    for offset, degrees in ((START_LATITUDE, south), (END_LATITUDE, north),
                            (START_LONGITUDE, west), (END_LONGITUDE, east)):
        set_word(path, offset, round(degrees * 128))
    return path


def make_archive(samples, folder):
    """The archive's files by role; the scenes are plain infrared 300 x 400
    except "compressed" and "visible"."""
    folder.mkdir(parents=True, exist_ok=True)
    plain = samples["infrared_plain"]
    files = {
        "mercator": make_scene(plain, folder / "mercator_300.mvd", 1, 300),
        "linear": place(make_scene(plain, folder / "linear_301.mvd", 2, 301), LINEAR, -10, 5, 20, 40),
        "across": place(make_scene(plain, folder / "pacific_302.mvd", 3, 302), LINEAR, 10, 30, 170, -170),
        "polar": place(make_scene(plain, folder / "polar_303.mvd", 4, 303), POLAR, 60, 90, 0, 0),
        "compressed": folder / "sub" / "gulf_compressed.mvd",
        "visible": folder / "sub" / "gulf_visible.mvd",
    }
    (folder / "sub").mkdir(exist_ok=True)
    shutil.copyfile(samples["infrared_compressed"], files["compressed"])
    shutil.copyfile(samples["visible"], files["visible"])
    damaged = folder / "damaged_304.mvd"
    make_scene(plain, damaged, 5, 304)
    with open(damaged, "r+b") as stream:
        stream.truncate(5000)
    files["damaged"] = damaged
    files["text"] = folder / "notes.txt"
    files["text"].write_text("not a scene\n")
    return files


SCENES = ("mercator", "linear", "across", "polar", "compressed", "visible")
BROKEN = ("damaged", "text")
