#!/usr/bin/env bash
# Builds the Debian packages (libztdatabase0, libztdatabase-dev, ztdb) with CPack, installs
# them, and uses them as an application's developer would: builds and runs the C example of
# README.md with pkg-config, and tests/package/consumer with find_package(ZTDatabase); runs the
# README's Python example with the package installed by pip; checks ztdb --version and its man
# page. Removes (purges) the packages again on every way out, a
# failed step included, so that the machine is left as it was. Needs root or sudo (dpkg -i).
#
# Usage: scripts/package_test.sh <build folder>
# The packages come from that build when it was configured with -DCMAKE_INSTALL_PREFIX=/usr;
# otherwise from a Release build of their own beside it (<build folder>-deb).
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 <build folder>" >&2
    exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=$1

sudo=()
if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
fi
jobs=$(nproc 2>/dev/null || echo 2)
packages=(libztdatabase0 libztdatabase-dev ztdb)
# The README's example opens this file; the folder is made here and removed again.
data_dir=/var/lib/attendance

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# Nothing of this machine's own is touched: a package or a data folder already there stops
# the test before it changes anything.
for package in "${packages[@]}"; do
    if installed "$package"; then
        echo "package_test.sh: $package is installed already; remove it first" >&2
        exit 1
    fi
done
if [ -e "$data_dir" ]; then
    echo "package_test.sh: $data_dir exists already; the test would use it" >&2
    exit 1
fi

work=$(mktemp -d /tmp/ztd-package.XXXXXX)
made_data_dir=0
cleanup() {
    local package
    for package in ztdb libztdatabase-dev libztdatabase0; do
        if installed "$package"; then
            "${sudo[@]}" dpkg -r "$package" >/dev/null || true
        fi
        # The library's postrm (ldconfig) keeps its record until a purge.
        if dpkg-query -W "$package" >/dev/null 2>&1; then
            "${sudo[@]}" dpkg --purge "$package" >/dev/null || true
        fi
    done
    if [ "$made_data_dir" = 1 ]; then
        "${sudo[@]}" rm -rf "$data_dir"
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

fail() {
    echo "package_test.sh: $*" >&2
    exit 1
}

echo "== Debian packages"
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
if [ "$prefix" != /usr ]; then
    build=$build-deb
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
        -DZTD_WERROR=ON -DZTD_BUILD_TESTS=OFF -DZTD_BUILD_BENCH=OFF >/dev/null
    cmake --build "$build" --parallel "$jobs"
fi
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB)
debs=()
for package in "${packages[@]}"; do
    deb=$(find "$build/packages" -maxdepth 1 -name "${package}_*.deb" | head -n 1)
    [ -n "$deb" ] || fail "cpack made no $package package"
    debs+=("$deb")
    echo "-- $(basename "$deb")"
    dpkg-deb -f "$deb" Package Version Architecture Depends | sed 's/^/   /'
done
[ "$(dpkg-deb -f "${debs[0]}" Architecture)" = "$(dpkg --print-architecture)" ] ||
    fail "the packages are not for $(dpkg --print-architecture)"
version=$(dpkg-deb -f "${debs[0]}" Version)
# What a package holds or says, read whole before it is searched: `grep -q` stops reading
# early, and under pipefail the writer's broken pipe would count as a failure.
holds() {
    grep -q -e "$2" <<<"$1"
}
control=()
contents=()
for deb in "${debs[@]}"; do
    control+=("$(dpkg-deb -f "$deb")")
    contents+=("$(dpkg-deb -c "$deb")")
done
holds "${control[1]}" "^Depends: .*libztdatabase0 (= $version)" ||
    fail "libztdatabase-dev does not depend on libztdatabase0 (= $version)"
holds "${control[0]}" "^Depends: .*libsqlite3-0" ||
    fail "libztdatabase0 does not depend on SQLite's library"
# Each package holds its own part and nothing of the others'.
holds "${contents[0]}" '/libztdatabase\.so\.0 ' || fail "libztdatabase0 has no SONAME link"
if holds "${contents[0]}" '/libztdatabase\.so \|\.h$\|bin/ztdb$\|\.pc$\|\.cmake$'; then
    fail "libztdatabase0 holds development files or the tool"
fi
for file in /usr/include/ztdatabase.h /usr/include/ztdatabase_platform.h \
    '/libztdatabase\.so ' /pkgconfig/ztdatabase.pc /cmake/ZTDatabase/ZTDatabaseConfig.cmake \
    /cmake/ZTDatabase/ZTDatabaseConfigVersion.cmake /cmake/ZTDatabase/ZTDatabaseTargets.cmake; do
    holds "${contents[1]}" "$file" || fail "libztdatabase-dev has no $file"
