#!/usr/bin/env bash
# Builds ZTDatabase.dll and its tests for 32-bit Windows with MinGW-w64 (in build/win) and runs
# every test under Wine, on Debian 12: installs what is missing (as root or through sudo, no
# terminal needed), fetches SQLite's amalgamation, and runs Wine in a throwaway prefix, with an
# ODBC driver configuration of its own there.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export DEBIAN_FRONTEND=noninteractive

sudo=()
if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
fi

# wine32 is an i386 package. install_missing_packages updates the package lists before it
# installs, so after this the i386 lists are read before wine32:i386 is asked for.
if [ "$(dpkg --print-architecture)" != i386 ] &&
    ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "== adding the i386 architecture"
    "${sudo[@]}" dpkg --add-architecture i386
fi

# The Windows build's own list instead of the Linux one (no PostgreSQL, no Linux libraries);
# googletest is the source that the tests' GoogleTest is built from. Wine's odbc32 hands its
# calls to the host's unixODBC of its own architecture: the i386 driver manager and the i386
# SQLite3 driver serve the ODBC test.
# shellcheck source=scripts/deps.sh
source scripts/deps.sh
# shellcheck disable=SC2034  # read by install_missing_packages
ZTD_PACKAGES=(
    cmake ninja-build curl ca-certificates
    g++-mingw-w64-i686-posix mingw-w64-i686-dev binutils-mingw-w64-i686
    googletest
    wine wine32:i386
    libodbc2:i386 libsqliteodbc:i386
)
install_missing_packages

sqlite_dir=$root/build/win-deps/sqlite
scripts/fetch_sqlite.sh "$sqlite_dir"

# A prefix of our own, so that nothing of the user's Wine setup is read or changed; its
# wineserver is stopped before the folder goes.
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/ztd-wine.XXXXXX")
export WINEPREFIX
cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
export WINEARCH=win32
export WINEDEBUG=-all
# No Mono or Gecko: their install prompts would wait for a click that never comes.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

echo "== Wine prefix in $WINEPREFIX"
timeout 300 wineboot -i </dev/null
timeout 120 wineserver -w
# One server for the whole run: the build's test discovery and ctest start hundreds of
# programs, and each would otherwise start a server of its own. Wine's own services start with
# the first program and then live as long as the server; started here, with no output, they
# do not keep open the output pipes of a test program, which its reader would wait on.
wineserver -p
timeout 120 wineboot </dev/null >/dev/null 2>&1

jobs=$(nproc 2>/dev/null || echo 2)

echo "== configure build/win"
cmake -S . -B build/win -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-w64-mingw32.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZTD_WERROR=ON \
    -DZTD_SQLITE_SOURCE_DIR="$sqlite_dir" \
    -DZTD_BUILD_TOOLS=OFF -DZTD_BUILD_BENCH=OFF

echo "== build"
cmake --build build/win --parallel "$jobs"

dll=
for candidate in build/win/bin/ZTDatabase.dll build/win/src/ZTDatabase.dll; do
    if [ -f "$candidate" ]; then
        dll=$candidate
        break
    fi
done
if [ -z "$dll" ]; then
    echo "error: the build made no ZTDatabase.dll" >&2
    exit 1
fi
echo "== $dll: $(stat -c %s "$dll") bytes; imports:"
i686-w64-mingw32-objdump -p "$dll" | grep 'DLL Name'

# What ships beside an application: the DLL may import Windows' own DLLs and the compiler's
# three runtime DLLs, and nothing else.
unexpected=$(i686-w64-mingw32-objdump -p "$dll" | sed -n 's/^\s*DLL Name: *//p' |
    grep -Eiv '^(kernel32|msvcrt|odbc32|ole32|oleaut32|user32|libgcc_s_dw2-1|libstdc\+\+-6|libwinpthread-1)\.dll$' ||
    true)
if [ -n "$unexpected" ]; then
    echo "error: $dll imports DLLs that are not shipped beside it: $unexpected" >&2
    exit 1
fi

# The ODBC provider calls odbc32 by the functions' plain names: Wine's odbc32 has stubs for
# most of the ...A ones that end the process when called.
narrow=$(i686-w64-mingw32-objdump -p "$dll" | grep -oE '\bSQL[A-Za-z]+A$' |
    grep -Ev '^(SQLGetDiagRecA|SQLDataSourcesA)$' || true)
if [ -n "$narrow" ]; then
    echo "error: $dll imports ODBC functions by their ...A names: $narrow" >&2
    exit 1
fi

# unixODBC's configuration for the ODBC test, in the prefix so that it goes with it. Wine 8's
# odbc32 reads no driver list of the registry: unixODBC reads these files, named by variables
# that reach it through Wine. The driver is named by its i386 file outright, and no DSN file
# of the user's is read.
odbc_driver=/usr/lib/i386-linux-gnu/odbc/libsqlite3odbc.so
if [ ! -f "$odbc_driver" ]; then
    echo "error: no 32-bit SQLite3 ODBC driver at $odbc_driver (Debian: libsqliteodbc:i386)" >&2
    exit 1
fi
export ODBCSYSINI=$WINEPREFIX/unixodbc
export ODBCINSTINI=odbcinst.ini
export ODBCINI=$ODBCSYSINI/odbc.ini
mkdir -p "$ODBCSYSINI"
printf '[SQLite3]\nDescription=SQLite3 ODBC driver, i386\nDriver=%s\n' "$odbc_driver" \
    >"$ODBCSYSINI/$ODBCINSTINI"
: >"$ODBCINI"

echo "== tests under $(wine --version)"
# The suites find their ODBC engines' drivers through the Linux driver manager's own tool,
# which a Windows program cannot run: under Wine they skip, and windows_odbc_store opens a
# store through odbc32 instead.
unset ZTD_TEST_REQUIRE_ODBC
# Wine 8.0 now and then crashes as a test program exits, after its tests have passed: the
# watcher thread that GoogleTest starts for its thread-local data on Windows. A program that
# fails again on its second and third run fails the run.
ctest --test-dir build/win --output-on-failure --parallel 4 --timeout 600 --repeat until-pass:3

echo "== all Windows tests passed"
