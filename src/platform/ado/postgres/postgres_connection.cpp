// The PostgreSQL provider's connection: commands run as given, every result taken and no
// transaction left open, and tables opened from the catalog that the session keeps.
#include "postgres_connection.h"

#include <libpq-fe.h>

#include <optional>
#include <string>
#include <utility>

#include "platform/ado/hresults.h"
#include "platform/ado/names.h"
#include "platform/ado/postgres/postgres_errors.h"
#include "postgres_catalog.h"
#include "postgres_session.h"
#include "postgres_table.h"
#include "postgres_table_core.h"
#include "postgres_values.h"

namespace ztd::ado {

namespace {

constexpr const char* kSourceName = "ZTDatabase PostgreSQL provider";

// Runs commands and opens tables on one session, which the tables it opens share. Each call that
// may reach the server takes the session's mutex first, so commands, transaction steps and table
// lookups do not interleave on the single libpq connection.
class PostgresConnection final : public ProviderConnection {
public:
    explicit PostgresConnection(std::shared_ptr<Session> session) : session_(std::move(session)) {}

    const char* Source() const override { return kSourceName; }
    const char* SchemaName() const override { return "postgresql"; }

    void Execute(const std::string& text, bool wantRows, CommandResult* result) override {
        // libpq takes the command as a C string. "DELETE FROM t", a NUL and " WHERE id = 1" would
        // run as a DELETE of every row.
        if (text.find('\0') != std::string::npos) {
            throw ProviderError(kInvalidArgument, "The command text holds a NUL character.");
        }
        Lock lock(session_->mutex());
        // A row stream that still holds the connection gives way here; while its query is active,
        // PQsendQuery in Run would fail.
        session_->Enter();
        // A command may change what a table name means, or a table, without a transaction
        // that the snapshot would show.
        session_->Forget();
        session_->RunChange([&] {
            Run(text, wantRows, result);
            return 0;
        });
    }

    void BeginTransaction() override {
        Lock lock(session_->mutex());
        session_->BeginHeld();
    }

    void CommitTransaction() override {
        Lock lock(session_->mutex());
        session_->CommitHeld();
    }

    void RollbackTransaction() override {
        Lock lock(session_->mutex());
        session_->RollbackHeld();
    }

