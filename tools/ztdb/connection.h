// The connection string and credentials that the store commands pass to ZTD_Open.
#pragma once

#include <string>

namespace ztdb {

// "Provider=SQLite;Data Source=<path>", the path quoted where ';', quotes or blanks in it
// would otherwise not reach the provider unchanged.
std::string SqliteConnectionString(const std::string& path);

// Whether the connection string sets a password itself (keyword Password or Pwd), which
// would put a secret on the command line; a malformed string is read as far as it can be.
bool SetsPassword(const std::string& connectionString);

// Where a connection string leads, for messages: only its Provider, Host, Port, Database,
// Initial Catalog and Data Source, so that no credential shows whatever else it holds.
std::string DescribeConnection(const std::string& connectionString);

// The database a command opens, as given on its command line.
struct DatabaseOptions {
    std::string dbPath;            // --db
    std::string connectionString;  // --connection
    std::string dbUser;            // --db-user: the login name
    std::string passwordEnv;       // --password-env: the variable that holds the password
    bool hasDb = false;
    bool hasConnection = false;
    bool hasDbUser = false;
    bool hasPasswordEnv = false;
};

}  // namespace ztdb
