/* The Fingerprints table as `ztdb init` makes it in an SQLite file, for the test programs,
 * C and C++, that make their own files. */
#ifndef ZTD_TEST_SQLITE_SCHEMA_H
#define ZTD_TEST_SQLITE_SCHEMA_H

#define ZTD_TEST_CHECKED_SCHEMA                                                   \
    "CREATE TABLE Fingerprints (Serial INTEGER PRIMARY KEY AUTOINCREMENT, "       \
    "UserID TEXT NOT NULL CHECK (length(CAST(UserID AS BLOB)) <= 50), "           \
    "FingerIndex INTEGER NOT NULL, "                                              \
    "Template1 BLOB CHECK (Template1 IS NULL OR length(Template1) <= 1024), "     \
    "Template2 BLOB CHECK (Template2 IS NULL OR length(Template2) <= 1024), "     \
    "Memo TEXT CHECK (Memo IS NULL OR length(CAST(Memo AS BLOB)) <= 100), "       \
    "UNIQUE (UserID, FingerIndex));"

/* The same in WAL mode, as the library opens it. */
#define ZTD_TEST_WAL_SCHEMA ZTD_TEST_CHECKED_SCHEMA " PRAGMA journal_mode=WAL;"

#endif
