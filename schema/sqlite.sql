-- The Fingerprints table in an SQLite file, as `ztdb init` makes it; the library opens it
-- and never creates it. The limits are those of the record's fields, in bytes.
CREATE TABLE Fingerprints (
    Serial INTEGER PRIMARY KEY AUTOINCREMENT,
    UserID TEXT NOT NULL CHECK (length(CAST(UserID AS BLOB)) <= 50),
    FingerIndex INTEGER NOT NULL,
    Template1 BLOB CHECK (Template1 IS NULL OR length(Template1) <= 1024),
    Template2 BLOB CHECK (Template2 IS NULL OR length(Template2) <= 1024),
    Memo TEXT CHECK (Memo IS NULL OR length(CAST(Memo AS BLOB)) <= 100),
    UNIQUE (UserID, FingerIndex)
);
