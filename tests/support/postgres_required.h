/* Whether a PostgreSQL test that finds no server must fail instead of skipping. Under
 * scripts/test.sh (ZTD_TEST_REQUIRE_POSTGRES=1) it must: a server that did not come up, or
 * settings that did not reach the tests, would otherwise pass as skipped cases. Plain C, for
 * the C++ tests (support/test_database.h), the C programs and the benchmark alike;
 * tests/python/sites.py reads the same variable. The Windows DLL has no PostgreSQL provider:
 * there its cases skip whatever the variable says. */
#ifndef ZTD_TEST_POSTGRES_REQUIRED_H
#define ZTD_TEST_POSTGRES_REQUIRED_H

#include <stdlib.h>
#include <string.h>

#define ZTD_TEST_REQUIRE_POSTGRES_HINT                                                   \
    "ZTD_TEST_REQUIRE_POSTGRES=1 requires the PostgreSQL tests (scripts/test.sh starts " \
    "a server and names it in ZTD_TEST_PG_*)"

static inline int ZtdTestPostgresRequired(void) {
#if defined(_WIN32)
    return 0;
#else
    const char* value = getenv("ZTD_TEST_REQUIRE_POSTGRES");
    return value != NULL && strcmp(value, "1") == 0;
#endif
}

#endif