done
if holds "${contents[1]}" '/libztdatabase\.so\.0\|bin/ztdb$\|\.a$'; then
    fail "libztdatabase-dev holds the runtime library, the tool or a static library"
fi
holds "${contents[2]}" '/usr/bin/ztdb$' || fail "the ztdb package has no /usr/bin/ztdb"
holds "${contents[2]}" '/usr/share/man/man1/ztdb\.1' || fail "the ztdb package has no man page"
for i in "${!debs[@]}"; do
    holds "${contents[$i]}" "/usr/share/doc/${packages[$i]}/copyright" ||
        fail "$(basename "${debs[$i]}") has no copyright file"
done

echo "== installing the packages"
"${sudo[@]}" dpkg -i "${debs[@]}"

echo "== ztdb"
[ "$(command -v ztdb)" = /usr/bin/ztdb ] || fail "ztdb is not /usr/bin/ztdb"
[ "$(ztdb --version)" = "ztdb $version" ] || fail "ztdb --version gives '$(ztdb --version)'"
if command -v man >/dev/null 2>&1; then
    man -w ztdb >/dev/null || fail "man -w ztdb finds no page"
else
    holds "$(dpkg -L ztdb)" '/man1/ztdb\.1' || fail "ztdb installed no man page"
fi

echo "== the README's example, built with pkg-config"
# The code block under "## Using the library", exactly as the README shows it.
awk '/^## Using the library/ { section = 1 }
     section && /^```c$/ { code = 1; next }
     code && /^```$/ { exit }
     code { print }' README.md >"$work/app.c"
[ -s "$work/app.c" ] || fail "README.md has no C example under \"## Using the library\""
read -r -a flags < <(pkg-config --cflags --libs ztdatabase)
cc -Wall -Wextra -Werror -o "$work/app" "$work/app.c" "${flags[@]}"
"${sudo[@]}" mkdir -p "$data_dir"
made_data_dir=1
"${sudo[@]}" chown "$(id -u):$(id -g)" "$data_dir"
ztdb init "$data_dir/fingerprints.db"
output=$("$work/app")
echo "$output"
[ "$output" = "1 records; 1001/6: front desk" ] || fail "the README's example printed '$output'"
# Run again, it finds the record it added.
output=$("$work/app")
[ "$output" = "$(printf 'already enrolled\n1 records; 1001/6: front desk')" ] ||
    fail "the README's example, run again, printed '$output'"

echo "== a CMake project, with find_package(ZTDatabase)"
cmake -S tests/package/consumer -B "$work/consumer" -G Ninja >/dev/null
cmake --build "$work/consumer"
ztdb init "$work/consumer.db"
"$work/consumer/app" "$work/consumer.db"
holds "$(ztdb count --db "$work/consumer.db")" '^records: 1$' ||
    fail "the consumer's record is not in its file"

echo "== the README's Python example, with the package installed by pip"
# Outside the source tree, with no library named: the package must find the installed one.
awk '/^### Python/ { section = 1 }
     section && /^```python$/ { code = 1; next }
     code && /^```$/ { exit }
     code { print }' README.md >"$work/example.py"
[ -s "$work/example.py" ] || fail "README.md has no Python example under \"### Python\""
cp -r python "$work/python"
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --quiet --no-index --no-build-isolation "$work/python"
mkdir "$work/py"
ztdb init "$work/py/fingerprints.db"
output=$(cd "$work/py" && env -u ZTDATABASE_LIBRARY "$work/venv/bin/python" "$work/example.py")
echo "$output"
expected=$(printf 'added serial 1\n1 1001 6 512 front desk\n1 records; True')
[ "$output" = "$expected" ] || fail "the README's Python example printed '$output'"

echo "== removing the packages"
for package in ztdb libztdatabase-dev libztdatabase0; do
    "${sudo[@]}" dpkg -r "$package"
    "${sudo[@]}" dpkg --purge "$package"
done
for package in "${packages[@]}"; do
    if dpkg-query -W "$package" >/dev/null 2>&1; then
        fail "dpkg still knows $package"
    fi
done
[ ! -e /usr/include/ztdatabase.h ] || fail "dpkg -r left /usr/include/ztdatabase.h"
echo "== package test passed"
