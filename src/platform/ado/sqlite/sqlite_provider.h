// The SQLite provider: a database file opened with the SQLite library.
#pragma once

#include <memory>
#include <string>

#include "platform/ado/provider.h"

namespace ztd::ado {

// Opens the existing database file that `settings` names. Keys: Data Source (required),
// Busy Timeout (milliseconds, default 5000), Synchronous (FULL or NORMAL, default FULL),
// Journal Mode (WAL or DELETE, default WAL); Provider, User ID and Password are accepted and
// ignored, as are `userID` and `password`: SQLite has no login.
std::unique_ptr<ProviderConnection> OpenSqliteConnection(const ConnectionString& settings,
                                                         const char* userID, const char* password);

}  // namespace ztd::ado
