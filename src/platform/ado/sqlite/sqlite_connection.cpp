// The SQLite provider's connection: commands run as given with no transaction left open,
// and tables opened by name, which must be ordinary tables with rowids.
#include "sqlite_connection.h"

#include <climits>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ado/hresults.h"
#include "platform/ado/names.h"
#include "platform/ado/sqlite/sqlite_errors.h"
#include "platform/ado/sqlite/sqlite_text.h"
#include "sqlite_statement.h"
#include "sqlite_table.h"
#include "sqlite_table_core.h"
#include "sqlite_values.h"

namespace ztd::ado {

namespace {

constexpr const char* kSourceName = "ZTDatabase SQLite provider";

class SqliteConnection final : public ProviderConnection {
public:
    SqliteConnection(std::shared_ptr<Database> database, Reopen reopen)
        : database_(std::move(database)), reopen_(std::move(reopen)) {}

    // Tables opened before keep the old handle until they go.
    bool Renew() override {
        if (!reopen_ || !database_->snapshot || !database_->snapshot->Outdated()) {
            return false;
        }
        database_ = reopen_();
        return true;
    }

    const char* Source() const override { return kSourceName; }
    const char* SchemaName() const override { return "sqlite"; }

    void Execute(const std::string& text, bool wantRows, CommandResult* result) override {
        if (text.find('\0') != std::string::npos) {
            throw ProviderError(kInvalidArgument, "The command text holds a NUL character.");
        }
        if (text.size() > static_cast<std::size_t>(INT_MAX)) {
            throw ProviderError(kInvalidArgument, "The command text is too long.");
        }
        sqlite3* db = database_->get();
        CommandResult collected;
        HandleLock lock(db);
        database_->NoteCommand();
        RequireFileInPlace(db);
        if (database_->held()) {
            database_->RunChange([&] {
                RunAll(db, EngineText(text).utf8(),
                       wantRows && result != nullptr ? &collected : nullptr);
                // A command that ends the transaction itself would leave the rest in autocommit.
                if (database_->HeldTransactionEnded()) {
                    throw ProviderError(kErrorsInCommand,
                                        "The command ended the transaction that is held open.");
                }
                return 0;
            });
            if (wantRows && result != nullptr) {
                *result = std::move(collected);
            }
            return;
        }
        try {
            RunAll(db, EngineText(text).utf8(),
                   wantRows && result != nullptr ? &collected : nullptr);
            if (sqlite3_get_autocommit(db) == 0) {
                throw ProviderError(kErrorsInCommand,
                                    "The command left a transaction open; it was rolled back.");
            }
        } catch (...) {
            // Every change is committed or undone when the call returns.
            if (sqlite3_get_autocommit(db) == 0) {
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            }
            throw;
        }
        if (wantRows && result != nullptr) {
            *result = std::move(collected);
        }
    }

    void BeginTransaction() override {
        sqlite3* db = database_->get();
        HandleLock lock(db);
        if (database_->held()) {
            throw ProviderError(kTransactionExists, "A transaction is held open already.");
        }
        RequireFileInPlace(db);
        // IMMEDIATE: the write lock is had now, within the busy timeout, rather than at the
        // first change, and no other connection can write until the end.
        database_->RunPlain("BEGIN IMMEDIATE");
        database_->Hold();
    }

    void CommitTransaction() override {
        sqlite3* db = database_->get();
        HandleLock lock(db);
        RequireHeld();
        database_->Unhold();
        if (database_->HeldTransactionEnded()) {
            throw ProviderError(kTransactionEnded,
                                "The engine rolled the transaction back after a failure; nothing "
                                "of it was committed.");
        }
        try {
            RequireFileInPlace(db);
            database_->RunPlain("COMMIT");
        } catch (...) {
            // A commit that failed (another connection still reading, say) must not leave
            // the transaction open for the next change to join unasked.
            if (sqlite3_get_autocommit(db) == 0) {
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            }
            throw;
        }
    }

    void RollbackTransaction() override {
        sqlite3* db = database_->get();
        HandleLock lock(db);
        RequireHeld();
        database_->Unhold();
        if (sqlite3_get_autocommit(db) == 0) {
            database_->RunPlain("ROLLBACK");
        }
    }

    bool InTransaction() const override { return database_->held(); }

