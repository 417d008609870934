// The row stream of a PostgreSQL table: a cursor read a batch per round trip, in a read
// transaction of its own that gives way to any other statement on the connection.
#include "postgres_row_stream.h"

#include <libpq-fe.h>

#include <optional>
#include <string>
#include <utility>

#include "platform/ado/postgres/postgres_errors.h"
#include "postgres_catalog.h"
#include "postgres_session.h"
#include "postgres_table_core.h"
#include "postgres_values.h"

namespace ztd::ado {

namespace {

// Reads a table in key order through a cursor, a batch per round trip, inside a read-only
// transaction of its own: the server reads the table once, in that transaction's snapshot,
// and holds no more of it than the next batch needs. The transaction ends when the last
// batch has come, when the scan fails or is given up, or as soon as anything else is to run
// on the connection (Session::Enter). The cursor is WITH HOLD, so that commit keeps the rows
// not read yet, and the scan reads on in autocommit, in the same snapshot, while the other
// statements commit at once.
class PostgresRowStream final : public RowStream {
public:
    PostgresRowStream(std::shared_ptr<PostgresTable::Core> core, const std::string& cursor)
        : core_(std::move(core)),
          fetch_("FETCH FORWARD " + std::to_string(PostgresTable::kScanBatchRows) + " FROM " +
                 cursor),
          close_("CLOSE " + cursor),
          closeAndCommit_(close_ + "; COMMIT"),
          cursor_(cursor) {}

    ~PostgresRowStream() override {
        if (closed_) {
            return;  // nothing on the server, e.g. after Begin failed under its caller's lock
        }
        Lock lock(core_->session->mutex());
        EndOnServer(false);
    }
    PostgresRowStream(const PostgresRowStream&) = delete;
    PostgresRowStream& operator=(const PostgresRowStream&) = delete;

    // Opens the transaction and the cursor and reads the first batch, in one round trip.
    // The caller holds the session's lock.
    void Begin() {
        Session& session = *core_->session;
        const TableFacts& table = core_->table();
        session.Enter();
        const std::string sql = "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY; DECLARE " +
                                cursor_ + " BINARY NO SCROLL CURSOR WITH HOLD FOR SELECT " +
                                table.selectList + " FROM " + table.quotedName + " ORDER BY " +
                                table.quotedKey + "; " + session.snapshotSql() + "; " + fetch_;
        PGconn* conn = core_->conn();
        if (!PQsendQuery(conn, sql.c_str())) {
            session.Forget();
            throw PostgresError(conn, nullptr);
        }
        // The results of BEGIN, DECLARE, the snapshot and the FETCH, up to the first failure;
        // every one must be taken before the connection takes the next command.
        std::optional<ProviderError> failure;
        Result batch;
        int index = 0;
        while (PGresult* raw = PQgetResult(conn)) {
            Result each(raw);
            const ExecStatusType expected = index < 2 ? PGRES_COMMAND_OK : PGRES_TUPLES_OK;
            if (PQresultStatus(raw) != expected) {
                if (!failure) {
                    failure.emplace(PostgresError(conn, raw));
                }
            } else if (index == 2 && PQntuples(raw) == 1) {
                snapshot_ = PQgetvalue(raw, 0, 0);
            } else if (index == 3) {
                batch = std::move(each);
            }
            ++index;
        }
        if (!failure && (!batch || snapshot_.empty())) {
            failure.emplace(E_UNEXPECTED, "The server did not answer every statement of the scan.");
        }
        if (failure) {
            session.RollBackLeftovers();
            session.Forget();
            throw *failure;
        }
        closed_ = false;
        session.OpenScan(transaction_);
        Take(std::move(batch));
    }

    // The scan read its snapshot, which Begin took in the same round trip.
    std::string Version() const override {
        return whole_ ? VersionOf(core_->table(), snapshot_) : std::string();
    }

    bool Next(std::int64_t& key, Row& row) override {
        Lock lock(core_->session->mutex());
        if (done_) {
            return false;
        }
        try {
            if (!batch_ || next_ >= PQntuples(batch_.get())) {
                batch_.reset();
                if (!lastBatch_) {
                    Fetch();
                }
                if (!batch_ || PQntuples(batch_.get()) == 0) {
                    done_ = true;
                    whole_ = true;
                    return false;
                }
            }
            // Read aside and then swapped, so that a failure leaves `row` as it was; the
            // caller's previous row becomes the next one's buffers.
            ReadBinaryRowInto(batch_.get(), next_, spare_);
            key = core_->KeyOf(spare_);
            ++next_;
        } catch (...) {
            // Nothing more comes from this scan, and its transaction goes at once.
            done_ = true;
            batch_.reset();
            EndOnServer(true);
            throw;
        }
        row.swap(spare_);
        return true;
    }

private:
    void Fetch() {
        Session& session = *core_->session;
        if (transaction_.lost) {
            // The transaction failed when another statement ended it, and the cursor with it.
            closed_ = true;
            const ProviderError lost = *transaction_.lost;
            transaction_.lost.reset();
            throw lost;
        }
        if (!transaction_.open) {
            session.Enter();
        }
        Take(session.Expect(PQexec(core_->conn(), fetch_.c_str()), PGRES_TUPLES_OK));
    }

    void Take(Result batch) {
        batch_ = std::move(batch);
        next_ = 0;
        if (PQntuples(batch_.get()) < PostgresTable::kScanBatchRows) {
            lastBatch_ = true;
            EndOnServer(false);  // every row is here
        }
    }

    // Ends the transaction, or closes the cursor held since another statement ended it.
    void EndOnServer(bool failed) noexcept {
        if (closed_) {
            return;
        }
        closed_ = true;
        Session& session = *core_->session;
        PGconn* conn = core_->conn();
        if (transaction_.open) {
            session.CloseScan(transaction_);
            if (!failed && PQstatus(conn) == CONNECTION_OK) {
                PQclear(PQexec(conn, closeAndCommit_.c_str()));
            }
            session.RollBackLeftovers();  // after a failure, or a commit that did not happen
        } else if (!transaction_.lost) {
            // The server keeps a held cursor's rows until it is closed.
            session.Enter();
            if (session.Usable()) {
                PQclear(PQexec(conn, close_.c_str()));
            }
        }
    }

    std::shared_ptr<PostgresTable::Core> core_;
    const std::string fetch_;
    const std::string close_;
    // Made beforehand: ending on the server may not fail for want of memory.
    const std::string closeAndCommit_;
    const std::string cursor_;  // quoted
    ScanTransaction transaction_;
    std::string snapshot_;
    Result batch_;
    int next_ = 0;
    bool lastBatch_ = false;
    bool done_ = false;
    bool whole_ = false;  // every row has been read
    bool closed_ = true;  // nothing of the scan on the server
    Row spare_;
};

}  // namespace

std::unique_ptr<RowStream> BeginPostgresScan(std::shared_ptr<PostgresTable::Core> core,
                                             const std::string& cursor) {
    auto stream = std::make_unique<PostgresRowStream>(std::move(core), cursor);
    stream->Begin();
    return stream;
}

}  // namespace ztd::ado
