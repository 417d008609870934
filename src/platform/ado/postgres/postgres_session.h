// The session on one PostgreSQL connection: it owns the connection, keeps each call's round
// trips together, and ends a scan's read transaction before any other statement runs.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ado/hresults.h"
#include "platform/ado/postgres/postgres_connect.h"
#include "platform/ado/postgres/postgres_errors.h"
#include "platform/ado/provider.h"
#include "postgres_catalog.h"

namespace ztd::ado {

// A scan that holds the connection (its query still sending rows, or its read transaction
// open), as the session sees it.
class ScanOnConnection {
public:
    // Frees the connection for another statement, under the session's lock. The scan reads
    // on afterwards as if nothing had run in between, or fails on its next read.
    virtual void GiveWay() noexcept = 0;

protected:
    ~ScanOnConnection() = default;
};

struct ResultClearer {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultClearer>;

struct CancelFreer {
    void operator()(PGcancel* cancel) const { PQfreeCancel(cancel); }
};

// Owns the connection. Tables and row streams hold a share of it, so it is closed only
// after the last of them; the mutex keeps each call's round trips together.
//
// Every statement goes through Enter() first, except a scan's own reads: so a scan that
// holds the connection gives it up before anything else runs there, and no other statement
// can end up inside its read transaction (a change would no longer commit at once, and a
// failure would abort the scan).
class Session {
public:
    Session(PGconn* conn, int connectTimeoutSeconds)
        : conn_(conn),
          connectTimeout_(connectTimeoutSeconds),
          cancel_(PQgetCancel(conn)),
          // pg_current_snapshot() came with PostgreSQL 13; txid_current_snapshot() before.
          snapshotExpression_(PQserverVersion(conn) >= 130000
                                  ? "pg_catalog.pg_current_snapshot()::text"
                                  : "pg_catalog.txid_current_snapshot()::text"),
          snapshotSql_("SELECT " + snapshotExpression_) {}
    ~Session() {
        cancel_.reset();
        PQfinish(conn_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    PGconn* get() const { return conn_; }
    std::mutex& mutex() { return mutex_; }
    bool Usable() const {
        return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
    }
    // A name for a prepared statement or a cursor that nothing else on the connection uses.
    std::string NewName(const char* prefix) { return prefix + std::to_string(++names_); }

    // Connects again when the connection was lost, as the open did and within its connect
    // timeout: true when it did, false when the connection was not lost; ProviderError when
    // it cannot, the connection still lost. Whatever lived on the old connection (prepared
    // statements, a scan's transaction, what was learnt of tables) is gone: epoch() tells
    // the tables, whose statements are prepared again on first use.
    bool Renew() {
        if (PQstatus(conn_) != CONNECTION_BAD || held_) {
            return false;
        }
        Enter();
        Forget();
        Reconnect(conn_, connectTimeout_);
        ++epoch_;
        cancel_.reset(PQgetCancel(conn_));
        return true;
    }
    std::uint64_t epoch() const { return epoch_; }

    // Before any statement other than a scan's own reads.
    void Enter() noexcept {
        if (scan_ != nullptr) {
            ScanOnConnection* scan = scan_;
            scan_ = nullptr;
            scan->GiveWay();
        }
    }

    // `scan` holds the connection until it releases it or gives way.
    void Occupy(ScanOnConnection& scan) { scan_ = &scan; }
    void Release(ScanOnConnection& scan) {
        if (scan_ == &scan) {
            scan_ = nullptr;
        }
    }

    // Asks the server to stop the statement that runs on the connection; true when the
    // request was sent (the statement may have ended before it arrived). Its results, an
    // error for a statement it stopped, still come.
    bool Cancel() noexcept {
        char message[256];
        return cancel_ != nullptr && PQcancel(cancel_.get(), message, sizeof message) == 1;
    }

    // `raw` when its status is `expected`; otherwise the failure it holds is thrown. What
    // was learnt of tables goes too: the failure may come from a change to one.
    Result Expect(PGresult* raw, ExecStatusType expected) {
        ++statementsRun_;
        Result result(raw);
        if (!result || PQresultStatus(result.get()) != expected) {
            Forget();
            throw PostgresError(conn_, result.get());
        }
        return result;
    }
    // A statement without parameters.
    Result Exec(const std::string& sql, ExecStatusType expected) {
        Enter();
        return Expect(PQexec(conn_, sql.c_str()), expected);
    }
    // The snapshot that a statement run now sees, as the server prints it. Two equal ones
    // see the same rows: in between, no transaction took an ID (none wrote) or ended.
    std::string CurrentSnapshot() {
        const Result result = Exec(snapshotSql_, PGRES_TUPLES_OK);
        return PQntuples(result.get()) == 1 ? PQgetvalue(result.get(), 0, 0) : "";
    }
    // Statements whose results Expect has checked, for the tests (postgres_test_hooks.h).
    std::uint64_t statementsRun() const { return statementsRun_; }
    // Rows of the table read, by scans and by the change log's reader, for the tests too.
    void NoteRowsRead(std::size_t rows) { rowsRead_ += rows; }
    std::uint64_t rowsRead() const { return rowsRead_; }
    const std::string& snapshotExpression() const { return snapshotExpression_; }

    // The transaction that the caller holds open (ProviderConnection::BeginTransaction).
    bool held() const { return held_; }
    void BeginHeld() {
        if (held_) {
            throw ProviderError(kTransactionExists, "A transaction is held open already.");
        }
        Exec("BEGIN", PGRES_COMMAND_OK);
        held_ = true;
        savepoint_ = false;
    }
    void CommitHeld() {
        RequireHeld();
        held_ = false;
        if (!HeldTransactionUsable()) {
            RollBackLeftovers();
            throw HeldTransactionEnded();
        }
        const Result result = Exec("COMMIT", PGRES_COMMAND_OK);
        // A commit of a transaction that a failure aborted answers ROLLBACK.
        if (std::strcmp(PQcmdStatus(result.get()), "COMMIT") != 0) {
            throw HeldTransactionEnded();
        }
    }
    void RollbackHeld() {
        RequireHeld();
        held_ = false;
        Enter();
        if (PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) == PQTRANS_IDLE) {
            return;  // the server has discarded it
        }
        Exec("ROLLBACK", PGRES_COMMAND_OK);
    }

    // Runs one change: as it is, or, while a transaction is held, after a savepoint that a
    // failure rolls back to, so that one failed statement does not abort the transaction (on
    // PostgreSQL every later statement would fail until its end). The savepoint of the last
    // change is released by the next one in the same round trip. A change is refused once the
    // transaction is gone (the connection lost, a failure elsewhere that rolled it back): in
    // autocommit it would commit alone.
    template <typename Change>
    auto RunChange(Change change) -> decltype(change()) {
        if (!held_) {
            return change();
        }
        Enter();
        if (!HeldTransactionUsable()) {
            throw HeldTransactionEnded();
        }
        Exec(savepoint_ ? "RELEASE SAVEPOINT ztd_change; SAVEPOINT ztd_change"
                        : "SAVEPOINT ztd_change",
             PGRES_COMMAND_OK);
        savepoint_ = true;
        try {
            return change();
        } catch (...) {
            // Also after a failure that the server did not see (a row that a trigger skipped):
            // what the change wrote before it goes too.
            const PGTransactionStatusType state = PQtransactionStatus(conn_);
            if (PQstatus(conn_) == CONNECTION_OK &&
                (state == PQTRANS_INERROR || state == PQTRANS_INTRANS)) {
                PQclear(PQexec(conn_, "ROLLBACK TO SAVEPOINT ztd_change"));
            }
            throw;
        }
    }

    // Runs a change that takes several statements (`several`) as one: as RunChange does while
    // a transaction is held, otherwise inside a transaction of its own that a failure rolls
    // back, so that the statements before the failure are undone with it. A change of one
    // statement runs as RunChange runs it.
    template <typename Change>
    auto RunChangeOfStatements(bool several, Change change) -> decltype(change()) {
        if (held_ || !several) {
            return RunChange(change);
        }
        Exec("BEGIN", PGRES_COMMAND_OK);
        try {
            auto result = change();
            const Result commit = Exec("COMMIT", PGRES_COMMAND_OK);
            // A commit of a transaction that a failure aborted answers ROLLBACK.
            if (std::strcmp(PQcmdStatus(commit.get()), "COMMIT") != 0) {
                throw ProviderError(E_UNEXPECTED, "The server rolled the change back.");
            }
            return result;
        } catch (...) {
            RollBackLeftovers();
            throw;
        }
    }

    // Undoes whatever transaction a failure left open, so that the connection goes on in
    // autocommit.
    void RollBackLeftovers() noexcept {
        if (PQstatus(conn_) != CONNECTION_OK) {
            return;
        }
        const PGTransactionStatusType state = PQtransactionStatus(conn_);
        if (state == PQTRANS_INTRANS || state == PQTRANS_INERROR) {
            PQclear(PQexec(conn_, "ROLLBACK"));
        }
    }

    // Tables' catalog facts (by folded name), good while the server's snapshot has not
    // moved since they were read: any change to a table commits a transaction. This
    // connection's commands may change what a name means without one (search_path), so
    // Execute forgets them.
    struct CachedFacts {
        Facts facts;
        std::string snapshot;
    };
    std::map<std::string, CachedFacts> catalog;
    std::map<std::string, std::uint64_t> tableShapes;  // TableFacts::generation by shape
    void Forget() { catalog.clear(); }

private:
    void RequireHeld() const {
        if (!held_) {
            throw ProviderError(kTransactionEnded, "No transaction is held open.");
        }
    }
    // Whether the held transaction is still open and takes statements.
    bool HeldTransactionUsable() const {
        return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_INTRANS;
    }
    ProviderError HeldTransactionEnded() const {
        return ProviderError(
            kTransactionEnded,
            PQstatus(conn_) != CONNECTION_OK
                ? "The connection to the server was lost, and the transaction with it; nothing "
                  "of it was committed."
                : "The transaction was rolled back after a failure; nothing of it was committed.");
    }

    PGconn* conn_;
    const int connectTimeout_;
    std::uint64_t epoch_ = 0;  // connections made again
    // Made with the connection, so that a scan that gives way may not fail for it; owned
    // apart, so that it goes when a later member cannot be made.
    std::unique_ptr<PGcancel, CancelFreer> cancel_;
    std::mutex mutex_;
    std::uint64_t names_ = 0;
    std::uint64_t statementsRun_ = 0;
    std::uint64_t rowsRead_ = 0;
    ScanOnConnection* scan_ = nullptr;  // the scan that holds the connection, if one does
    bool held_ = false;
    bool savepoint_ = false;  // the held transaction has the savepoint of a change
    const std::string snapshotExpression_;
    const std::string snapshotSql_;
};

using Lock = std::lock_guard<std::mutex>;

}  // namespace ztd::ado
