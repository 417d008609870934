// The row stream of a PostgreSQL table: one query whose rows come one at a time as the
// server sends them, in a read transaction of its own that gives way to any other statement
// on the connection.
#include "postgres_row_stream.h"

#include <libpq-fe.h>

#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ado/postgres/postgres_errors.h"
#include "postgres_catalog.h"
#include "postgres_session.h"
#include "postgres_table_core.h"
#include "postgres_values.h"

namespace ztd::ado {

namespace {

constexpr char kQueryCanceled[] = "57014";

// Reads a table in key order with one query in single-row mode: the server sends each row
// as it reads it and libpq hands it over as it comes, with no round trip per batch and no
// copy of the whole result. The query runs in a read-only repeatable-read transaction of its
// own, so that the keys it reads are of the snapshot that Version names, after a savepoint,
// so that the transaction outlives a stop of the query.
//
// Such a query holds the connection until its last row has come. When anything else is to
// run there (Session::Enter), the stream keeps the rows that have come; if the query is still
// sending, it is cancelled and the rows after the last one kept are left in a cursor WITH
// HOLD, declared in the same transaction and kept by its commit. The stream then reads on
// from that cursor a batch per round trip, in the same snapshot, in autocommit, while the
// other statements commit at once.
class PostgresRowStream final : public RowStream, private ScanOnConnection {
public:
    PostgresRowStream(std::shared_ptr<PostgresTable::Core> core, const std::string& cursor)
        : core_(std::move(core)),
          select_("SELECT " + core_->table().selectList + " FROM " + core_->table().quotedName),
          order_(" ORDER BY " + core_->table().quotedKey),
          resume_("ROLLBACK TO SAVEPOINT ztd_scan; DECLARE " + cursor +
                  " BINARY NO SCROLL CURSOR WITH HOLD FOR " + select_),
          after_(" WHERE " + core_->table().quotedKey + " > "),
          fetch_("FETCH FORWARD " + std::to_string(PostgresTable::kScanBatchRows) + " FROM " +
                 cursor),
          close_("CLOSE " + cursor) {}

    ~PostgresRowStream() override {
        if (!streaming_ && !cursorOnServer_) {
            return;  // nothing on the server, e.g. after Begin failed under its caller's lock
        }
        Session& session = *core_->session;
        Lock lock(session.mutex());
        if (streaming_) {
            session.Release(*this);
            Stop(false);
            session.RollBackLeftovers();
        }
        CloseCursor();
    }
    PostgresRowStream(const PostgresRowStream&) = delete;
    PostgresRowStream& operator=(const PostgresRowStream&) = delete;

    // Opens the transaction, takes its snapshot and starts the query, whose first row (or
    // failure) it waits for. The caller holds the session's lock.
    void Begin() {
        Session& session = *core_->session;
        session.Enter();
        PGconn* conn = core_->conn();
        if (session.held()) {
            // Inside a transaction that the caller holds, a read transaction of the scan's own
            // cannot begin, and its end would end the caller's: the rows come in one result,
            // as the transaction sees them. They name no snapshot: a keyset opened on them
            // reads its keys anew.
            const std::string query = select_ + order_;
            batch_ = session.Expect(PQexecParams(conn, query.c_str(), 0, nullptr, nullptr, nullptr,
                                                 nullptr, kBinaryFormat),
                                    PGRES_TUPLES_OK);
            next_ = 0;
            return;
        }
        const std::string begin = "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY; " +
                                  core_->SnapshotSql() + "; SAVEPOINT ztd_scan";
        if (!PQsendQuery(conn, begin.c_str())) {
            session.Forget();
            throw PostgresError(conn, nullptr);
        }
        // Every result must be taken before the connection takes the next command.
        std::optional<ProviderError> failure;
        int index = 0;
        while (PGresult* raw = PQgetResult(conn)) {
            const Result each(raw);
            const ExecStatusType expected = index == 1 ? PGRES_TUPLES_OK : PGRES_COMMAND_OK;
            if (PQresultStatus(raw) != expected) {
                if (!failure) {
                    failure.emplace(PostgresError(conn, raw));
                }
            } else if (index == 1) {
                snapshot_ = core_->SnapshotFrom(raw);
            }
            ++index;
        }
        if (!failure && snapshot_.empty()) {
            failure.emplace(E_UNEXPECTED, "The server did not answer every statement of the scan.");
        }
        const std::string query = select_ + order_;
        if (!failure && !PQsendQueryParams(conn, query.c_str(), 0, nullptr, nullptr, nullptr,
                                           nullptr, kBinaryFormat)) {
            failure.emplace(PostgresError(conn, nullptr));
        }
        if (failure) {
            session.RollBackLeftovers();
            session.Forget();
            throw *failure;
        }
        PQsetSingleRowMode(conn);
        streaming_ = true;
        session.Occupy(*this);
        // The query's failure, if it fails at once, is the scan's.
        try {
            Result first(PQgetResult(conn));
            if (PQresultStatus(first.get()) == PGRES_SINGLE_TUPLE) {
                Keep(std::move(first));
            } else {
                EndQuery(std::move(first));
            }
        } catch (...) {
            if (streaming_) {
                session.Release(*this);
                Stop(false);
                session.RollBackLeftovers();
            }
            throw;
        }
    }

