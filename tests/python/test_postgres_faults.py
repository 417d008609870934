"""A PostgreSQL server that goes away under an open store: its backend terminated by an
administrator, or the whole server restarted."""

import os
import subprocess
import tempfile

import pytest

import sites
from checks import CHANGE_IDS, CHANGES, check_failed_call

# libpq's words for a connection that the server has ended: its farewell message when that
# is read first, else the closed socket, or, once an earlier statement of the same call has
# met the closed socket, the connection that libpq already knows to be gone.
CONNECTION_LOST = (
    "terminating connection due to administrator command",
    "server closed the connection unexpectedly",
    "no connection to the server",
)


def check_connection_lost(lib, site, store, change, serial):
    before = sorted(store.records())
    text = check_failed_call(lib, store, lambda: change.run(store, serial),
                             change.report_when(reads_fail=True), CONNECTION_LOST)
    assert site.server.password not in text
    assert site.server.password not in lib.reports[-1]
    assert sorted(store.records()) == site.table() == before


@pytest.mark.parametrize("change", CHANGES, ids=CHANGE_IDS)
def test_terminated_backend(lib, postgres_site, change):
    store = postgres_site.open()
    serial = store.serial_of("1001", 1)
    backends = postgres_site.execute(
        "SELECT pid FROM pg_stat_activity WHERE application_name = %s",
        (store.application_name,))
    assert backends, "the store's connection is not among the server's backends"
    for (pid,) in backends:
        # Waits until the backend has ended, so that the change meets a closed connection.
        (ended,), = postgres_site.execute("SELECT pg_terminate_backend(%s, 30000)", (pid,))
        assert ended

    check_connection_lost(lib, postgres_site, store, change, serial)


@pytest.fixture(scope="module")
def private_server():
    """A server of this module's own, which it may restart."""
    script = os.environ.get("ZTD_TEST_PG_SERVER_SCRIPT")
    if not script:
        sites.skip_postgres_test("ZTD_TEST_PG_SERVER_SCRIPT names no scripts/pg_server.sh")
    # The server's programs run without the sanitizer runtime that a sanitizer build preloads
    # into this interpreter.
    environment = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}

    def run(command):
        subprocess.run([script, command, folder], check=True, stdout=subprocess.DEVNULL,
                       env=environment)

    # Under /tmp: the server runs as the postgres user, who must reach the folder.
    folder = tempfile.mkdtemp(prefix="ztd-pg-python.", dir="/tmp")
    try:
        run("start")
        with open(os.path.join(folder, "env"), encoding="utf-8") as file:
            settings = dict(line.rstrip("\n").split("=", 1) for line in file if "=" in line)
        yield sites.PostgresServer(settings), lambda: run("restart")
    finally:
        run("stop")


@pytest.mark.parametrize("change", CHANGES, ids=CHANGE_IDS)
def test_server_restarted(lib, reports, private_server, monkeypatch, change):
    server, restart = private_server
    site = sites.PostgresSite(lib, server, monkeypatch)
    try:
        store = site.open()
        serial = store.serial_of("1001", 1)
        restart()
        check_connection_lost(lib, site, store, change, serial)
    finally:
        site.close()
