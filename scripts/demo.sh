#!/usr/bin/env bash
# Builds ztdb (Release, in build/demo) and runs its demo: a new SQLite database in a fresh
# temporary folder, or at the path given as $1.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/deps.sh
install_missing_packages

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DZTD_BUILD_TESTS=OFF
cmake --build build/demo --parallel "$jobs" --target ztdb

if [ $# -ge 1 ]; then
    database=$1
else
    folder=$(mktemp -d "${TMPDIR:-/tmp}/ztdb-demo-XXXXXX")
    database=$folder/ztdb-demo.db
fi

build/demo/tools/ztdb/ztdb demo "$database"
