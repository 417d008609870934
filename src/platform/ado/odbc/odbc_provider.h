// The ODBC provider's entry point: a connection through the ODBC driver manager to whatever
// engine its driver reaches (SQLite and PostgreSQL on Linux; Access and SQL Server where their
// drivers are).
#pragma once

#include <memory>

#include "platform/ado/provider.h"

namespace ztd::ado {

class ConnectionString;

// Opens the connection that `settings` name (NamesOdbc holds for them). `userID` and
// `password`, when not null, log in in place of the string's own UID and PWD.
std::unique_ptr<ProviderConnection> OpenOdbcConnection(const ConnectionString& settings,
                                                       const char* userID, const char* password);

}  // namespace ztd::ado
