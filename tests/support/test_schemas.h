/* The test programs' variants of the Fingerprints table, each the real definition
 * (schema/<engine>.sql, through the generated ztd_schema.h) and what the variant adds. */
#ifndef ZTD_TEST_SCHEMAS_H
#define ZTD_TEST_SCHEMAS_H

#include "ztd_schema.h"

/* The table in WAL mode, as the library opens it. */
#define ZTD_TEST_WAL_SCHEMA ZTD_SQLITE_SCHEMA " PRAGMA journal_mode=WAL;"

/* The table with a rollback journal instead. */
#define ZTD_TEST_ROLLBACK_JOURNAL_SCHEMA ZTD_SQLITE_SCHEMA " PRAGMA journal_mode=DELETE;"

#endif
