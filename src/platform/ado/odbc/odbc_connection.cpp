// The ODBC provider's connection: commands run as given with no transaction left open,
// tables opened by name, and the transaction that the caller holds open.
#include "odbc_connection.h"

#include <string>
#include <utility>

#include "odbc_table.h"
#include "platform/ado/hresults.h"
#include "platform/ado/names.h"

namespace ztd::ado {

namespace {

constexpr const char* kSourceName = "ZTDatabase ODBC provider";

std::string Lower(const std::string& text) {
    std::string lower;
    for (const char c : text) {
        lower += LowerAscii(c);
    }
    return lower;
}

// Whether a statement of `text` copies rows from or to the client (COPY ... FROM STDIN or TO
// STDOUT), which the PostgreSQL driver would wait on for ever.
bool CopiesThroughClient(const std::string& text) {
    const std::string lower = Lower(text);
    std::size_t start = 0;
    while (start < lower.size()) {
        std::size_t end = lower.find(';', start);
        if (end == std::string::npos) {
            end = lower.size();
        }
        // Each piece between semicolons is tested alone. In "SELECT 1; COPY t FROM STDIN" the
        // second piece is " copy t from stdin"; the blank is skipped, so `first` is 1 and the
        // piece matches.
        const std::string statement = lower.substr(start, end - start);
        const std::size_t first = statement.find_first_not_of(" \t\r\n(");
        if (first != std::string::npos && statement.compare(first, 4, "copy") == 0 &&
            (statement.find("stdin") != std::string::npos ||
             statement.find("stdout") != std::string::npos)) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// The calls that run commands, open tables, renew or change the transaction hold the session's
// mutex from start to finish, because tables opened here work on the same session.
class OdbcConnection final : public ProviderConnection {
public:
    explicit OdbcConnection(std::shared_ptr<OdbcSession> session) : session_(std::move(session)) {}

    const char* Source() const override { return kSourceName; }
    const char* SchemaName() const override { return session_->dialect().SchemaName(); }

    // Runs `text` in one of two ways: inside the caller's transaction when one is held, otherwise
    // on its own, with any transaction it leaves open rolled back. Rejected texts throw before the
    // lock is taken.
    void Execute(const std::string& text, bool wantRows, CommandResult* result) override {
        if (text.find('\0') != std::string::npos) {
            throw ProviderError(kInvalidArgument, "The command text holds a NUL character.");
        }
        if (session_->dialect().engine == OdbcDialect::Engine::kPostgres &&
            CopiesThroughClient(text)) {
            throw ProviderError(kFeatureNotAvailable,
                                "COPY from or to the client is not supported by this provider.");
        }
        OdbcLock lock(session_->mutex());
        // Rows are gathered here and moved to `result` only at the very end, so a command that
        // fails leaves the caller's `result` as it was.
        CommandResult collected;
        CommandResult* out = wantRows && result != nullptr ? &collected : nullptr;
        // Within a held transaction the check for one left open must not run, since it would roll
        // back the caller's own work.
        if (session_->held()) {
            session_->RunChange([&] {
                Run(text, out);
                // The value is not used by this call.
                return 0;
            });
        } else {
            bool leftOpen = false;
            try {
                Run(text, out);
            } catch (...) {
                // Every change is committed or undone when the call returns.
                try {
                    session_->RollBackTransactionLeftOpen();
                } catch (...) {
                    // The command's own failure is the one to report.
                }
                throw;
            }
            // A command can succeed and still end here: "BEGIN; INSERT ..." runs without error,
            // but the insert is undone and the call fails, so that the caller does not take it for
            // saved.
            leftOpen = session_->RollBackTransactionLeftOpen();
            if (leftOpen) {
                throw ProviderError(kErrorsInCommand,
                                    "The command left a transaction open; it was rolled back.");
            }
        }
        if (out != nullptr) {
            *result = std::move(collected);
        }
    }

    // The lock covers the whole open, so the queries that learn the table's columns and key are
    // not interleaved with another command of this session. A name that is not a plain identifier
    // throws kInvalidArgument.
    std::unique_ptr<TableAccess> OpenTable(const std::string& name) override {
        OdbcLock lock(session_->mutex());
        return OpenOdbcTable(session_, name);
    }

    bool Renew() override {
        OdbcLock lock(session_->mutex());
        return session_->Renew();
    }

    void BeginTransaction() override {
        OdbcLock lock(session_->mutex());
        // The held state lives in the session and not in this object, so tables sharing the
        // session work under the same transaction.
        session_->BeginHeld();
    }

    void CommitTransaction() override {
        OdbcLock lock(session_->mutex());
        session_->CommitHeld();
    }

    void RollbackTransaction() override {
        OdbcLock lock(session_->mutex());
        session_->RollbackHeld();
    }

    bool InTransaction() const override { return session_->held(); }

private:
    // Runs every statement of `text`; `out`, when given, receives the columns and rows of the
    // first result that has columns, as a recordset would.
    void Run(const std::string& text, CommandResult* out) {
        // Shared by all the statements of one command: for "SELECT 1; SELECT 2" both run, but only
        // the first fills `out`, even when they are run one at a time.
        bool haveResult = false;
        if (session_->dialect().oneStatementAtATime) {
            for (const std::string& each : SqliteStatements(text)) {
                RunOne(each, out, haveResult);
            }
            return;
        }
        RunOne(text, out, haveResult);
    }

    void RunOne(const std::string& text, CommandResult* out, bool& haveResult) {
        // Lives for this call only, so it is destroyed before the next statement runs and before
        // Execute rolls anything back.
        OdbcStatement statement(session_->link());
        statement.RunDirect(text);
        // Later results are stepped through even when nothing is collected from them, because ODBC
        // may report the failure of a later statement in a batch only when its result is reached.
        do {
            const int columns = statement.ColumnCount();
            // A statement without columns, such as an INSERT, is passed over, so a SELECT after it
            // can still fill `out`. A SELECT that finds no rows does count: its column names are
            // kept, with `rows` empty.
            if (columns > 0 && out != nullptr && !haveResult) {
                haveResult = true;
                for (int i = 1; i <= columns; ++i) {
                    out->columnNames.push_back(statement.ColumnName(i));
                }
                while (statement.Fetch()) {
                    Row row;
                    statement.ReadRow(1, columns, row);
                    out->rows.push_back(std::move(row));
                }
            }
        } while (statement.MoreResults());
    }

    // Tables opened here hold this pointer too, so the session lives on while one of them is still
    // in use after the connection is gone.
    std::shared_ptr<OdbcSession> session_;
};

}  // namespace

std::unique_ptr<ProviderConnection> MakeOdbcConnection(std::shared_ptr<OdbcSession> session) {
    return std::make_unique<OdbcConnection>(std::move(session));
}

}  // namespace ztd::ado
