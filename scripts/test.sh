#!/usr/bin/env bash
# Installs what the build needs (Debian 12), builds, and runs every test: once in a
# normal build, once with AddressSanitizer and UndefinedBehaviorSanitizer, and once as the
# 32-bit Windows DLL under Wine (scripts/windows_test.sh).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/deps.sh
install_missing_packages

jobs=$(nproc 2>/dev/null || echo 2)

# The PostgreSQL provider's tests need a server: a throwaway one, stopped and removed on every
# way out, failed tests included. It lives under /tmp because the server runs as the
# `postgres` user, who must be able to reach the folder. The tests read its settings from
# ZTD_TEST_PG_*; the password stays in the file that ZTD_TEST_PG_PASSWORD_FILE names.
pg_dir=$(mktemp -d /tmp/ztd-pg.XXXXXX)
trap '"$root/scripts/pg_server.sh" stop "$pg_dir" || true' EXIT
trap 'exit 1' INT TERM HUP
"$root/scripts/pg_server.sh" start "$pg_dir" >/dev/null
set -a
# shellcheck source=/dev/null
source "$pg_dir/env"
set +a
echo "== PostgreSQL test server on 127.0.0.1:$ZTD_TEST_PG_PORT"

run_build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DZTD_REQUIRE_PYTHON_TESTS=ON "$@"
    cmake --build "$dir" --parallel "$jobs"
    # A few at a time: the server tests restart servers of their own and must not starve.
    ctest --test-dir "$dir" --output-on-failure --parallel 4 --timeout 600
}

echo "== normal build"
run_build build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== sanitizer build"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_build build/sanitize -DCMAKE_BUILD_TYPE=Debug -DZTD_SANITIZE=ON

# The 32-bit Windows DLL, built with MinGW-w64 and tested under Wine.
echo "== Windows build"
scripts/windows_test.sh

echo "== all tests passed"