    std::unique_ptr<TableAccess> OpenTable(const std::string& name) override {
        if (!IsPlainIdentifier(name)) {
            throw ProviderError(kInvalidArgument, "The table name is not a plain identifier.");
        }
        sqlite3* db = database_->get();
        HandleLock lock(db);
        auto core = std::make_shared<SqliteTable::Core>();
        core->database = database_;
        core->db = db;
        core->quotedName = QuoteIdentifier(name);
        core->name = name;

        // Fails with the engine's own "no such table" when there is none.
        const Statement probe = Prepare(db, "SELECT * FROM " + core->quotedName, 0);
        const int count = sqlite3_column_count(probe.get());
        for (int i = 0; i < count; ++i) {
            const char* column = sqlite3_column_name(probe.get(), i);
            if (column == nullptr) {
                ThrowOutOfMemory();
            }
            core->columns.emplace_back(column);
            const char* declared = sqlite3_column_decltype(probe.get(), i);
            core->kinds.push_back(SqliteTable::Core::KindOf(declared != nullptr ? declared : ""));
        }
        RequireRowidTable(db, name);
        core->rowid = RowidName(core->columns, name);
        core->selectList = core->rowid;
        for (const std::string& column : core->columns) {
            core->selectList += ", " + QuoteIdentifier(column);
        }
        return std::make_unique<SqliteTable>(std::move(core));
    }

private:
    void RequireHeld() const {
        if (!database_->held()) {
            throw ProviderError(kTransactionEnded, "No transaction is held open.");
        }
    }

    // Runs every statement of `text` in order; `out`, when given, receives the columns and
    // rows of the first statement that returns columns, as a recordset would.
    static void RunAll(sqlite3* db, const std::string& text, CommandResult* out) {
        const char* tail = text.c_str();
        const char* const end = tail + text.size();
        bool haveResult = false;
        while (tail < end) {
            sqlite3_stmt* raw = nullptr;
            const char* next = nullptr;
            const int rc = sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &raw, &next);
            const Statement statement(raw);
            if (rc != SQLITE_OK) {
                ThrowEngineError(db, rc);
            }
            if (next == nullptr || next <= tail) {
                break;
            }
            tail = next;
            if (!statement) {
                continue;  // blanks or a comment
            }
            const int columns = sqlite3_column_count(statement.get());
            const bool keep = out != nullptr && !haveResult && columns > 0;
            if (keep) {
                haveResult = true;
                for (int i = 0; i < columns; ++i) {
                    const char* column = sqlite3_column_name(statement.get(), i);
                    if (column == nullptr) {
                        ThrowOutOfMemory();
                    }
                    out->columnNames.emplace_back(column);
                }
            }
            while (Step(db, statement.get())) {
                if (keep) {
                    out->rows.push_back(ReadRow(db, statement.get(), 0, columns));
                }
            }
        }
    }

    // Keys are rowids: views, virtual tables and tables WITHOUT ROWID have none to offer.
    static void RequireRowidTable(sqlite3* db, const std::string& name) {
        const Statement list = Prepare(db, "SELECT schema, type, wr FROM pragma_table_list(?1)", 0);
        // Bound without a copy, so the value must outlive the steps below.
        const Value wanted{Value::Kind::Text, 0, name};
        Bind(db, list.get(), 1, wanted);
        std::optional<std::pair<std::string, bool>> found;  // type, without rowid
        while (Step(db, list.get())) {
            const Value schema = ReadValue(db, list.get(), 0);
            // An unqualified name finds a temporary table before one of the main database.
            if (!found || schema.bytes == "temp") {
                found.emplace(ReadValue(db, list.get(), 1).bytes,
                              sqlite3_column_int(list.get(), 2) != 0);
            }
        }
        if (!found || found->first != "table") {
            throw ProviderError(kFeatureNotAvailable,
                                "\"" + name + "\" is not an ordinary table with rowids.");
        }
        if (found->second) {
            throw ProviderError(
                kFeatureNotAvailable,
                "Table \"" + name + "\" is WITHOUT ROWID; rows are keyed by rowid.");
        }
    }

    // A column named rowid hides the rowid under that name; the engine has three names for it.
    static std::string RowidName(const std::vector<std::string>& columns, const std::string& name) {
        for (const char* candidate : {"rowid", "_rowid_", "oid"}) {
            bool hidden = false;
            for (const std::string& column : columns) {
                hidden = hidden || SameName(column, candidate);
            }
            if (!hidden) {
                return candidate;
            }
        }
        throw ProviderError(kFeatureNotAvailable,
                            "Table \"" + name + "\" has columns named rowid, _rowid_ and oid.");
    }

    std::shared_ptr<Database> database_;
    Reopen reopen_;
};

}  // namespace

std::unique_ptr<ProviderConnection> MakeSqliteConnection(std::shared_ptr<Database> database,
                                                         Reopen reopen) {
    return std::make_unique<SqliteConnection>(std::move(database), std::move(reopen));
}

}  // namespace ztd::ado