    // The scan read its snapshot, which Begin took in the query's transaction.
    std::string Version() const override {
        return whole_ && !snapshot_.empty() ? VersionOf(core_->table(), snapshot_) : std::string();
    }

    bool NextView(std::int64_t& key, RowView& row) override {
        Session& session = *core_->session;
        Lock lock(session.mutex());
        if (done_) {
            return false;
        }
        try {
            const PGresult* result = nullptr;
            int index = 0;
            current_.reset();
            if (!received_.empty()) {
                current_ = std::move(received_.front());
                received_.pop_front();
                result = current_.get();
            } else if (streaming_) {
                Result next(PQgetResult(core_->conn()));
                if (PQresultStatus(next.get()) == PGRES_SINGLE_TUPLE) {
                    current_ = std::move(next);
                    result = current_.get();
                } else {
                    EndQuery(std::move(next));  // the last row has come: nothing follows
                }
            } else if (cursorOnServer_ || (batch_ && next_ < PQntuples(batch_.get()))) {
                if (!batch_ || next_ >= PQntuples(batch_.get())) {
                    Fetch();
                }
                if (next_ < PQntuples(batch_.get())) {
                    result = batch_.get();
                    index = next_++;
                }
            }
            if (result == nullptr) {
                done_ = true;
                ThrowIfBroken();
                whole_ = true;
                return false;
            }
            if (!reader_.described()) {
                reader_.Describe(result);
            }
            reader_.View(result, index, views_);
            key = KeyOf(views_);
            session.NoteRowsRead(1);
            lastKey_ = key;
            haveLastKey_ = true;
        } catch (...) {
            // Nothing more comes from this scan, and what it holds on the server goes at once.
            done_ = true;
            received_.clear();
            batch_.reset();
            if (streaming_) {
                session.Release(*this);
                Stop(false);
                session.RollBackLeftovers();
            }
            CloseCursor();
            throw;
        }
        row = RowView{views_.data(), views_.size()};
        return true;
    }

private:
    // How the query's stream of rows stopped, once every result of it has been taken.
    struct Stopped {
        bool ended = false;      // it sent its last row
        bool cancelled = false;  // it was cancelled as asked
        std::optional<ProviderError> failure;
        bool failed = false;  // with `failure`, unless that could not be kept
    };

    void GiveWay() noexcept override {
        Session& session = *core_->session;
        const Stopped stopped = Stop(true);
        if (stopped.failed || (!stopped.ended && !stopped.cancelled)) {
            Break(stopped);
            session.RollBackLeftovers();
            return;
        }
        if (stopped.ended && !dropped_) {
            // Every row is here: the transaction has done its work.
            PGconn* conn = core_->conn();
            PQclear(PQexec(conn, "COMMIT"));
            session.RollBackLeftovers();
            return;
        }
        Resume();
    }

