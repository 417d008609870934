/*
 * Turns parsed settings into an open ODBC connection: it works out the timeout, the access mode
 * and the password to scrub, then builds a session and wraps it in a connection object. The
 * session connects in its constructor, so a failed login leaves here as an exception.
 */
#include "platform/ado/odbc/odbc_provider.h"

#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "odbc_connection.h"
#include "odbc_session.h"
#include "platform/ado/connection_string.h"
#include "platform/ado/odbc/odbc_connection_string.h"

namespace ztd::ado {

namespace {

constexpr int kDefaultConnectTimeoutSeconds = 15;

}  // namespace

std::unique_ptr<ProviderConnection> OpenOdbcConnection(const ConnectionString& settings,
                                                       const char* userID, const char* password) {
    // Zero is within the range and is kept: the session then sets no login timeout. An absent
    // setting becomes 15.
    const int timeout = static_cast<int>(
        settings.GetWholeNumber("Connect Timeout", 0, INT_MAX, "a whole number of seconds")
            .value_or(kDefaultConnectTimeoutSeconds));
    const bool readOnly = AccessModeOf(settings) == AccessMode::kRead;
    // The password, wherever it came from, is scrubbed from every text the driver gives.
    std::string secret;
    // An empty password argument counts as given; null alone falls back to the string's keys.
    if (password != nullptr) {
        secret = password;
    } else {
        for (const char* key : {"PWD", "Password"}) {
            if (const std::optional<std::string> given = settings.Get(key)) {
                secret = *given;
            }
        }
    }
    auto session = std::make_shared<OdbcSession>(OdbcConnectionString(settings, userID, password),
                                                 timeout, readOnly, std::move(secret));
    return MakeOdbcConnection(std::move(session));
}

}  // namespace ztd::ado
