// How failures of the SQLite engine become the layer's HRESULTs.
#pragma once

#include "platform/ado/provider.h"
#include "platform/win32/hresult.h"

struct sqlite3;

namespace ztd::ado {

// The HRESULT of engine result `extendedCode` (an extended or a primary code); `message`,
// the engine's own text, tells apart failures that share a code. It may be null.
HRESULT MapSqliteError(int extendedCode, const char* message);

// Failure `code` of handle `db` (which may be null) with the engine's own message.
ProviderError SqliteError(sqlite3* db, int code);

// Throws SqliteError(db, code).
[[noreturn]] void ThrowEngineError(sqlite3* db, int code);

// Throws when the file that `db` opened has been deleted, renamed over or moved since: a
// change made there would be lost (or, through the log, land in another file).
void RequireFileInPlace(sqlite3* db);

// When the file that `db` opened has been deleted, renamed over or moved: empties its WAL,
// which keeps the old name, so that a file put in its place does not take this connection's
// pages as its own; returns true. False, doing nothing, while the file is in place.
bool ReleaseLogOfMovedFile(sqlite3* db);

// Throws the failure of an allocation, which the engine reports as a null result.
[[noreturn]] void ThrowOutOfMemory();

}  // namespace ztd::ado
