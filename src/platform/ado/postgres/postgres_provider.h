// The PostgreSQL provider: a database on a PostgreSQL server, reached through libpq.
#pragma once

#include <memory>
#include <string>

#include "platform/ado/provider.h"

namespace ztd::ado {

// Connects to the server that `settings` names. Keys (any case): Host, Port, Database (or
// Initial Catalog), User ID, Password, SSL Mode (disable, allow, prefer, require, verify-ca,
// verify-full), Connect Timeout (whole seconds, default 15, 0 waits without limit),
// Application Name (default ZTDatabase), and Provider. Unset keys take libpq's defaults.
// `userID` and `password`, when not null, take precedence over User ID and Password. Every
// value reaches libpq as one keyword's value and nothing else.
std::unique_ptr<ProviderConnection> OpenPostgresConnection(const ConnectionString& settings,
                                                           const char* userID,
                                                           const char* password);

}  // namespace ztd::ado
