// Preparing and stepping SQLite statements, the engine's failures thrown.
#include "sqlite_statement.h"

#include "platform/ado/sqlite/sqlite_errors.h"
#include "platform/ado/sqlite/sqlite_text.h"

namespace ztd::ado {

// Compiles only the first statement in the text, since no tail pointer is passed; `engineSql` must
// live until the engine has read `sql`.
Statement Prepare(sqlite3* db, const std::string& narrowSql, unsigned int flags) {
    const EngineText engineSql(narrowSql);
    const std::string& sql = engineSql.utf8();
    sqlite3_stmt* raw = nullptr;
    const int rc =
        sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), flags, &raw, nullptr);
    // Owned before `rc` is checked, so the throw below leaks nothing; a null `raw` is simply never
    // finalized.
    Statement statement(raw);
    if (rc != SQLITE_OK) {
        ThrowEngineError(db, rc);
    }
    return statement;
}

// Any other result, a busy database included, throws with the statement not reset: that is left to
// the caller's ResetOnExit or Statement.
bool Step(sqlite3* db, sqlite3_stmt* statement) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    ThrowEngineError(db, rc);
}

std::optional<std::string> QueryText(sqlite3* db, const std::string& sql) {
    Statement statement = Prepare(db, sql, 0);
    std::optional<std::string> first;
    // Stepping goes on after the first row so that a later failure still throws.
    while (Step(db, statement.get())) {
        if (!first && sqlite3_column_count(statement.get()) > 0) {
            const unsigned char* text = sqlite3_column_text(statement.get(), 0);
            // Copied now because the next step invalidates `text`; a NULL column gives "", so
            // nullopt means that no row came.
            first = text != nullptr ? reinterpret_cast<const char*>(text) : "";
        }
    }
    return first;
}

}  // namespace ztd::ado
