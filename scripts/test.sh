#!/usr/bin/env bash
# Installs what the build needs (Debian 12), checks the shell scripts and the C and C++
# formatting, builds, and runs every test: in a normal build (then its C++ tests again under
# valgrind), a build without PostgreSQL, a Release build, a Clang build, a build with
# AddressSanitizer and UndefinedBehaviorSanitizer, the fuzz targets for a minute each, and as
# the 32-bit Windows DLL under Wine (scripts/windows_test.sh). Compiler warnings are errors
# here (ZTD_WERROR).
#
# ZTD_SKIP_FORMAT_CHECK=1 leaves out the format check alone, until the tree is formatted.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source=scripts/deps.sh
source scripts/deps.sh
install_packages "${ZTD_PACKAGES[@]}" "${ZTD_CI_PACKAGES[@]}"

# The quick checks first, so that they fail before the long builds.
echo "== shell scripts"
scripts/check_shell.sh
if [ "${ZTD_SKIP_FORMAT_CHECK:-}" = 1 ]; then
    echo "== format check skipped (ZTD_SKIP_FORMAT_CHECK=1)"
else
    echo "== format"
    scripts/check_format.sh
fi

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
# With the server there, a PostgreSQL test that would skip for want of one fails instead.
export ZTD_TEST_REQUIRE_POSTGRES=1
# The ODBC drivers come with the packages of scripts/deps.sh: their tests run, never skip.
export ZTD_TEST_REQUIRE_ODBC=1

run_build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DZTD_WERROR=ON -DZTD_REQUIRE_PYTHON_TESTS=ON "$@"
    cmake --build "$dir" --parallel "$jobs"
    # A few at a time: the server tests restart servers of their own and must not starve.
    ctest --test-dir "$dir" --output-on-failure --parallel 4 --timeout 600
}

echo "== normal build"
run_build build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The Debian packages, installed and used as an application's developer would, then removed.
scripts/package_test.sh build/test

# The C++ test programs under valgrind's memcheck: any error or definite leak fails.
echo "== memcheck"
scripts/valgrind_test.sh build/test

# SQLite alone: the library, the tool, the benchmark and the tests build without libpq, and
# the tests run with no server named (their PostgreSQL cases skip).
echo "== build without PostgreSQL"
cmake -S . -B build/no-postgres -G Ninja -DZTD_WERROR=ON -DZTD_REQUIRE_PYTHON_TESTS=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZTD_WITH_POSTGRES=OFF
cmake --build build/no-postgres --parallel "$jobs"
if objdump -p build/no-postgres/src/libztdatabase.so | grep -q 'NEEDED.*libpq'; then
    echo "libztdatabase.so links libpq in a build without PostgreSQL" >&2
    exit 1
fi
(
    unset ZTD_TEST_REQUIRE_POSTGRES ZTD_TEST_REQUIRE_ODBC "${!ZTD_TEST_PG_@}"
    ctest --test-dir build/no-postgres --output-on-failure --parallel 4 --timeout 600
)

# Full optimization lets GCC see (and warn about) more than RelWithDebInfo does.
echo "== Release build"
run_build build/release -DCMAKE_BUILD_TYPE=Release

# Clang's warnings and its reading of the language are not GCC's.
echo "== Clang build"
run_build build/clang -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++

echo "== sanitizer build"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_build build/sanitize -DCMAKE_BUILD_TYPE=Debug -DZTD_SANITIZE=ON

# The connection-string grammar, random call sequences on a store and the BSTR texts, each
# fuzzed for a minute from its committed corpus.
echo "== fuzz"
scripts/fuzz.sh 60 build/fuzz

# The 32-bit Windows DLL, built with MinGW-w64 and tested under Wine.
echo "== Windows build"
scripts/windows_test.sh

echo "== all tests passed"
