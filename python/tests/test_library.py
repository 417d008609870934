"""Loading the library: the constants the package holds against the header, and where the
library is looked for (in fresh interpreters, since a process loads it once)."""

import os
import re
import shutil
import subprocess
import sys
from typing import Dict, Optional

import pytest

import ztdatabase
from ztdatabase import _library
from conftest import REPO

PACKAGE_DIR = os.path.dirname(os.path.abspath(ztdatabase.__file__))


def test_constants_match_the_header() -> None:
    with open(os.path.join(REPO, "include", "ztdatabase.h"), encoding="utf-8") as header:
        text = header.read()
    defined = {name: int(value) for name, value in re.findall(
        r"^#define ZTD_((?:STATUS|FAILURE)_\w+|\w+_BUFFER_SIZE) \(?(-?\d+)\)?\s*$", text,
        re.MULTILINE)}
    held = {name: getattr(_library, name, None) for name in defined}
    # Eight statuses and failure modes, and the four buffer sizes.
    assert held == defined and len(defined) == 12


def test_loaded_once_in_status_mode(library: ztdatabase.Library) -> None:
    assert ztdatabase.load_library() is library
    assert ztdatabase.library_path() == library.path
    assert os.path.samefile(library.path, os.environ["ZTDATABASE_LIBRARY"])
    assert library.error_string(-601) == "ERROR: Database failure"
    with pytest.raises(ztdatabase.ZtdError, match="already loaded"):
        ztdatabase.load_library("/nonexistent/libztdatabase.so.0")


def test_installed_package_is_the_one_tested() -> None:
    """Under ZTD_TEST_INSTALLED_PACKAGE=1 (python/check_install.sh) the package imported
    is the installed one, not this source tree's."""
    source = os.path.join(REPO, "python", "ztdatabase")
    installed = os.environ.get("ZTD_TEST_INSTALLED_PACKAGE") == "1"
    assert os.path.samefile(PACKAGE_DIR, source) != installed
    assert os.path.exists(os.path.join(PACKAGE_DIR, "py.typed"))


PROBE = """
import sys, ztdatabase
try:
    ztdatabase.load_library(*sys.argv[1:])
except ztdatabase.LibraryNotFoundError as error:
    print("not found:", error)
    print("tried:", len(error.tried))
    raise SystemExit(3)
print("loaded:", ztdatabase.library_path())
"""


def probe(package_parent: str, environment: Dict[str, Optional[str]], *arguments: str,
          cwd: str) -> subprocess.CompletedProcess:  # type: ignore[type-arg]
    env = {key: value for key, value in os.environ.items() if key != "ZTDATABASE_LIBRARY"}
    env.update({key: value for key, value in environment.items() if value is not None})
    env["PYTHONPATH"] = package_parent
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return subprocess.run([sys.executable, "-c", PROBE, *arguments], env=env, cwd=cwd,
                          capture_output=True, text=True, timeout=120)


@pytest.fixture
def package_copy(tmp_path: "os.PathLike[str]") -> str:
    """A copy of the package in a folder of its own, with nothing beside it."""
    parent = os.path.join(os.fspath(tmp_path), "site")
    shutil.copytree(PACKAGE_DIR, os.path.join(parent, "ztdatabase"),
                    ignore=shutil.ignore_patterns("__pycache__", "*.so*"))
    return parent


def _system_library() -> bool:
    result = subprocess.run([sys.executable, "-c",
                             "import ctypes, ctypes.util\n"
                             "name = ctypes.util.find_library('ztdatabase')\n"
                             "ctypes.CDLL(name or 'libztdatabase.so.0')"],
                            capture_output=True, env={"PATH": os.environ.get("PATH", "")})
    return result.returncode == 0


@pytest.mark.parametrize("how", ["argument", "environment"])
def test_named_library_that_does_not_load(package_copy: str, tmp_path: str, how: str) -> None:
    """A named library is the only one tried, even with one beside the package."""
    shutil.copy(os.environ["ZTDATABASE_LIBRARY"],
                os.path.join(package_copy, "ztdatabase", "libztdatabase.so.0"))
    missing = os.path.join(os.fspath(tmp_path), "nowhere", "libztdatabase.so.0")
    if how == "argument":
        result = probe(package_copy, {}, missing, cwd=os.fspath(tmp_path))
    else:
        result = probe(package_copy, {"ZTDATABASE_LIBRARY": missing}, cwd=os.fspath(tmp_path))
    assert result.returncode == 3, result.stdout + result.stderr
    assert missing in result.stdout and "ZTDATABASE_LIBRARY" in result.stdout
    assert "tried: 1" in result.stdout


def test_not_the_library(package_copy: str, tmp_path: str) -> None:
    """A shared object without our functions is refused by name."""
    other = ctypes_util_find("c") or "libc.so.6"
    result = probe(package_copy, {"ZTDATABASE_LIBRARY": other}, cwd=os.fspath(tmp_path))
    assert result.returncode != 0
    assert "is not the ZTDatabase library" in result.stderr


def ctypes_util_find(name: str) -> Optional[str]:
    import ctypes.util
    return ctypes.util.find_library(name)


def test_library_beside_the_package(package_copy: str, tmp_path: str) -> None:
    if _system_library():
        pytest.skip("a system-wide libztdatabase comes before one beside the package")
    result = probe(package_copy, {}, cwd=os.fspath(tmp_path))
    assert result.returncode == 3, result.stdout + result.stderr
    assert "libztdatabase.so.0" in result.stdout and "tried: 3" in result.stdout

    beside = os.path.join(package_copy, "ztdatabase", "libztdatabase.so.0")
    shutil.copy(os.environ["ZTDATABASE_LIBRARY"], beside)
    result = probe(package_copy, {}, cwd=os.fspath(tmp_path))
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.strip() == f"loaded: {beside}"
