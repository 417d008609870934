#!/usr/bin/env bash
# Builds the benchmark in Release (build/bench) and runs it; arguments go to ztd_bench
# (--no-million for a quicker run, --smoke for the smallest one, --reps N, --only refresh
# for the refresh tables alone, at 100,000 rows), except --no-postgres, which leaves out
# the PostgreSQL half. That half runs on a throwaway server (scripts/pg_server.sh, as the
# tests use), stopped and removed on every way out; when the server cannot start, the
# benchmark says why and runs on SQLite alone.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/deps.sh
install_missing_packages

postgres=1
arguments=()
for argument in "$@"; do
    if [ "$argument" = "--no-postgres" ]; then
        postgres=0
    else
        arguments+=("$argument")
    fi
done

# The build's output goes to standard error: standard output is the benchmark's tables.
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZTD_BUILD_TESTS=OFF \
    -DZTD_BUILD_TOOLS=OFF -DZTD_BUILD_BENCH=ON >&2
cmake --build build/bench --target ztd_bench --parallel "$(nproc 2>/dev/null || echo 2)" >&2

data=build/bench/data
mkdir -p "$data"
echo "$(date), $(nproc) cores"

# Under /tmp, because the server runs as the `postgres` user, who must reach the folder.
server=()
if [ "$postgres" -eq 0 ]; then
    echo "PostgreSQL half skipped: --no-postgres"
else
    pg_dir=$(mktemp -d /tmp/ztd-bench-pg.XXXXXX)
    trap '"$root/scripts/pg_server.sh" stop "$pg_dir" || true' EXIT
    trap 'exit 1' INT TERM HUP
    if failure=$("$root/scripts/pg_server.sh" start "$pg_dir" 2>&1 >/dev/null); then
        # shellcheck source=/dev/null
        source "$pg_dir/env"
        server=(--pg-host "$ZTD_TEST_PG_HOST" --pg-port "$ZTD_TEST_PG_PORT"
            --pg-database "$ZTD_TEST_PG_DATABASE" --pg-user "$ZTD_TEST_PG_USER"
            --pg-password-file "$ZTD_TEST_PG_PASSWORD_FILE")
        echo "PostgreSQL: a throwaway server on $ZTD_TEST_PG_HOST:$ZTD_TEST_PG_PORT"
    else
        echo "$failure" >&2
        reason=$(printf '%s\n' "$failure" | grep '^pg_server.sh: ' | tail -n 1)
        echo "PostgreSQL half skipped: the server did not start (${reason:-see above})"
    fi
fi

build/bench/bench/ztd_bench --dir "$data" "${server[@]}" "${arguments[@]}"
