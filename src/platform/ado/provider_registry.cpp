// The one place that picks a provider for a connection string.
#include <optional>

#include "platform/ado/connection_string.h"
#include "platform/ado/hresults.h"
#include "platform/ado/names.h"
#if defined(ZTD_HAVE_ODBC)
#include "platform/ado/odbc/odbc_connection_string.h"
#include "platform/ado/odbc/odbc_provider.h"
#endif
#if defined(ZTD_HAVE_POSTGRES)
#include "platform/ado/postgres/postgres_provider.h"
#endif
#include "platform/ado/provider.h"
#include "platform/ado/sqlite/sqlite_provider.h"

namespace ztd::ado {

AccessMode AccessModeOf(const ConnectionString& settings) {
    // ADO's sharing modes ("Share Deny None" and the like) are not ours to give: the engines
    // share a database their own way.
    const std::optional<const char*> mode = settings.GetChoice("Mode", {"ReadWrite", "Read"});
    return mode && SameName(*mode, "Read") ? AccessMode::kRead : AccessMode::kReadWrite;
}

std::unique_ptr<ProviderConnection> OpenProviderConnection(const ConnectionString& settings,
                                                           const char* userID,
                                                           const char* password) {
#if defined(ZTD_HAVE_ODBC)
    // A string that names an ODBC driver or data source (and no provider of ours) goes
    // through ODBC; one with only a Data Source stays SQLite's.
    if (NamesOdbc(settings)) {
        return OpenOdbcConnection(settings, userID, password);
    }
#endif
    const std::string provider = settings.Get("Provider").value_or("SQLite");
    if (SameName(provider, "SQLite")) {
        return OpenSqliteConnection(settings, userID, password);
    }
#if defined(ZTD_HAVE_POSTGRES)
    if (SameName(provider, "PostgreSQL")) {
        return OpenPostgresConnection(settings, userID, password);
    }
#endif
    // The name is the caller's own choice of provider, not a secret; it is shown so that a
    // misspelling can be seen.
    throw ProviderError(kProviderNotFound, "Provider cannot be found: \"" + provider + "\".");
}

}  // namespace ztd::ado
