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

#include "platform/ado/postgres/postgres_errors.h"
#include "platform/ado/provider.h"
#include "postgres_catalog.h"

namespace ztd::ado {

// A scan's read transaction, as the session sees it.
struct ScanTransaction {
    bool open = false;                  // the session's transaction is this scan's
    std::optional<ProviderError> lost;  // why it ended in failure while the scan was open
};

struct ResultClearer {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultClearer>;

// Owns the connection. Tables and row streams hold a share of it, so it is closed only
// after the last of them; the mutex keeps each call's round trips together.
//
// Every statement goes through Enter() first, except a scan's own reads of its cursor: so a
// scan's read transaction is ended before anything else runs on the connection, and no
// other statement can end up inside it (a change would no longer commit at once, and a
// failure would abort the scan).
class Session {
public:
    explicit Session(PGconn* conn)
        : conn_(conn),
          // pg_current_snapshot() came with PostgreSQL 13; txid_current_snapshot() before.
          snapshotExpression_(PQserverVersion(conn) >= 130000
                                  ? "pg_catalog.pg_current_snapshot()::text"
                                  : "pg_catalog.txid_current_snapshot()::text"),
          snapshotSql_("SELECT " + snapshotExpression_) {}
    ~Session() { PQfinish(conn_); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    PGconn* get() const { return conn_; }
    std::mutex& mutex() { return mutex_; }
    bool Usable() const {
        return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
    }
    // A name for a prepared statement or a cursor that nothing else on the connection uses.
    std::string NewName(const char* prefix) { return prefix + std::to_string(++names_); }

    // Before any statement other than an open scan's read of its own cursor.
    void Enter() { EndScanTransaction(); }

    void OpenScan(ScanTransaction& scan) {
        scan_ = &scan;
        scan.open = true;
    }
    void CloseScan(ScanTransaction& scan) {
        if (scan_ == &scan) {
            scan_ = nullptr;
        }
        scan.open = false;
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
    const std::string& snapshotExpression() const { return snapshotExpression_; }
    const std::string& snapshotSql() const { return snapshotSql_; }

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
    std::uint64_t catalogReads = 0;
    void Forget() { catalog.clear(); }

private:
    // The scan's cursor is WITH HOLD: the commit keeps the rows it has not sent yet, as its
    // snapshot saw them, and the scan reads on in autocommit.
    void EndScanTransaction() noexcept {
        if (scan_ == nullptr) {
            return;
        }
        ScanTransaction& scan = *scan_;
        CloseScan(scan);
        const Result result(PQexec(conn_, "COMMIT"));
        const bool failed = !result || PQresultStatus(result.get()) != PGRES_COMMAND_OK;
        if (failed || std::strcmp(PQcmdStatus(result.get()), "COMMIT") != 0) {
            try {
                scan.lost = failed ? PostgresError(conn_, result.get())
                                   : ProviderError(E_FAIL, "The scan's read transaction failed.");
            } catch (...) {
                // Out of memory: the scan fails anyway, on a cursor that is gone.
            }
            RollBackLeftovers();
        }
    }

    PGconn* conn_;
    std::mutex mutex_;
    std::uint64_t names_ = 0;
    std::uint64_t statementsRun_ = 0;
    ScanTransaction* scan_ = nullptr;  // the scan whose transaction is open, if one is
    const std::string snapshotExpression_;
    const std::string snapshotSql_;
};

using Lock = std::lock_guard<std::mutex>;

}  // namespace ztd::ado
