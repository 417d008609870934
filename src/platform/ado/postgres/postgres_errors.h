// How failures of a PostgreSQL server and of libpq become the layer's HRESULTs.
#pragma once

#include <string>

#include "platform/ado/errors.h"
#include "platform/ado/hresults.h"
#include "platform/ado/provider.h"
#include "platform/win32/hresult.h"

struct pg_conn;
struct pg_result;

namespace ztd::ado {

// Failures that libpq finds itself, without a SQLSTATE from the server. Lower case, so that
// no SQLSTATE (digits and capitals) is ever taken for one.
inline constexpr char kClientConnectionLost[] = "client: connection lost";
inline constexpr char kClientNoServer[] = "client: no server";
inline constexpr char kClientNoPassword[] = "client: no password";
inline constexpr char kClientOutOfMemory[] = "client: out of memory";
inline constexpr char kClientFailure[] = "client: failure";

// The HRESULT of `code`: a SQLSTATE of five characters, or one of the client codes above.
// Null or unknown codes give E_FAIL.
HRESULT MapPostgresError(const char* code);

// The failure of a statement on `conn`: `result` is its result (null when libpq returned
// none). The description is the server's primary message, or libpq's own message.
ProviderError PostgresError(pg_conn* conn, const pg_result* result);

// The failure of a connection attempt: `conn` holds libpq's message, built with verbose
// error fields so that the server's SQLSTATE can be read from it. `password` is scrubbed.
ProviderError PostgresConnectError(pg_conn* conn, const char* password);

}  // namespace ztd::ado