    // Tells of a transaction begun through BeginTransaction. A BEGIN in the command text does not
    // count, since Run rolls that back.
    bool InTransaction() const override { return session_->held(); }

private:
    // The text may hold several statements. Their results are taken in turn, then the transaction
    // state is judged, and only then is a failure thrown or `result` filled.
    void Run(const std::string& text, bool wantRows, CommandResult* result) {
        PGconn* conn = session_->get();
        // PQexec would hand back only the last statement's result; sending and then looping lets
        // the first set of rows be kept.
        if (!PQsendQuery(conn, text.c_str())) {
            throw PostgresError(conn, nullptr);
        }
        // Rows gather here, so that a later statement's failure leaves the caller's `result`
        // untouched.
        CommandResult collected;
        bool haveRows = false;
        std::optional<ProviderError> failure;
        // Every result must be taken before the connection takes the next command.
        while (PGresult* raw = PQgetResult(conn)) {
            const Result each(raw);
            switch (PQresultStatus(raw)) {
                case PGRES_TUPLES_OK:
                    // Only the first set of rows is kept: "SELECT 1; SELECT 2" gives the 1, and
                    // the second set is taken and dropped.
                    if (!haveRows && !failure && wantRows && result != nullptr) {
                        haveRows = true;
                        Collect(raw, collected);
                    }
                    break;
                case PGRES_COMMAND_OK:
                case PGRES_EMPTY_QUERY:
                    break;
                case PGRES_COPY_IN:
                case PGRES_COPY_BOTH:
                    // Until the copy is ended, PQgetResult keeps answering with the same copy
                    // status and the loop would not finish. The server then reports the aborted
                    // COPY as an error, which Remember ignores in favour of the one below.
                    PQputCopyEnd(conn, "COPY FROM STDIN is not supported.");
                    Remember(failure, ProviderError(kFeatureNotAvailable,
                                                    "COPY is not supported by this provider."));
                    break;
                case PGRES_COPY_OUT:
                    DrainCopy(conn);
                    Remember(failure, ProviderError(kFeatureNotAvailable,
                                                    "COPY is not supported by this provider."));
                    break;
                default:
                    Remember(failure, PostgresError(conn, raw));
                    break;
            }
        }
        // Read only after the loop: while results are outstanding, the state is PQTRANS_ACTIVE.
        const PGTransactionStatusType state = PQtransactionStatus(conn);
        if (session_->held()) {
            // The held transaction goes on; a command that ended it would leave the changes
            // after it to autocommit.
            if (state == PQTRANS_IDLE && !failure) {
                // For example, a plain "COMMIT" as the command. It has already taken effect, so
                // the error reports it and does not undo it.
                Remember(failure,
                         ProviderError(kErrorsInCommand,
                                       "The command ended the transaction that is held open."));
            }
        } else if (state == PQTRANS_INTRANS || state == PQTRANS_INERROR) {
            // Every change is committed or undone when the call returns.
            PQclear(PQexec(conn, "ROLLBACK"));
            // "BEGIN; SELECT 1/0" also ends up here, but its division error was remembered first
            // and is the one thrown.
            Remember(failure,
                     ProviderError(kErrorsInCommand,
                                   "The command left a transaction open; it was rolled back."));
        }
        if (failure) {
            throw *failure;
        }
        if (wantRows && result != nullptr) {
            *result = std::move(collected);
        }
    }

public:
    std::unique_ptr<TableAccess> OpenTable(const std::string& name) override {
        if (!IsPlainIdentifier(name)) {
            throw ProviderError(kInvalidArgument, "The table name is not a plain identifier.");
        }
        // Our statements name the table unquoted, so the server folds the name to lower case;
        // the folded name, quoted, finds the same table.
        std::string folded;
        // "Orders" becomes "orders", which is also the cache key, so spellings that differ only in
        // ASCII case share one entry.
        for (const char c : name) {
            folded += LowerAscii(c);
        }
        Lock lock(session_->mutex());
        Facts facts;
        // A name not yet cached skips the snapshot comparison. The entry is looked up after
        // CurrentSnapshot, and its facts serve only if they were read at that same snapshot.
        if (session_->catalog.count(folded) != 0) {
            const std::string now = session_->CurrentSnapshot();
            const auto cached = session_->catalog.find(folded);
            if (cached != session_->catalog.end() && cached->second.snapshot == now) {
                facts = cached->second.facts;
            }
        }
        if (!facts) {
            std::string snapshot;
            facts = ReadFacts(*session_, folded, snapshot);
            // Replaces a stale entry too. If ReadFacts throws, nothing is stored.
            session_->catalog[folded] = Session::CachedFacts{facts, snapshot};
        }
        return std::make_unique<PostgresTable>(
            std::make_shared<PostgresTable::Core>(session_, std::move(facts)));
    }

    bool Renew() override {
        Lock lock(session_->mutex());
        return session_->Renew();
    }

private:
    static void Collect(const PGresult* raw, CommandResult& out) {
        const int columns = PQnfields(raw);
        for (int i = 0; i < columns; ++i) {
            out.columnNames.emplace_back(PQfname(raw, i));
        }
        for (int row = 0; row < PQntuples(raw); ++row) {
            Row values;
            values.reserve(static_cast<std::size_t>(columns));
            for (int i = 0; i < columns; ++i) {
                // PQsendQuery uses the simple protocol, whose ordinary results come as text.
                values.push_back(ReadText(raw, row, i));
            }
            out.rows.push_back(std::move(values));
        }
    }

    static void DrainCopy(PGconn* conn) {
        char* buffer = nullptr;
        // With 0 as its last argument the call waits for data; -1 (end of copy) and -2 (error)
        // both end the loop, and Run's next PQgetResult tells which it was.
        while (PQgetCopyData(conn, &buffer, 0) >= 0) {
            PQfreemem(buffer);
            buffer = nullptr;
        }
    }

    // The first failure is the one reported.
    static void Remember(std::optional<ProviderError>& failure, ProviderError error) {
        if (!failure) {
            failure.emplace(std::move(error));
        }
    }

    std::shared_ptr<Session> session_;
};

}  // namespace

std::unique_ptr<ProviderConnection> MakePostgresConnection(std::shared_ptr<Session> session) {
    return std::make_unique<PostgresConnection>(std::move(session));
}

}  // namespace ztd::ado
