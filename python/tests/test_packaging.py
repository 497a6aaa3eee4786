"""The package as Python users install it: pip from the source tree into a
fresh virtual environment (no network), a wheel installed elsewhere, pip
uninstall, CMake's install read by pip, and where the library is found."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import marivue
from conftest import BUILD, ROOT

# What an installed package does in a fresh interpreter: its version, where
# its module and library are, and a window of a dataset.
REPORT = """
import sys, marivue
with marivue.open(sys.argv[1]) as ds:
    window = ds.read(ds.data_variable, (10, 10), (3, 3))
print(marivue.__version__, marivue.__file__, marivue.library_path, window.sum(), sep="\\n")
"""

# The satpy reader of an installed package, found with no SATPY_CONFIG_PATH.
SATPY_REPORT = """
import sys, satpy, satpy.readers
from satpy import Scene
(configs,) = satpy.readers.configs_for_reader("marivue")
scene = Scene(reader="marivue", filenames=[sys.argv[1]])
scene.load(["1"])
print("marivue" in satpy.available_readers(), *configs, scene["1"].attrs["units"])
"""


def satpy_report(python, sample, cwd, **env):
    environment = clean_environment(**env)
    environment.pop("SATPY_CONFIG_PATH", None)
    return run(python, "-c", SATPY_REPORT, sample, cwd=cwd, env=environment).split()


def clean_environment(**extra):
    """The environment without what points Python at the build tree; with
    ccache, if present, for pip's builds of the library (the second build
    then takes the first one's objects)."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MARIVUE_LIBRARY")}
    if shutil.which("ccache"):
        for language in ("C", "CXX"):
            env.setdefault(f"CMAKE_{language}_COMPILER_LAUNCHER", "ccache")
    env.update(extra)
    return env


def run(*command, **kwargs):
    done = subprocess.run([str(c) for c in command], capture_output=True, text=True, **kwargs)
    assert done.returncode == 0, f"{command}\n{done.stdout}\n{done.stderr}"
    return done.stdout


def make_venv(folder):
    run("/usr/bin/python3" if Path("/usr/bin/python3").exists() else sys.executable,
        "-m", "venv", "--system-site-packages", folder)
    site = run(folder / "bin" / "python", "-c", "import sysconfig; print(sysconfig.get_path('purelib'))",
               env=clean_environment()).strip()
    return folder / "bin" / "python", Path(site)


def report(python, sample, cwd, **env):
    return run(python, "-c", REPORT, sample, cwd=cwd, env=clean_environment(**env)).splitlines()


def expected_sum(sample):
    with marivue.open(sample) as ds:
        return str(ds.read(ds.data_variable, (10, 10), (3, 3)).sum())


def installed_names(site):
    return sorted(p.name for p in site.iterdir() if p.name.startswith("marivue"))