    // Takes every result of the query that is still to come, keeping its rows when `keep`.
    // It waits only when the server is still sending, after asking it to stop.
    Stopped Stop(bool keep) noexcept {
        streaming_ = false;
        PGconn* conn = core_->conn();
        Stopped stopped;
        bool asked = false;
        // A broken connection answers at once, with its error as a result.
        bool waits = !PQconsumeInput(conn);
        for (;;) {
            if (!waits && PQisBusy(conn)) {
                // What has come is taken; the rest is not waited for: once nothing more is
                // here, the server is asked to stop.
                if (!PQconsumeInput(conn) || PQisBusy(conn)) {
                    asked = PQstatus(conn) == CONNECTION_OK && core_->session->Cancel();
                    waits = true;
                }
                continue;
            }
            PGresult* raw = PQgetResult(conn);
            if (raw == nullptr) {
                break;
            }
            Result each(raw);
            switch (PQresultStatus(raw)) {
                case PGRES_SINGLE_TUPLE:
                    if (keep && !dropped_ && !stopped.failed) {
                        KeepNoThrow(std::move(each), stopped);
                    }
                    break;
                case PGRES_TUPLES_OK:
                    stopped.ended = true;
                    break;
                default: {
                    const char* state = PQresultErrorField(raw, PG_DIAG_SQLSTATE);
                    if (asked && state != nullptr && std::strcmp(state, kQueryCanceled) == 0) {
                        stopped.cancelled = true;
                    } else if (!stopped.failed) {
                        stopped.failed = true;
                        try {
                            stopped.failure.emplace(PostgresError(conn, raw));
                        } catch (...) {
                            // Out of memory: the scan fails with a message made later.
                        }
                    }
                    break;
                }
            }
        }
        return stopped;
    }

    // The rows after the last one kept, from a cursor in the transaction's snapshot, which its
    // commit keeps.
    void Resume() noexcept {
        Session& session = *core_->session;
        PGconn* conn = core_->conn();
        try {
            std::string sql = resume_;
            if (haveLastKey_) {
                sql += after_ + std::to_string(lastKey_);
            }
            sql += order_ + "; COMMIT";
            if (!PQsendQuery(conn, sql.c_str())) {
                Stopped lost;
                lost.failed = true;
                lost.failure.emplace(PostgresError(conn, nullptr));
                Break(lost);
                session.RollBackLeftovers();
                return;
            }
        } catch (...) {
            Break(Stopped());
            session.RollBackLeftovers();
            return;
        }
        Stopped stopped;
        int index = 0;
        bool committed = false;
        while (PGresult* raw = PQgetResult(conn)) {
            const Result each(raw);
            if (PQresultStatus(raw) != PGRES_COMMAND_OK) {
                if (!stopped.failed) {
                    stopped.failed = true;
                    try {
                        stopped.failure.emplace(PostgresError(conn, raw));
                    } catch (...) {
                    }
                }
            } else if (index == 2) {
                // A commit of a transaction in failure answers ROLLBACK.
                committed = std::strcmp(PQcmdStatus(raw), "COMMIT") == 0;
            }
            ++index;
        }
        if (stopped.failed || !committed) {
            stopped.failed = true;
            Break(stopped);
            session.RollBackLeftovers();
            return;
        }
        cursorOnServer_ = true;
    }

    // The scan fails once the rows it has kept are read: with `stopped`'s failure, or, when
    // that is unknown, as the connection's error.
    void Break(const Stopped& stopped) noexcept {
        broken_ = true;
        try {
            if (stopped.failure) {
                failure_.emplace(*stopped.failure);
            } else if (!failure_) {
                failure_.emplace(E_FAIL, "The scan was stopped before its last row.");
            }
        } catch (...) {
            // Out of memory: ThrowIfBroken makes the message then.
        }
    }

    void ThrowIfBroken() {
        if (!broken_) {
            return;
        }
        if (failure_) {
            throw *failure_;
        }
        throw ProviderError(E_OUTOFMEMORY, "Out of memory.");
    }

    // A row of the query that came before it is read: kept in order with its key noted.
    void Keep(Result row) {
        if (!reader_.described()) {
            reader_.Describe(row.get());
        }
        const std::int64_t key = KeyOf(reader_.ViewOne(row.get(), 0, core_->table().keyIndex));
        received_.push_back(std::move(row));
        lastKey_ = key;
        haveLastKey_ = true;
    }

