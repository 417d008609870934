# shellcheck shell=bash
# Sourced by the build scripts: installs the Debian packages the project needs, when some
# are missing. Quick when everything is there; runs apt-get as root or through sudo.

ZTD_PACKAGES=(
    build-essential cmake ninja-build binutils pkg-config
    libgtest-dev libgmock-dev libsqlite3-dev sqlite3
    libcli11-dev nlohmann-json3-dev
    libpq-dev postgresql
    unixodbc-dev odbc-postgresql libsqliteodbc
    python3 python3-pytest python3-psycopg2 python3-venv python3-setuptools python3-wheel
)

# What CI adds (scripts/test.sh): the second compiler and its runtime of libFuzzer and the
# sanitizers (scripts/fuzz.sh), the format and shell checkers, and what the Debian packages'
# test (scripts/package_test.sh) needs: dpkg-shlibdeps and `file` for CPack's dependency
# lookup; and valgrind (scripts/valgrind_test.sh).
# shellcheck disable=SC2034  # read by scripts/test.sh
ZTD_CI_PACKAGES=(clang libclang-rt-14-dev clang-format shellcheck dpkg-dev file valgrind)

# The packages of ZTD_PACKAGES that are missing.
install_missing_packages() {
    install_packages "${ZTD_PACKAGES[@]}"
}

# The packages named that are missing.
install_packages() {
    local missing=()
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    echo "installing: ${missing[*]}"
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        sudo=(sudo)
    fi
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update -q
    "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}
