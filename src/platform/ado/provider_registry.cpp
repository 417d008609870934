// The one place that picks a provider for a connection string.
#include <cctype>

#include "platform/ado/connection_string.h"
#include "platform/ado/hresults.h"
#include "platform/ado/provider.h"
#include "platform/ado/sqlite/sqlite_provider.h"

namespace ztd::ado {
namespace {

bool IsProvider(const std::string& value, const char* name) {
    std::size_t i = 0;
    for (; i < value.size() && name[i] != '\0'; ++i) {
        if (std::tolower(static_cast<unsigned char>(value[i])) !=
            std::tolower(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return i == value.size() && name[i] == '\0';
}

}  // namespace

std::unique_ptr<ProviderConnection> OpenProviderConnection(const ConnectionString& settings,
                                                           const char* userID,
                                                           const char* password) {
    const std::string provider = settings.Get("Provider").value_or("SQLite");
    if (IsProvider(provider, "SQLite")) {
        return OpenSqliteConnection(settings, userID, password);
    }
    // The name is the caller's own choice of provider, not a secret; it is shown so that a
    // misspelling can be seen.
    throw ProviderError(kProviderNotFound, "Provider cannot be found: \"" + provider + "\".");
}

}  // namespace ztd::ado
