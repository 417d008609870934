#!/usr/bin/env bash
# Proves the packaging: installs python/ with pip into a new venv (no network: setuptools
# and wheel come from the system's site-packages), then, from outside the source tree, opens
# a store with the installed package and runs python/tests against it.
# Usage: check_install.sh PYTHON3 WORK_DIR   (ZTDATABASE_LIBRARY names the built library)
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 PYTHON3 WORK_DIR" >&2
    exit 2
fi
python3=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
: "${ZTDATABASE_LIBRARY:?must name the built libztdatabase.so.0}"

rm -rf "$work"
mkdir -p "$work/home"
# pip builds in the folder it is given and leaves build/ and *.egg-info there: a copy keeps
# the source tree clean.
cp -R "$here" "$work/source"
rm -rf "$work/source/build" "$work/source"/*.egg-info

"$python3" -m venv --system-site-packages "$work/venv"
venv_python=$work/venv/bin/python
(cd "$work/home" && "$venv_python" -m pip install --no-index --no-build-isolation \
    --disable-pip-version-check -q "$work/source")

cd "$work/home"
export PYTHONDONTWRITEBYTECODE=1
"$venv_python" - "$repo/schema/sqlite.sql" "$work/home/fingerprints.db" <<'PYTHON'
import os
import sqlite3
import sys

import ztdatabase

schema, path = sys.argv[1:]
package = os.path.dirname(os.path.abspath(ztdatabase.__file__))
assert package.startswith(sys.prefix + os.sep), (package, sys.prefix)
assert os.path.exists(os.path.join(package, "py.typed")), "py.typed was not installed"
db = sqlite3.connect(path)
with open(schema, encoding="utf-8") as text:
    db.executescript(text.read())
db.close()
with ztdatabase.open(f'Data Source="{path}"') as store:
    added = store.add("1001", 6, template1=b"\x01\x02", memo="front desk")
    assert list(store) == [added] and store.get("1001", 6) == added
print(f"check_install.sh: ztdatabase installed in {package} opens a store")
PYTHON

ZTD_TEST_INSTALLED_PACKAGE=1 "$venv_python" -m pytest -q -p no:cacheprovider \
    --basetemp="$work/pytest" "$here/tests"
