import os

import pytest

import sites
import ztd


@pytest.fixture(scope="session")
def lib():
    path = os.environ.get("ZTD_LIBRARY")
    if not path:
        pytest.exit("ZTD_LIBRARY must name the built libztdatabase.so", returncode=2)
    library = ztd.Library(path)
    # Before the first open, as the header asks; a failure then returns a status instead of
    # throwing through ctypes' frames, which would end the interpreter.
    assert library.set_failure_mode(ztd.FAILURE_STATUS) == ztd.STATUS_OK
    library.collect_reports()
    yield library
    library.restore_default_reports()


@pytest.fixture
def reports(lib):
    lib.reports.clear()
    return lib.reports


@pytest.fixture(scope="session")
def pg_server():
    server = sites.PostgresServer.from_environment()
    if server is None:
        sites.skip_postgres_test(
            "ZTD_TEST_PG_* name no PostgreSQL server (scripts/test.sh starts one)")
    return server


@pytest.fixture
def sqlite_site(lib, reports, tmp_path):
    site = sites.SqliteSite(lib, tmp_path / "fingerprints.db")
    yield site
    site.close()


@pytest.fixture
def postgres_site(lib, reports, pg_server, monkeypatch):
    site = sites.PostgresSite(lib, pg_server, monkeypatch)
    yield site
    site.close()


@pytest.fixture(params=["sqlite", "postgres"])
def site(request):
    """Either engine: the tests that use it run on both."""
    return request.getfixturevalue(f"{request.param}_site")
