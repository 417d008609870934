// How failures that the ODBC driver manager and its drivers report become the layer's
// HRESULTs: the SQLSTATE of each diagnostic record, and the driver's own text.
#pragma once

#include <string>

#include "platform/ado/provider.h"
#include "platform/win32/hresult.h"

namespace ztd::ado {

// The HRESULT of a SQLSTATE (five characters); E_FAIL for one that says nothing we know.
// A SQLite driver reports most of the engine's failures as a general error (HY000) with the
// engine's result code as the native error: `sqliteCode` (0 when none) then decides, as the
// SQLite provider decides it.
HRESULT MapOdbcSqlstate(const std::string& sqlstate, int sqliteCode, const std::string& message);

// What a handle's diagnostic records say of a failure.
struct OdbcDiagnostic {
    std::string sqlstate;  // of the record that tells the failure (not a warning's)
    int nativeError = 0;
    std::string message;  // every record's text, the telling one first
    // The tags of the telling record that name who reports it ("[unixODBC][Driver Manager]",
    // "[SQLite]"), which its text goes without.
    std::string components;
};

// Reads the diagnostic records of `handle` (of ODBC type `handleType`). Never throws.
OdbcDiagnostic ReadDiagnostic(short handleType, void* handle);

// The failure of a call that returned `rc` on `handle`. `sqliteCodes` says whether native
// errors are SQLite result codes (MapOdbcSqlstate). `secret`, when not null, is scrubbed from
// the text, whatever the driver put in it; `what` prefixes a failure that has no text.
ProviderError OdbcError(short handleType, void* handle, short rc, bool sqliteCodes,
                        const char* secret, const char* what);

}  // namespace ztd::ado
