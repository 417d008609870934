#include "connection.h"

#include <optional>

#include "platform/ado/connection_string.h"
#include "platform/ado/names.h"

namespace ztdb {

using ztd::ado::ConnectionString;

std::string SqliteConnectionString(const std::string& path) {
    return ConnectionString().With("Provider", "SQLite").With("Data Source", path).Text();
}

bool SetsPassword(const std::string& connectionString) {
    // Every key it names, so that a malformed string cannot hide one.
    for (const std::string& key : ConnectionString::KeysOf(connectionString)) {
        if (ztd::ado::SameName(key, "Password") || ztd::ado::SameName(key, "Pwd")) {
            return true;
        }
    }
    return false;
}

std::string DescribeConnection(const std::string& connectionString) {
    ConnectionString::Problem problem;
    const std::optional<ConnectionString> settings =
        ConnectionString::TryParse(connectionString, problem);
    ConnectionString where;
    if (settings) {
        for (const char* key :
             {"Provider", "Host", "Port", "Database", "Initial Catalog", "Data Source"}) {
            if (const std::optional<std::string> value = settings->Get(key)) {
                where = where.With(key, *value);
            }
        }
    }
    const std::string text = where.Text();
    return text.empty() ? "the database of the connection string" : text;
}

}  // namespace ztdb
