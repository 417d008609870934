"""A PostgreSQL server whose postmaster is killed (SIGKILL) in the middle of a station's
writes, then started again: every write that was acknowledged must be in the table after the
crash recovery, the store that lost its connection must say so on the call that met the loss
instead of claiming a success, its next call must connect again and leave it holding exactly
the table, and a store opened afterwards must load exactly the table."""

import os
import signal
import subprocess
import tempfile
import threading
import time

import pytest

import sites
import ztd
from sites import template

# Acknowledged writes before the kill, so that it lands in the middle of the loop.
WRITES_BEFORE_KILL = 25
# How long the loop may go on succeeding after the kill: the backend notices that its
# postmaster is gone and ends at once, so the first call after that fails.
SECONDS_TO_NOTICE = 30


def _read_env(folder):
    with open(os.path.join(folder, "env"), encoding="utf-8") as file:
        return dict(line.rstrip("\n").split("=", 1) for line in file if "=" in line)


def _process_state(pid):
    """The state letter of /proc/<pid>/stat, or None when there is no such process."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as file:
            return file.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return None


class KillableServer:
    """A server of this module's own (scripts/pg_server.sh), never the shared test server,
    whose postmaster it kills and starts again."""

    def __init__(self, script, environment):
        self.script = script
        self.environment = environment
        # Under /tmp: as root the server runs as the postgres user, who must reach it.
        self.folder = tempfile.mkdtemp(prefix="ztd-pg-killed.", dir="/tmp")
        self.data = os.path.join(self.folder, "data")
        self.killed = None  # the postmaster killed and not yet followed by a new one
        self.run("start")
        self.server = sites.PostgresServer(_read_env(self.folder))

    def run(self, command):
        subprocess.run([self.script, command, self.folder], check=True,
                       stdout=subprocess.DEVNULL, env=self.environment)

    def postmaster_pid(self):
        with open(os.path.join(self.data, "postmaster.pid"), encoding="ascii") as file:
            return int(file.readline())

    def kill(self):
        pid = self.postmaster_pid()
        # Its port stays ours: pg_server.sh starts no other server on a port marked released.
        released = os.path.join(os.environ.get("TMPDIR", "/tmp"), "ztd-pg-released")
        os.makedirs(released, exist_ok=True)
        with open(os.path.join(released, self.server.port), "w", encoding="ascii"):
            pass
        os.kill(pid, signal.SIGKILL)
        self.killed = pid

    def start_again(self):
        pid = self.killed
        deadline = time.monotonic() + 30
        while _process_state(pid) not in (None, "Z"):
            assert time.monotonic() < deadline, f"the postmaster {pid} did not end"
            time.sleep(0.05)
        # Where no one reaps orphans (the init of some containers) the killed postmaster
        # stays a zombie, which kill(pid, 0) still finds: pg_ctl and the server would take
        # its lock file for a running server's. The process is gone, and so is its claim.
        if self.postmaster_pid() == pid:
            os.remove(os.path.join(self.data, "postmaster.pid"))
        # Its backends end on their own when they notice; until then the new postmaster
        # refuses the shared memory that they still hold.
        for attempt in range(40):
            try:
                self.run("start")
                self.killed = None
                return
            except subprocess.CalledProcessError:
                if attempt == 39:
                    raise
                time.sleep(0.25)

    def stop(self):
        if self.killed is not None:  # a test that failed in between: pg_ctl stop would wait
            self.start_again()
        self.run("stop")


@pytest.fixture(scope="module")
def killable_server():
    script = os.environ.get("ZTD_TEST_PG_SERVER_SCRIPT")
    if not script:
        sites.skip_postgres_test("ZTD_TEST_PG_SERVER_SCRIPT names no scripts/pg_server.sh")
    # The server's programs run without the sanitizer runtime that a sanitizer build preloads
    # into this interpreter.
    environment = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    try:
        server = KillableServer(script, environment)
    except subprocess.CalledProcessError as error:
        sites.skip_postgres_test(f"no PostgreSQL server of this test's own: {error}")
    try:
        yield server
    finally:
        server.stop()


class Station:
    """A loop of writes through one store, with what the store acknowledged: the records
    that the table must hold, by (user, finger), as (serial, template 1, template 2, memo)."""

    def __init__(self, store, records):
        self.store = store
        self.acknowledged = {(r.user_id, r.finger_index): r for r in records}
        self.writes = 0
        self.in_flight = None  # the change whose call failed, which may have committed

    def change(self, number):
        """The next change, as (call, what the records are if it commits)."""
        user, finger = f"k{number // 4}", number % 4
        mine = sorted(key for key in self.acknowledged if key[0].startswith("k"))
        step = number % 4  # two adds, an update and a removal: the table grows
        if step < 2 or not mine:
            first, second = template(1 + number * 13 % 1024, number), template(40, number)
            memo = f"added {number}"
            return (lambda: self.store.add(user, finger, first, second, memo),
                    ("add", (user, finger), (first, second, memo)))
        key = mine[number % len(mine)]
        if step == 2:
            first, memo = template(300, number + 1), f"updated {number}"
            return (lambda: self.store.update_by_user_info(key[0], key[1], first, None, memo),
                    ("update", key, (first, None, memo)))
        serial = self.acknowledged[key].serial
        return lambda: self.store.remove_by_serial(serial), ("remove", key, None)

    def apply(self, records, effect, serial=None):
        kind, key, values = effect
        if kind == "remove":
            del records[key]
        elif kind == "add":
            records[key] = ztd.Record(serial, key[0], key[1], values[0], values[1], values[2])
        else:
            old = records[key]
            records[key] = old._replace(template1=values[0], memo=values[2])

    def write_until_failure(self, started, deadline):
        """Writes until a call fails; its status. `started` is set after the writes that
        must come before the kill."""
        number = 0
        while True:
            call, effect = self.change(number)
            number += 1
            status = call()
            if status != ztd.STATUS_OK:
                self.in_flight = effect
                return status
            serial = self.store.serial_of(*effect[1]) if effect[0] == "add" else None
            self.apply(self.acknowledged, effect, serial)
            self.writes += 1
            if self.writes == WRITES_BEFORE_KILL:
                started.set()
            assert time.monotonic() < deadline(), (
                f"{self.writes} writes, the last {SECONDS_TO_NOTICE} s after the kill, "
                "and none failed")


def by_key(records):
    return {(r.user_id, r.finger_index): r for r in records}


def without_serials(records):
    return {key: record._replace(serial=0) for key, record in records.items()}


def test_killed_postmaster(lib, reports, killable_server, monkeypatch):
    site = sites.PostgresSite(lib, killable_server.server, monkeypatch)
    try:
        store = site.open()
        station = Station(store, store.records())
        started = threading.Event()
        killed_at = []

        def kill():
            started.wait(60)
            killable_server.kill()
            killed_at.append(time.monotonic())

        killer = threading.Thread(target=kill)
        killer.start()
        try:
            status = station.write_until_failure(
                started,
                lambda: killed_at[0] + SECONDS_TO_NOTICE if killed_at else float("inf"))
        finally:
            started.set()
            killer.join()
        assert station.writes >= WRITES_BEFORE_KILL
        code, text = store.last_failure()
        assert (status, bool(text)) == (ztd.STATUS_DATABASE_FAILURE, True), (status, code, text)
        assert reports, "the failed call made no report"
        # The failed change left the store as it stood.
        assert by_key(store.records()) == station.acknowledged

        killable_server.start_again()

        # Every acknowledged write outlived the crash; the one whose call failed may have
        # committed before the connection broke, and nothing else is there.
        table = by_key(site.table())
        committed = dict(station.acknowledged)
        station.apply(committed, station.in_flight, serial=0)
        assert without_serials(table) in (without_serials(station.acknowledged),
                                          without_serials(committed))
        for key, record in table.items():
            if key in station.acknowledged:
                assert record.serial == station.acknowledged[key].serial, key

        # The next call connects again and succeeds, without a report; the store then holds
        # exactly the table, the change whose call failed as it actually ended.
        reports.clear()
        assert store.add("after-restart", 1, template(10, 1), None, "back") == ztd.STATUS_OK
        assert not reports, reports
        assert store.last_failure() == (0, b"")
        assert sites.sorted_records(store.records()) == site.table()
        assert ("after-restart", 1) in by_key(store.records())

        # And the writes go on.
        station.acknowledged = by_key(store.records())
        for number in range(1000, 1020):
            call, effect = station.change(number)
            assert call() == ztd.STATUS_OK, number
            serial = store.serial_of(*effect[1]) if effect[0] == "add" else None
            station.apply(station.acknowledged, effect, serial)
        assert by_key(store.records()) == station.acknowledged
        assert sites.sorted_records(store.records()) == site.table()

        fresh = site.open()
        assert sites.sorted_records(fresh.records()) == site.table()
    finally:
        site.close()
