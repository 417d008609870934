// A SQLite statement: its owner, its reset when a call is done with it, and preparing and
// stepping it with the engine's failures thrown.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>

namespace ztd::ado {

struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Resets a statement when a call is done with it: one left part-way keeps a read
// transaction open, which would block writers on other connections.
class ResetOnExit {
public:
    explicit ResetOnExit(sqlite3_stmt* statement) : statement_(statement) {}
    ~ResetOnExit() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    ResetOnExit(const ResetOnExit&) = delete;
    ResetOnExit& operator=(const ResetOnExit&) = delete;

private:
    sqlite3_stmt* statement_;
};

// `sql` is the layer's own statement text, in ASCII apart from the table name, which is the
// caller's narrow text.
Statement Prepare(sqlite3* db, const std::string& narrowSql, unsigned int flags);

// True with a row, false when the statement is done.
bool Step(sqlite3* db, sqlite3_stmt* statement);

// Runs `sql` to its end; the first column of its first row as text, or nothing.
std::optional<std::string> QueryText(sqlite3* db, const std::string& sql);

}  // namespace ztd::ado
