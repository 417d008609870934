// The PostgreSQL provider's entry point: a connection string made into libpq's parameters,
// and the connection made with them.
#include "platform/ado/postgres/postgres_provider.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ado/connection_string.h"
#include "platform/ado/hresults.h"
#include "postgres_connect.h"
#include "postgres_connection.h"
#include "postgres_session.h"

namespace ztd::ado {

namespace {

constexpr int kDefaultConnectTimeoutSeconds = 15;
constexpr const char* kDefaultApplicationName = "ZTDatabase";

[[noreturn]] void ThrowBadSetting(const std::string& message) {
    throw ProviderError(kBadConnectionString, message);
}

// One of `choices` (any case), returned as spelled there; null when absent.
const char* Choice(const ConnectionString& settings, const char* key,
                   const std::vector<const char*>& choices) {
    return settings.GetChoice(key, choices).value_or(nullptr);
}

}  // namespace

std::unique_ptr<ProviderConnection> OpenPostgresConnection(const ConnectionString& settings,
                                                           const char* userID,
                                                           const char* password) {
    settings.RequireKnownKeys({"Provider", "Host", "Port", "Database", "Initial Catalog", "User ID",
                               "Password", "SSL Mode", "Connect Timeout", "Application Name",
                               "Mode"});
    // libpq reads each value as a C string: a NUL would cut it short.
    for (const ConnectionString::Setting& setting : settings.settings()) {
        if (setting.value.find('\0') != std::string::npos) {
            ThrowBadSetting("The value of \"" + setting.key + "\" holds a NUL character.");
        }
    }
    const std::optional<std::string> database = settings.Get("Database");
    const std::optional<std::string> catalog = settings.Get("Initial Catalog");
    if (database && catalog && *database != *catalog) {
        ThrowBadSetting(
            "The connection string names two databases, in \"Database\" and \"Initial Catalog\".");
    }
    const std::optional<long long> port =
        settings.GetWholeNumber("Port", 1, 65535, "a port number");
    const int timeout = static_cast<int>(
        settings.GetWholeNumber("Connect Timeout", 0, INT_MAX / 1000, "a whole number of seconds")
            .value_or(kDefaultConnectTimeoutSeconds));
    const char* sslMode =
        Choice(settings, "SSL Mode",
               {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"});

    // With expand_dbname = 0 every value is that keyword's value only: a value such as
    // "x host=evil" is a strange database name, never another keyword.
    ConnectParameters parameters;
    auto setIfGiven = [&](const char* keyword, const std::optional<std::string>& value) {
        if (value && !value->empty()) {
            parameters.Set(keyword, *value);
        }
    };
    setIfGiven("host", settings.Get("Host"));
    if (port) {
        parameters.Set("port", std::to_string(*port));
    }
    setIfGiven("dbname", database ? database : catalog);
    setIfGiven("user",
               userID != nullptr ? std::optional<std::string>(userID) : settings.Get("User ID"));
    const std::optional<std::string> secret =
        password != nullptr ? std::optional<std::string>(password) : settings.Get("Password");
    setIfGiven("password", secret);
    if (sslMode != nullptr) {
        parameters.Set("sslmode", sslMode);
    }
    parameters.Set("application_name",
                   settings.Get("Application Name").value_or(kDefaultApplicationName));
    parameters.Set("client_encoding", "UTF8");  // the layer's narrow text is UTF-8
    if (AccessModeOf(settings) == AccessMode::kRead) {
        // Every transaction of the session, on a connection made again too, is read-only:
        // the server itself refuses a change. The options given here take the place of
        // PGOPTIONS, so those of the environment come first.
        const char* environment = std::getenv("PGOPTIONS");
        std::string options = environment != nullptr ? environment : "";
        parameters.Set("options", options + (options.empty() ? "" : " ") +
                                      "-c default_transaction_read_only=on");
    }

    OwnedConn conn = Connect(parameters, timeout, secret ? secret->c_str() : nullptr);
    // The session takes the connection over only once it exists: until then a failure to
    // make it (for want of memory) must still close the connection.
    std::shared_ptr<Session> session = std::make_shared<Session>(conn.get(), timeout);
    conn.release();
    return MakePostgresConnection(std::move(session));
}

}  // namespace ztd::ado
