"""The package's build backend (the hooks that pip calls): a wheel of the
Python package with its own copy of the C library, built with CMake from
the source tree that holds this folder. Needs cmake and a C++ compiler,
nothing from the network.

Environment: MARIVUE_CMAKE_ARGS, more arguments for CMake's configure
step (split as the shell would). CMake's own variables (CC, CXX,
CMAKE_CXX_COMPILER_LAUNCHER, CMAKE_BUILD_PARALLEL_LEVEL) apply as usual.

Also run by CMake's install of the package, to write the RECORD that pip
reads to list and uninstall it:
    python3 marivue_build.py record SITE_DIRECTORY DIST_INFO_NAME INSTALLER
"""
import base64
import hashlib
import os
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import zipfile
from pathlib import Path

PACKAGE = Path(__file__).resolve().parents[1]  # python/
SOURCE = PACKAGE.parent
LIBRARY_FILE = "libmarivue.so.1"


def version():
    """The library's version, from its public header: the package's too."""
    header = (SOURCE / "datasetlib" / "include" / "marivue.h").read_text()
    return re.search(r'#define MV_VERSION_STRING "([^"]+)"', header).group(1)


def _dist_info_name():
    return f"marivue-{version()}.dist-info"


def _tag():
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"py3-none-{platform}"


def _metadata_files():
    """The dist-info's files other than RECORD, as {name: bytes}."""
    metadata = (PACKAGE / "METADATA.in").read_text().replace("@MV_PYTHON_VERSION@", version())
    return {
        "METADATA": metadata.encode(),
        "WHEEL": (f"Wheel-Version: 1.0\nGenerator: marivue_build\nRoot-Is-Purelib: false\n"
                  f"Tag: {_tag()}\n").encode(),
        "entry_points.txt": (PACKAGE / "entry_points.txt").read_bytes(),
        "top_level.txt": b"marivue\n",
    }


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}\n"


def _build_library(folder):
    """Builds libmarivue.so.1 under `folder`; its path."""
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    configure = ["cmake", "-S", str(SOURCE), "-B", str(folder), *generator,
                 "-DCMAKE_BUILD_TYPE=Release", "-DMV_LIBRARY_ONLY=ON", "-DMV_BUILD_TESTS=OFF",
                 "-Wno-dev",
                 *shlex.split(os.environ.get("MARIVUE_CMAKE_ARGS", ""))]
    for command in (configure, ["cmake", "--build", str(folder), "--target", "marivue"]):
        print("marivue_build:", " ".join(command), file=sys.stderr)
        # CMake's output to stderr, which pip shows with -v or on failure.
        subprocess.run(command, check=True, stdout=sys.stderr)
    built = sorted(folder.glob(f"**/{LIBRARY_FILE}"))
    if not built:
        raise RuntimeError(f"marivue_build: CMake built no {LIBRARY_FILE} in {folder}")
    return Path(os.path.realpath(built[0]))


# --- PEP 517 hooks ------------------------------------------------------

def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    target = Path(metadata_directory) / _dist_info_name()
    target.mkdir(parents=True, exist_ok=True)
    for name, data in _metadata_files().items():
        (target / name).write_bytes(data)
    return target.name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    name = f"marivue-{version()}-{_tag()}.whl"
    with tempfile.TemporaryDirectory(prefix="marivue-build-") as scratch:
        library = _build_library(Path(scratch))
        package = PACKAGE / "marivue"
        # The modules, and the satpy reader's configuration under etc/.
        sources = sorted(package.glob("*.py")) + sorted(package.glob("etc/**/*.yaml"))
        files = [(f"marivue/{source.relative_to(package).as_posix()}", source.read_bytes(), 0o644)
                 for source in sources]
        files.append((f"marivue/{LIBRARY_FILE}", library.read_bytes(), 0o755))
        dist_info = _dist_info_name()
        files += [(f"{dist_info}/{key}", data, 0o644) for key, data in _metadata_files().items()]
        record = "".join(_record_line(path, data) for path, data, _ in files)
        record += f"{dist_info}/RECORD,,\n"
        files.append((f"{dist_info}/RECORD", record.encode(), 0o644))
        Path(wheel_directory).mkdir(parents=True, exist_ok=True)
        partial = Path(wheel_directory) / f".{name}.partial"
        with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as wheel:
            for path, data, mode in files:
                entry = zipfile.ZipInfo(path, date_time=(2020, 1, 1, 0, 0, 0))
                entry.external_attr = (0o100000 | mode) << 16
                entry.compress_type = zipfile.ZIP_DEFLATED
                wheel.writestr(entry, data)
        os.replace(partial, Path(wheel_directory) / name)
    return name


def build_sdist(sdist_directory, config_settings=None):
    raise RuntimeError("marivue is built from its source tree (pip install ./python, or "
                       "pip wheel ./python); it has no source distribution of its own")


# --- RECORD for CMake's install -----------------------------------------

def write_record(site, dist_info, installer, *scripts):
    """Writes dist_info's INSTALLER and RECORD in `site`, listing the
    package's files as installed there, and the console `scripts` (paths
    outside it, listed relative to it, as pip lists its own)."""
    site = Path(site)
    (site / dist_info / "INSTALLER").write_text(installer + "\n")
    paths = [p for folder in ("marivue", dist_info) for p in sorted((site / folder).rglob("*"))
             if p.is_file() and "__pycache__" not in p.parts and p.name != "RECORD"]
    lines = [_record_line(p.relative_to(site).as_posix(), p.read_bytes()) for p in paths]
    lines += [_record_line(Path(os.path.relpath(script, site)).as_posix(), Path(script).read_bytes())
              for script in scripts if os.path.isfile(script)]
    lines.append(f"{dist_info}/RECORD,,\n")
    (site / dist_info / "RECORD").write_text("".join(lines))


if __name__ == "__main__":
    if len(sys.argv) >= 5 and sys.argv[1] == "record":
        write_record(*sys.argv[2:])
    else:
        sys.exit(f"usage: {sys.argv[0]} record SITE_DIRECTORY DIST_INFO_NAME INSTALLER [SCRIPT...]")
