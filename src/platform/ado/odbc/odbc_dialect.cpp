#include "odbc_dialect.h"

#include <sqlite3.h>

#include <cstdlib>
#include <string>

#include "odbc_api.h"
#include "platform/ado/names.h"

namespace ztd::ado {

namespace {

bool StartsWithName(const std::string& text, const char* prefix) {
    const std::string start = text.substr(0, std::char_traits<char>::length(prefix));
    return SameName(start, prefix);
}

// "3.40.1" or "03.40.0100": the major and minor numbers as major * 1000 + minor.
int VersionNumber(const std::string& version) {
    char* end = nullptr;
    const long major = std::strtol(version.c_str(), &end, 10);
    long minor = 0;
    if (end != nullptr && *end == '.') {
        minor = std::strtol(end + 1, nullptr, 10);
    }
    return static_cast<int>(major * 1000 + minor);
}

// Whether `piece` holds more than blanks, semicolons and comments.
bool HasCode(const std::string& piece) {
    std::size_t i = 0;
    while (i < piece.size()) {
        const char c = piece[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';') {
            ++i;
        } else if (piece.compare(i, 2, "--") == 0) {
            const std::size_t end = piece.find('\n', i);
            i = end == std::string::npos ? piece.size() : end + 1;
        } else if (piece.compare(i, 2, "/*") == 0) {
            const std::size_t end = piece.find("*/", i + 2);
            i = end == std::string::npos ? piece.size() : end + 2;
        } else {
            return true;
        }
    }
    return false;
}

}  // namespace

// `text` with its comments replaced by a blank each: the SQLite ODBC driver looks for a
// second statement by the semicolons it finds outside quotes, those of comments included.
std::string WithoutComments(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    char quote = 0;  // the quote that the text is inside of, if any
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
            out += c;
            if (c == quote) {
                quote = 0;  // a doubled quote closes and opens again
            }
        } else if (c == '\'' || c == '"' || c == '`') {
            quote = c;
            out += c;
        } else if (c == '[') {
            quote = ']';
            out += c;
        } else if (text.compare(i, 2, "--") == 0) {
            const std::size_t end = text.find('\n', i);
            i = end == std::string::npos ? text.size() : end;
            out += end == std::string::npos ? " " : " \n";
        } else if (text.compare(i, 2, "/*") == 0) {
            const std::size_t end = text.find("*/", i + 2);
            i = end == std::string::npos ? text.size() : end + 1;
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<std::string> SqliteStatements(const std::string& commented) {
    const std::string text = WithoutComments(commented);
    std::vector<std::string> statements;
    std::string piece;
    const auto add = [&] {
        if (HasCode(piece)) {
            statements.push_back(piece);
        }
        piece.clear();
    };
    for (const char c : text) {
        piece += c;
        if (c == ';' && sqlite3_complete(piece.c_str()) != 0) {
            add();
        }
    }
    add();
    return statements;
}

const char* OdbcDialect::SchemaName() const {
    switch (engine) {
        case Engine::kSqlite:
            return "sqlite";
        case Engine::kPostgres:
            return "postgresql";
        default:
            return "";
    }
}

std::string OdbcDialect::Quote(const std::string& name) const {
    if (quote.empty()) {
        return name;
    }
    // Access quotes with [ ]; the closing bracket is the one that must be doubled.
    const char open = quote.front();
    const char close = open == '[' ? ']' : open;
    std::string quoted(1, open);
    for (const char c : name) {
        if (c == close) {
            quoted += close;
        }
        quoted += c;
    }
    quoted += close;
    return quoted;
}

std::string OdbcDialect::SavepointSql(const std::string& name) const {
    switch (savepoints) {
        case Savepoints::kStandard:
            return "SAVEPOINT " + name;
        case Savepoints::kSaveTransaction:
            return "SAVE TRANSACTION " + name;
        case Savepoints::kNone:
            break;
    }
    return std::string();
}

std::string OdbcDialect::ReleaseSql(const std::string& name) const {
    return savepoints == Savepoints::kStandard ? "RELEASE SAVEPOINT " + name : std::string();
}

std::string OdbcDialect::RollbackToSql(const std::string& name) const {
    switch (savepoints) {
        case Savepoints::kStandard:
            return "ROLLBACK TO SAVEPOINT " + name;
        case Savepoints::kSaveTransaction:
            return "ROLLBACK TRANSACTION " + name;
        case Savepoints::kNone:
            break;
    }
    return std::string();
}

std::string OdbcDialect::NewKeySql() const {
    switch (newKey) {
        case NewKey::kLastInsertRowid:
            return "SELECT last_insert_rowid()";
        case NewKey::kIdentity:
            return "SELECT @@IDENTITY";
        default:
            return std::string();
    }
}

OdbcDialect DialectFor(const std::string& dbmsName, const std::string& dbmsVersion,
                       const std::string& quote, const std::string& driverName) {
    OdbcDialect dialect;
    dialect.dbmsName = dbmsName;
    // A blank is the driver's word for "identifiers cannot be quoted".
    dialect.quote = quote == " " ? std::string() : quote;
    dialect.binaryType = SQL_VARBINARY;
    if (StartsWithName(dbmsName, "SQLite")) {
        dialect.engine = OdbcDialect::Engine::kSqlite;
        // RETURNING came with SQLite 3.35; the SQLite ODBC driver (libsqlite3odbc) runs an
        // INSERT as a statement without a result, so that the rows it returns never arrive.
        const bool driverDropsRows = driverName.find("sqlite3odbc") != std::string::npos ||
                                     driverName.find("sqliteodbc") != std::string::npos;
        dialect.newKey = VersionNumber(dbmsVersion) >= 3035 && !driverDropsRows
                             ? OdbcDialect::NewKey::kReturning
                             : OdbcDialect::NewKey::kLastInsertRowid;
        dialect.savepoints = OdbcDialect::Savepoints::kStandard;
        // A double-quoted name that no column has is a string literal to SQLite (unless the
        // handle is told otherwise, which ODBC cannot reach): a dropped column would read as
        // its own name. A name in backquotes is only ever a name.
        dialect.quote = "`";
        // The SQLite ODBC driver refuses a text of several statements.
        dialect.oneStatementAtATime = true;
        dialect.rowsPerInsert = dialect.newKey == OdbcDialect::NewKey::kReturning ? 256 : 1;
        // SQLITE_MAX_VARIABLE_NUMBER's default before 3.32.
        dialect.parametersPerStatement = 999;
    } else if (StartsWithName(dbmsName, "PostgreSQL")) {
        dialect.engine = OdbcDialect::Engine::kPostgres;
        dialect.integerParameter = "CAST(? AS bigint)";
        dialect.newKey = OdbcDialect::NewKey::kReturning;
        dialect.savepoints = OdbcDialect::Savepoints::kStandard;
        dialect.rowsPerInsert = 256;
        dialect.parametersPerStatement = 65535;
    } else if (StartsWithName(dbmsName, "Microsoft SQL Server")) {
        dialect.engine = OdbcDialect::Engine::kSqlServer;
        dialect.integerParameter = "CAST(? AS bigint)";
        // OUTPUT INSERTED hands the row back from the insert itself (SCOPE_IDENTITY() would
        // have to share the insert's batch).
        dialect.newKey = OdbcDialect::NewKey::kOutputInserted;
        dialect.savepoints = OdbcDialect::Savepoints::kSaveTransaction;
        dialect.rowsPerInsert = 256;
        dialect.parametersPerStatement = 2100;
    } else if (StartsWithName(dbmsName, "ACCESS") || StartsWithName(dbmsName, "MS Jet")) {
        dialect.engine = OdbcDialect::Engine::kAccess;
        dialect.newKey = OdbcDialect::NewKey::kIdentity;
        dialect.savepoints = OdbcDialect::Savepoints::kNone;
        dialect.binaryType = SQL_LONGVARBINARY;
        dialect.rowsPerInsert = 1;
        dialect.parametersPerStatement = 255;
    } else {
        // An engine we do not know: the statements every engine takes, one row at a time.
        dialect.newKey = OdbcDialect::NewKey::kIdentity;
        dialect.savepoints = OdbcDialect::Savepoints::kNone;
        dialect.rowsPerInsert = 1;
        dialect.parametersPerStatement = 255;
    }
    return dialect;
}

}  // namespace ztd::ado
