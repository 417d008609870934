// What the engine behind an ODBC connection speaks, decided once from the name and version
// that the driver reports for it (SQL_DBMS_NAME, SQL_DBMS_VER): how names are quoted, how an
// insert hands back the new row's key, how a change is undone alone inside a transaction, and
// what binary values are sent as.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "odbc_api.h"

namespace ztd::ado {

struct OdbcDialect {
    enum class Engine { kSqlite, kPostgres, kSqlServer, kAccess, kOther };
    // How the key of a row just added comes back.
    enum class NewKey {
        kReturning,        // INSERT ... RETURNING <columns>: the stored row, in one statement
        kOutputInserted,   // INSERT ... OUTPUT INSERTED.<columns> VALUES ...: the same
        kLastInsertRowid,  // SELECT last_insert_rowid() after the insert
        kIdentity,         // SELECT @@IDENTITY after the insert
    };
    // How one change inside a held transaction is undone alone.
    enum class Savepoints {
        kStandard,         // SAVEPOINT x / RELEASE SAVEPOINT x / ROLLBACK TO SAVEPOINT x
        kSaveTransaction,  // SAVE TRANSACTION x / ROLLBACK TRANSACTION x (nothing to release)
        kNone,             // a failed change of several statements ends the transaction
    };

    Engine engine = Engine::kOther;
    std::string dbmsName;      // as the driver reports it
    std::string quote = "\"";  // SQL_IDENTIFIER_QUOTE_CHAR; empty when names cannot be quoted
    NewKey newKey = NewKey::kIdentity;
    Savepoints savepoints = Savepoints::kNone;
    SQLSMALLINT binaryType = 0;  // the SQL type that binary parameters are bound as
    // Rows that one INSERT ... VALUES may add (1: no multi-row VALUES), and parameters that
    // one statement may hold.
    std::size_t rowsPerInsert = 1;
    std::size_t parametersPerStatement = 0;
    // A parameter that a key or a lookup's value is compared with: the server may type a
    // parameter from the column, and then refuse a value past the column's range instead of
    // finding no row.
    std::string integerParameter = "?";
    // The driver runs one statement at a time: a command of several is split first.
    bool oneStatementAtATime = false;

    // The name of the schema file (schema/<name>.sql) that makes the table on this engine;
    // empty where the library has none.
    const char* SchemaName() const;
    // `name` quoted as this engine quotes identifiers.
    std::string Quote(const std::string& name) const;

    // The statement texts of a savepoint named `name`; empty where there is no such statement.
    std::string SavepointSql(const std::string& name) const;
    std::string ReleaseSql(const std::string& name) const;
    std::string RollbackToSql(const std::string& name) const;
    // The query that reads the key of the row just added, for the dialects that ask after.
    std::string NewKeySql() const;
};

// The statements of `text`, for an engine that takes one at a time: SQLite's own reading of
// where a statement ends (sqlite3_complete), each without its comments, pieces of nothing but
// blanks left out.
std::vector<std::string> SqliteStatements(const std::string& text);

// The dialect of an engine that reports `dbmsName` and `dbmsVersion` ("3.40.1",
// "16.00.0000"...), whose driver (`driverName`, SQL_DRIVER_NAME) quotes identifiers with
// `quote` (" " when it cannot).
OdbcDialect DialectFor(const std::string& dbmsName, const std::string& dbmsVersion,
                       const std::string& quote, const std::string& driverName);

}  // namespace ztd::ado