    // The same while giving way, where a row that cannot be kept is left to the cursor.
    void KeepNoThrow(Result row, Stopped& stopped) noexcept {
        try {
            Keep(std::move(row));
        } catch (const std::bad_alloc&) {
            dropped_ = true;
        } catch (const ProviderError& error) {
            stopped.failed = true;
            try {
                stopped.failure.emplace(error);
            } catch (...) {
            }
        } catch (...) {
            dropped_ = true;
        }
    }

    // `last`, a result of the query that holds no row: its end or its failure. Takes the rest
    // of the query's results and ends the transaction; throws the query's failure.
    void EndQuery(Result last) {
        Session& session = *core_->session;
        PGconn* conn = core_->conn();
        streaming_ = false;
        session.Release(*this);
        const bool ended = PQresultStatus(last.get()) == PGRES_TUPLES_OK;
        std::optional<ProviderError> failure;
        if (!ended) {
            failure.emplace(PostgresError(conn, last.get()));
        }
        last.reset();
        while (PGresult* raw = PQgetResult(conn)) {
            PQclear(raw);
        }
        if (!failure) {
            const Result commit(PQexec(conn, "COMMIT"));
            if (PQresultStatus(commit.get()) != PGRES_COMMAND_OK) {
                failure.emplace(PostgresError(conn, commit.get()));
            }
        }
        if (failure) {
            session.RollBackLeftovers();
            session.Forget();  // the failure may come from a change to the table
            throw *failure;
        }
    }

    std::int64_t KeyOf(const ValueView& key) const {
        if (key.kind != Value::Kind::Integer) {
            throw ProviderError(E_UNEXPECTED, "The server returned a row without its key.");
        }
        return key.integer;
    }
    std::int64_t KeyOf(const std::vector<ValueView>& row) const {
        return KeyOf(row.at(core_->table().keyIndex));
    }

    void Fetch() {
        Session& session = *core_->session;
        session.Enter();
        batch_ = session.Expect(PQexec(core_->conn(), fetch_.c_str()), PGRES_TUPLES_OK);
        next_ = 0;
        if (PQntuples(batch_.get()) < PostgresTable::kScanBatchRows) {
            CloseCursor();  // every row is here
        }
    }

    // The server keeps a held cursor's rows until it is closed.
    void CloseCursor() noexcept {
        if (!cursorOnServer_) {
            return;
        }
        cursorOnServer_ = false;
        Session& session = *core_->session;
        session.Enter();
        if (session.Usable()) {
            PQclear(PQexec(core_->conn(), close_.c_str()));
        }
    }

    std::shared_ptr<PostgresTable::Core> core_;
    const std::string select_;  // every column, without the order
    const std::string order_;
    // Made beforehand: giving way should not fail for want of memory.
    const std::string resume_;
    const std::string after_;
    const std::string fetch_;
    const std::string close_;
    std::string snapshot_;
    BinaryRowReader reader_;
    std::vector<ValueView> views_;  // of the current row
    Result current_;                // the current row's own result, when it came alone
    std::deque<Result> received_;   // rows that came while the stream gave way, in order
    Result batch_;                  // of the cursor
    int next_ = 0;
    std::int64_t lastKey_ = 0;  // of the last row that came and was kept
    bool haveLastKey_ = false;
    bool streaming_ = false;       // the query holds the connection
    bool cursorOnServer_ = false;  // the held cursor with the rows after the ones kept
    bool dropped_ = false;         // a row that came could not be kept
    bool broken_ = false;          // the scan fails once the rows it kept are read
    std::optional<ProviderError> failure_;
    bool done_ = false;
    bool whole_ = false;  // every row has been read
};

}  // namespace

std::unique_ptr<RowStream> BeginPostgresScan(std::shared_ptr<PostgresTable::Core> core,
                                             const std::string& cursor) {
    auto stream = std::make_unique<PostgresRowStream>(std::move(core), cursor);
    stream->Begin();
    return stream;
}

}  // namespace ztd::ado
