#!/usr/bin/env bash
# A throwaway PostgreSQL server for the tests, kept entirely inside one folder.
#
#   scripts/pg_server.sh start DIR    creates DIR (if needed), starts the server, writes DIR/env
#   scripts/pg_server.sh restart DIR  restarts the running server (same port and data)
#   scripts/pg_server.sh stop DIR     stops the server and removes DIR
#
# The server listens on 127.0.0.1 only, on a free port from 54320 up, with SCRAM passwords
# for TCP logins. `start` prints the settings the tests need (never a password) and writes
# them to DIR/env; the test role's password is in DIR/test.password, readable by the
# invoking user only. PostgreSQL refuses to run as root, so as root the server's own
# commands run as the `postgres` OS user.
set -euo pipefail

readonly marker_name=.ztd-pg-server  # only folders with this file are ever removed
readonly test_role=ztd_test
readonly test_database=ztd_test
readonly first_port=54320
readonly last_port=54420

die() {
    echo "pg_server.sh: $*" >&2
    exit 1
}

usage() {
    die "usage: pg_server.sh start|restart|stop DIR"
}

find_bindir() {
    if [ -n "${ZTD_PG_BINDIR:-}" ]; then
        echo "$ZTD_PG_BINDIR"
        return
    fi
    local candidate newest=""
    for candidate in /usr/lib/postgresql/*/bin; do
        if [ -x "$candidate/initdb" ]; then
            newest=$(printf '%s\n%s\n' "$newest" "$candidate" | sort -V | tail -n 1)
        fi
    done
    if [ -z "$newest" ]; then
        die "no PostgreSQL server binaries under /usr/lib/postgresql (apt-get install postgresql)"
    fi
    echo "$newest"
}

# Runs a command as the server's OS user: `postgres` when we are root, ourselves otherwise.
as_server_user() {
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

# Also the name of the server's superuser, so that peer login over the socket lets us in.
server_owner() {
    if [ "$(id -u)" -eq 0 ]; then
        echo postgres
    else
        id -un
    fi
}

random_secret() {
    od -An -tx1 -N24 /dev/urandom | tr -d ' \n'
}

# True when nothing accepts TCP connections on 127.0.0.1:$1.
port_is_free() {
    ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Ports that a server of this script left in the last two minutes are not taken again: a test
# that has just stopped its server expects its port to refuse connections, not to reach a
# server that another test started meanwhile.
released_dir=${TMPDIR:-/tmp}/ztd-pg-released
mark_released() {
    if mkdir -p "$released_dir" 2>/dev/null; then
        touch "$released_dir/$1" 2>/dev/null || true
    fi
}
recently_released() {
    [ -n "$(find "$released_dir/$1" -mmin -2 2>/dev/null)" ]
}

show_log_tail() {
    if [ -f "$dir/server.log" ]; then
        echo "--- last lines of $dir/server.log:" >&2
        tail -n 20 "$dir/server.log" >&2 || true
    fi
}

is_running() {
    [ -f "$dir/data/PG_VERSION" ] && as_server_user "$bindir/pg_ctl" status -D "$dir/data" >/dev/null 2>&1
}

wait_ready() {
    local port=$1
    local _
    for _ in $(seq 1 100); do
        if "$bindir/pg_isready" -q -h 127.0.0.1 -p "$port" -d postgres -t 1; then
            return 0
        fi
        sleep 0.1
    done
    show_log_tail
    die "the server on port $port did not answer"
}

write_env() {
    local port=$1
    local script
    script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
    cat >"$dir/env.tmp" <<EOF
ZTD_TEST_PG_HOST=127.0.0.1
ZTD_TEST_PG_PORT=$port
ZTD_TEST_PG_DATABASE=$test_database
ZTD_TEST_PG_USER=$test_role
ZTD_TEST_PG_PASSWORD_FILE=$dir/test.password
ZTD_TEST_PG_DIR=$dir
ZTD_TEST_PG_SERVER_SCRIPT=$script
EOF
    mv "$dir/env.tmp" "$dir/env"
    cat "$dir/env"
}

# Initializes the data folder. The superuser's password is in a file of the server's user
# (root may read it too); the tests log in as the test role and never need it.
init_cluster() {
    local owner
    owner=$(server_owner)
    rm -rf "$dir/data" "$dir/socket" "$dir/server.log" "$dir/env"
    mkdir -p "$dir/data" "$dir/socket"
    touch "$dir/server.log"
    chown "$owner" "$dir/data" "$dir/socket" "$dir/server.log"
    chmod 0700 "$dir/data" "$dir/socket"
    chmod 0600 "$dir/server.log"

    (umask 077 && random_secret >"$dir/superuser.password")
    chown "$owner" "$dir/superuser.password"
    (umask 077 && random_secret >"$dir/test.password")
    if ! as_server_user "$bindir/initdb" -D "$dir/data" -U "$owner" -E UTF8 --locale=C \
        --auth-local=peer --auth-host=scram-sha-256 --no-instructions \
        --pwfile="$dir/superuser.password" >"$dir/initdb.log" 2>&1; then
        cat "$dir/initdb.log" >&2
        die "initdb failed"
    fi
}

# Starts the server on the first free port; another run may take a port between our check
# and our start, so a failed start moves on to the next port.
start_on_free_port() {
    local port
    for port in $(seq "$first_port" "$last_port"); do
        port_is_free "$port" || continue
        recently_released "$port" && continue
        cat >"$dir/data/postgresql.auto.conf" <<EOF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir/socket'
EOF
        chown "$(server_owner)" "$dir/data/postgresql.auto.conf"
        : >"$dir/server.log"
        if as_server_user "$bindir/pg_ctl" start -w -t 60 -D "$dir/data" -l "$dir/server.log" \
            -s >/dev/null 2>&1; then
            echo "$port"
            return 0
        fi
        if ! grep -q "could not bind\|Address already in use" "$dir/server.log"; then
            show_log_tail
            die "the server did not start"
        fi
    done
    show_log_tail
    die "no free port from $first_port to $last_port"
}

# The test role and its database. The statements go through a pipe, so the password is in
# no command line, and the server logs no statement even if one fails.
create_test_role() {
    local port=$1
    local password
    password=$(cat "$dir/test.password")
    if ! printf '%s\n' \
        "SET log_min_error_statement = panic;" \
        "CREATE ROLE $test_role LOGIN PASSWORD '$password';" \
        "CREATE DATABASE $test_database OWNER $test_role;" |
        as_server_user "$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir/socket" -p "$port" \
            -U "$(server_owner)" -d postgres -f - >/dev/null; then
        die "could not create the test role and database"
    fi
}

configured_port() {
    sed -n "s/^port = \([0-9]*\)$/\1/p" "$dir/data/postgresql.auto.conf" 2>/dev/null | tail -n 1
}

start() {
    if [ -f "$dir/$marker_name" ] && [ -f "$dir/env" ] && is_running; then
        cat "$dir/env"
        return 0
    fi
    if [ -f "$dir/$marker_name" ] && [ -f "$dir/env" ] && [ -f "$dir/data/PG_VERSION" ]; then
        # Set up before and stopped since: the same data on the same port.
        local port
        port=$(configured_port)
        as_server_user "$bindir/pg_ctl" start -w -t 60 -D "$dir/data" -l "$dir/server.log" -s \
            >/dev/null 2>&1 || {
            show_log_tail
            die "the server did not start"
        }
        wait_ready "$port"
        cat "$dir/env"
        return 0
    fi
    if [ -e "$dir" ] && [ ! -f "$dir/$marker_name" ] && [ -n "$(ls -A "$dir")" ]; then
        die "$dir is not empty and was not made by this script"
    fi
    mkdir -p "$dir"
    touch "$dir/$marker_name"
    # The server's user must pass through the folder, and may list nothing in it.
    chmod 0711 "$dir"
    init_cluster
    local port
    port=$(start_on_free_port)
    wait_ready "$port"
    create_test_role "$port"
    write_env "$port"
}

restart() {
    if [ ! -f "$dir/$marker_name" ] || [ ! -f "$dir/data/PG_VERSION" ]; then
        die "no server set up in $dir"
    fi
    # The port is free for a moment in between: no start may take it then.
    mark_released "$(configured_port)"
    as_server_user "$bindir/pg_ctl" restart -w -t 60 -m fast -D "$dir/data" -l "$dir/server.log" \
        -s >/dev/null 2>&1 || {
        show_log_tail
        die "the server did not restart"
    }
    wait_ready "$(configured_port)"
}

stop() {
    [ -e "$dir" ] || return 0
    if [ -d "$dir" ] && [ -z "$(ls -A "$dir")" ]; then
        rmdir "$dir"  # a start that failed before it began
        return 0
    fi
    [ -f "$dir/$marker_name" ] || die "$dir was not made by this script; not removed"
    if is_running; then
        # Marked before the server lets go of it, so that no start takes it in between.
        local port
        port=$(configured_port)
        [ -z "$port" ] || mark_released "$port"
        as_server_user "$bindir/pg_ctl" stop -w -t 60 -m fast -D "$dir/data" -s >/dev/null 2>&1 ||
            die "the server in $dir did not stop"
    fi
    rm -rf "$dir"
}

[ $# -eq 2 ] || usage
command=$1
[ -n "$2" ] || usage
mkdir -p "$(dirname "$2")"
dir=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
bindir=$(find_bindir)

case "$command" in
    start) start ;;
    restart) restart ;;
    stop) stop ;;
    *) usage ;;
esac
