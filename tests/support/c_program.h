/* What the C test programs share: checks that count failures instead of stopping, and the
 * schema of the Fingerprints table as tools/ztdb makes it. */
#ifndef ZTD_TEST_C_PROGRAM_H
#define ZTD_TEST_C_PROGRAM_H

#include <stdint.h>
#include <stdio.h>

#include "sqlite_schema.h"

static int failures = 0;

#define CHECK(condition)                                                            \
    do {                                                                            \
        if (!(condition)) {                                                         \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                             \
        }                                                                           \
    } while (0)

#define CHECK_STATUS(call, expected)                                                       \
    do {                                                                                   \
        int32_t status_ = (call);                                                          \
        if (status_ != (expected)) {                                                       \
            fprintf(stderr, "%s:%d: %s gave %d, expected %d\n", __FILE__, __LINE__, #call, \
                    (int)status_, (int)(expected));                                        \
            ++failures;                                                                    \
        }                                                                                  \
    } while (0)

static const char kSchema[] = ZTD_TEST_WAL_SCHEMA;

#endif
