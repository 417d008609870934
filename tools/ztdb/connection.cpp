#include "connection.h"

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

}  // namespace ztdb