def test_pip_install_wheel_and_uninstall(samples, tmp_path):
    sample = samples["visible"]
    pip_options = ["--no-build-isolation", "--no-index", "--disable-pip-version-check"]
    # The venvs see the system's packages, where a marivue of the same
    # version may already be installed (the test command installs one
    # under /usr/local): without --ignore-installed pip would take that,
    # and with it pip would look for numpy and xarray, which are Debian's.
    # Another libmarivue.so.1 where the dynamic linker looks first: the
    # package's own copy still wins.
    linker_path = str(BUILD / "datasetlib")

    first, first_site = make_venv(tmp_path / "first")
    run(first, "-m", "pip", "wheel", *pip_options, "--no-deps", "-w", tmp_path / "wheels",
        ROOT / "python", env=clean_environment())
    wheels = list((tmp_path / "wheels").glob("marivue-*.whl"))
    assert len(wheels) == 1 and re.fullmatch(r"marivue-[\d.]+-py3-none-linux_\w+\.whl", wheels[0].name)
    assert not (ROOT / "python" / "build").exists()  # nothing left in the source tree

    second, second_site = make_venv(tmp_path / "second")
    run(second, "-m", "pip", "install", *pip_options, "--ignore-installed", "--no-deps",
        wheels[0], env=clean_environment())
    version, module, library, total = report(second, sample, tmp_path, LD_LIBRARY_PATH=linker_path)
    assert version == marivue.__version__ and total == expected_sum(sample)
    assert Path(module).parent == Path(library).parent == second_site / "marivue"
    assert satpy_report(second, sample, tmp_path) == [
        "True", str(second_site / "marivue" / "etc" / "readers" / "marivue.yaml"), "%"]
    # The satpy reader's whole suite against this install.
    run(second, "-m", "pytest", "-q", "-p", "no:cacheprovider", ROOT / "python" / "tests" / "test_satpy.py",
        cwd=tmp_path, env=clean_environment(MARIVUE_BUILD_DIR=str(BUILD), PYTHONDONTWRITEBYTECODE="1"))

    run(first, "-m", "pip", "install", *pip_options, "--ignore-installed", "--no-deps",
        ROOT / "python", env=clean_environment())
    version, module, library, total = report(first, sample, tmp_path, LD_LIBRARY_PATH=linker_path)
    assert version == marivue.__version__ and total == expected_sum(sample)
    assert Path(library) == first_site / "marivue" / "libmarivue.so.1"
    listed = run(first, "-m", "pip", "show", "-f", "marivue", env=clean_environment())
    assert "marivue/libmarivue.so.1" in listed and "marivue/xarray_backend.py" in listed
    # The engine is registered by the installed metadata.
    engines = run(first, "-c", "import xarray; print(sorted(xarray.backends.list_engines()))",
                  cwd=tmp_path, env=clean_environment())
    assert "'marivue'" in engines
    run(first, "-m", "pip", "uninstall", "-y", "marivue", env=clean_environment())
    assert installed_names(first_site) == []


def cmake_cache(name):
    cache = (BUILD / "CMakeCache.txt").read_text()
    found = re.search(rf"^{name}:[A-Z]+=(.*)$", cache, re.M)
    return found.group(1) if found else None


def test_cmake_install_is_known_to_pip(samples, tmp_path):
    site_setting = cmake_cache("MV_PYTHON_SITE")
    if not site_setting or os.path.isabs(site_setting):
        pytest.skip("the build tree installs the package at a fixed place")
    python, _ = make_venv(tmp_path / "env")
    run("cmake", "--install", BUILD, "--component", "python", "--prefix", tmp_path / "env")
    site = tmp_path / "env" / site_setting
    env = clean_environment(PYTHONPATH=str(site))
    listed = run(python, "-m", "pip", "show", "-f", "marivue", env=env)
    assert "marivue/libmarivue.so.1" in listed and "INSTALLER" in listed
    assert "marivue/etc/readers/marivue.yaml" in listed
    sample = samples["visible"]
    assert satpy_report(python, sample, tmp_path, PYTHONPATH=str(site)) == [
        "True", str(site / "marivue" / "etc" / "readers" / "marivue.yaml"), "%"]
    run(python, "-c", "import marivue", cwd=tmp_path, env=env)  # leaves __pycache__
    run(python, "-m", "pip", "uninstall", "-y", "marivue", env=env)
    assert installed_names(site) == []


def test_the_system_library_when_none_is_bundled(samples, tmp_path):
    # A copy of the package without its library loads libmarivue.so.1 as
    # the dynamic linker finds it.
    shutil.copytree(ROOT / "python" / "marivue", tmp_path / "marivue")
    sample = samples["visible"]
    _, module, library, total = report(sys.executable, sample, tmp_path,
                                       PYTHONPATH=str(tmp_path),
                                       LD_LIBRARY_PATH=str(BUILD / "datasetlib"))
    assert (Path(module).parent, library, total) == (tmp_path / "marivue", "libmarivue.so.1",
                                                     expected_sum(sample))
