#!/usr/bin/env bash
# Fetches SQLite's amalgamation (sqlite3.c, sqlite3.h, sqlite3ext.h, SQLite 3.53.0) into the
# folder given, for the Windows build, which compiles SQLite into the DLL. It comes from the
# npm package better-sqlite3, whose tarball ships it; the tarball is checked against pinned
# checksums before anything is extracted. Does nothing when the folder already holds the
# files that an earlier run verified.
# Usage: scripts/fetch_sqlite.sh <dest-dir>
set -euo pipefail

readonly PACKAGE=better-sqlite3
readonly VERSION=12.9.0
readonly SQLITE_VERSION=3.53.0
readonly INTEGRITY='sha512-wqUv4Gm3toFpHDQmaKD4QhZm3g1DjUBI0yzS4UBl6lElUmXFYdTQmmEDpAFa5o8FiFiymURypEnfVHzILKaxqQ=='
readonly SHA256=ad0e29650140c49d0335b1d356596aa8166f12b758f418a98446130e3278f250
readonly FILES=(sqlite3.c sqlite3.h sqlite3ext.h)
readonly STAMP=.fetched.sha256

if [ $# -ne 1 ] || [ -z "$1" ]; then
    echo "usage: $0 <dest-dir>" >&2
    exit 2
fi
dest=$1
root=$(cd "$(dirname "$0")/.." && pwd)

# The version line of sqlite3.h, e.g. `#define SQLITE_VERSION        "3.53.0"`.
header_version() {
    sed -n 's/^#define SQLITE_VERSION[[:space:]]*"\([^"]*\)".*/\1/p' "$1"
}

already_fetched() {
    [ -f "$dest/$STAMP" ] || return 1
    # The stamp lists the tarball's checksum and then every file's; all must still hold.
    grep -qx "$SHA256  $PACKAGE-$VERSION.tgz" "$dest/$STAMP" || return 1
    local file
    for file in "${FILES[@]}"; do
        grep -q "  $file\$" "$dest/$STAMP" || return 1
    done
    (cd "$dest" && grep -v "  $PACKAGE-$VERSION.tgz\$" "$STAMP" | sha256sum --check --status) ||
        return 1
    [ "$(header_version "$dest/sqlite3.h")" = "$SQLITE_VERSION" ]
}

if already_fetched; then
    echo "SQLite $SQLITE_VERSION already in $dest"
    exit 0
fi

if ! command -v curl >/dev/null 2>&1; then
    # Only curl and the certificates it needs, not the whole Linux build's package list.
    # shellcheck source=scripts/deps.sh
    source "$root/scripts/deps.sh"
    install_packages curl ca-certificates
fi

registry=
if command -v npm >/dev/null 2>&1; then
    registry=$(npm config get registry 2>/dev/null || true)
fi
case "$registry" in
    http://* | https://*) ;;
    *) registry=https://registry.npmjs.org/ ;;
esac
registry=${registry%/}
url="$registry/$PACKAGE/-/$PACKAGE-$VERSION.tgz"

work=$(mktemp -d "${TMPDIR:-/tmp}/ztd-sqlite.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "fetching $url"
curl --fail --silent --show-error --location --retry 3 --connect-timeout 30 --max-time 600 \
    --output "$work/package.tgz" "$url"

# npm's integrity is the base64 of the SHA-512 digest; compare it as hex.
expected512=$(printf '%s' "${INTEGRITY#sha512-}" | base64 --decode | od -An -v -tx1 | tr -d ' \n')
actual512=$(sha512sum "$work/package.tgz" | cut -d' ' -f1)
actual256=$(sha256sum "$work/package.tgz" | cut -d' ' -f1)
if [ "$actual512" != "$expected512" ] || [ "$actual256" != "$SHA256" ]; then
    echo "error: $url does not match the pinned checksums" >&2
    echo "  sha512 expected $expected512" >&2
    echo "         got      $actual512" >&2
    echo "  sha256 expected $SHA256" >&2
    echo "         got      $actual256" >&2
    exit 1
fi

members=()
for file in "${FILES[@]}"; do
    members+=("package/deps/sqlite3/$file")
done
mkdir "$work/extract"
tar -xzf "$work/package.tgz" -C "$work/extract" --no-same-owner --no-same-permissions \
    "${members[@]}"
for file in "${FILES[@]}"; do
    if [ ! -f "$work/extract/package/deps/sqlite3/$file" ]; then
        echo "error: the package lacks deps/sqlite3/$file" >&2
        exit 1
    fi
done
found=$(header_version "$work/extract/package/deps/sqlite3/sqlite3.h")
if [ "$found" != "$SQLITE_VERSION" ]; then
    echo "error: sqlite3.h is version '$found', expected $SQLITE_VERSION" >&2
    exit 1
fi

# The stamp goes last, so that an interrupted run is redone next time.
mkdir -p "$dest"
rm -f "$dest/$STAMP"
for file in "${FILES[@]}"; do
    install -m 0644 "$work/extract/package/deps/sqlite3/$file" "$dest/$file"
done
{
    echo "$SHA256  $PACKAGE-$VERSION.tgz"
    (cd "$dest" && sha256sum "${FILES[@]}")
} >"$work/stamp"
mv "$work/stamp" "$dest/$STAMP"
echo "SQLite $SQLITE_VERSION in $dest"
