#include "platform/ado/postgres/postgres_provider.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ado/columns.h"
#include "platform/ado/connection_string.h"
#include "platform/ado/hresults.h"
#include "platform/ado/names.h"
#include "platform/ado/postgres/postgres_errors.h"
#include "postgres_table.h"
#include "postgres_test_hooks.h"

namespace ztd::ado {

namespace {

constexpr const char* kSourceName = "ZTDatabase PostgreSQL provider";
constexpr int kDefaultConnectTimeoutSeconds = 15;
constexpr const char* kDefaultApplicationName = "ZTDatabase";

// Type OIDs fixed in every PostgreSQL release.
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kCharOid = 18;
constexpr Oid kNameOid = 19;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kTextOid = 25;
constexpr Oid kOidOid = 26;
constexpr Oid kBpcharOid = 1042;
constexpr Oid kVarcharOid = 1043;

constexpr int kTextFormat = 0;
constexpr int kBinaryFormat = 1;

bool IsIntegerType(Oid type) {
    return type == kInt2Oid || type == kInt4Oid || type == kInt8Oid;
}

// Types whose binary form the provider reads; a column of any other type is selected as text.
bool IsReadableType(Oid type) {
    switch (type) {
        case kBoolOid:
        case kByteaOid:
        case kCharOid:
        case kNameOid:
        case kInt8Oid:
        case kInt2Oid:
        case kInt4Oid:
        case kTextOid:
        case kOidOid:
        case kBpcharOid:
        case kVarcharOid:
            return true;
        default:
            return false;
    }
}

struct ResultClearer {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultClearer>;

void IgnoreNotice(void* /*context*/, const PGresult* /*notice*/) {
    // Notices (e.g. "skipping") are not failures, and a library must not print them.
}

// What the catalog says of one table: all that the provider builds its statements from.
struct TableFacts {
    std::string quotedName;
    std::vector<std::string> columns;
    std::vector<Oid> columnTypes;  // each column's type, domains resolved to their base type
    std::size_t keyIndex = 0;
    std::string quotedKey;
    std::string selectList;  // every column in table order
    std::uint64_t generation = 0;  // the session's count of catalog reads when read
};
using Facts = std::shared_ptr<const TableFacts>;

// A table's version: the catalog read it was opened from, and a snapshot of the server. Two
// equal snapshots see the same rows: in between, no transaction took an ID (none wrote) or
// ended, anywhere on the server.
std::string VersionOf(const TableFacts& table, const std::string& snapshot) {
    return std::to_string(table.generation) + ' ' + snapshot;
}

// A scan's read transaction, as the session sees it.
struct ScanTransaction {
    bool open = false;                  // the session's transaction is this scan's
    std::optional<ProviderError> lost;  // why it ended in failure while the scan was open
};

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
    ScanTransaction* scan_ = nullptr;  // the scan whose transaction is open, if one is
    const std::string snapshotExpression_;
    const std::string snapshotSql_;
};

using Lock = std::lock_guard<std::mutex>;

std::uint64_t BigEndian(const char* data, int size) {
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i) {
        value = (value << 8) | static_cast<unsigned char>(data[i]);
    }
    return value;
}

[[noreturn]] void ThrowUnreadable(Oid type) {
    throw ProviderError(E_UNEXPECTED, "The server sent a value of type " + std::to_string(type) +
                                          " in a form the provider does not read.");
}

// One value of a binary-format result, into `value`, whose buffer is reused.
void ReadBinaryInto(const PGresult* result, int row, int column, Value& value) {
    value.integer = 0;
    if (PQgetisnull(result, row, column)) {
        value.kind = Value::Kind::Null;
        value.bytes.clear();
        return;
    }
    const char* data = PQgetvalue(result, row, column);
    const int size = PQgetlength(result, row, column);
    const Oid type = PQftype(result, column);
    auto integer = [&](int expected, bool isSigned) {
        if (size != expected) {
            ThrowUnreadable(type);
        }
        const std::uint64_t bits = BigEndian(data, size);
        value.kind = Value::Kind::Integer;
        value.bytes.clear();
        if (!isSigned) {
            value.integer = static_cast<std::int64_t>(bits);
        } else if (size == 8) {
            value.integer = static_cast<std::int64_t>(bits);
        } else {
            // Sign-extend the narrower two's complement value.
            const std::uint64_t sign = std::uint64_t{1} << (size * 8 - 1);
            value.integer =
                static_cast<std::int64_t>((bits ^ sign)) - static_cast<std::int64_t>(sign);
        }
    };
    switch (type) {
        case kInt8Oid:
            integer(8, true);
            break;
        case kInt4Oid:
            integer(4, true);
            break;
        case kInt2Oid:
            integer(2, true);
            break;
        case kOidOid:
            integer(4, false);
            break;
        case kBoolOid:
            integer(1, false);
            break;
        case kByteaOid:
            value.kind = Value::Kind::Binary;
            value.bytes.assign(data, static_cast<std::size_t>(size));
            break;
        case kTextOid:
        case kVarcharOid:
        case kBpcharOid:
        case kNameOid:
        case kCharOid:
            value.kind = Value::Kind::Text;
            value.bytes.assign(data, static_cast<std::size_t>(size));
            break;
        default:
            ThrowUnreadable(type);
    }
}

Value ReadBinary(const PGresult* result, int row, int column) {
    Value value;
    ReadBinaryInto(result, row, column, value);
    return value;
}

// One value of a text-format result, as commands return them.
Value ReadText(const PGresult* result, int row, int column) {
    Value value;
    if (PQgetisnull(result, row, column)) {
        return value;
    }
    const char* text = PQgetvalue(result, row, column);
    switch (PQftype(result, column)) {
        case kInt8Oid:
        case kInt4Oid:
        case kInt2Oid:
        case kOidOid:
            value.kind = Value::Kind::Integer;
            value.integer = std::strtoll(text, nullptr, 10);
            break;
        case kBoolOid:
            value.kind = Value::Kind::Integer;
            value.integer = text[0] == 't' ? 1 : 0;
            break;
        case kByteaOid: {
            std::size_t size = 0;
            unsigned char* bytes =
                PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &size);
            if (bytes == nullptr) {
                throw ProviderError(E_OUTOFMEMORY, "Out of memory.");
            }
            value.kind = Value::Kind::Binary;
            value.bytes.assign(reinterpret_cast<const char*>(bytes), size);
            PQfreemem(bytes);
            break;
        }
        default:
            // Text, and numbers, dates and the rest as the server prints them: the layer has
            // no other kinds.
            value.kind = Value::Kind::Text;
            value.bytes.assign(text, static_cast<std::size_t>(PQgetlength(result, row, column)));
            break;
    }
    return value;
}

// Row `row` of a binary-format result into `values`, whose buffers are reused: a scan that
// reads every row into the same Row allocates nothing per row.
void ReadBinaryRowInto(const PGresult* result, int row, Row& values) {
    const int count = PQnfields(result);
    values.resize(static_cast<std::size_t>(count));
    for (int column = 0; column < count; ++column) {
        ReadBinaryInto(result, row, column, values[static_cast<std::size_t>(column)]);
    }
}

Row ReadBinaryRow(const PGresult* result, int row) {
    Row values;
    ReadBinaryRowInto(result, row, values);
    return values;
}

// The parameters of one statement. Values are passed as they are, never spliced into SQL:
// integers and text in text form (the server converts them to the column's type), bytes in
// binary form, so that nothing needs escaping and an empty value stays empty, not NULL.
class Parameters {
  public:
    void Add(const Value& value) {
        switch (value.kind) {
            case Value::Kind::Null:
                Push(nullptr, 0, kTextFormat);
                break;
            case Value::Kind::Integer:
                storage_.push_back(std::to_string(value.integer));
                Push(storage_.back().c_str(), 0, kTextFormat);
                break;
            case Value::Kind::Text:
                if (value.bytes.find('\0') != std::string::npos) {
                    throw ProviderError(kIntegrityViolation,
                                        "A text value holds a NUL character, which PostgreSQL "
                                        "text cannot store.");
                }
                Push(value.bytes.c_str(), 0, kTextFormat);
                break;
            case Value::Kind::Binary:
                Push(value.bytes.data(), static_cast<int>(value.bytes.size()), kBinaryFormat);
                break;
        }
    }

    // An integer for a parameter declared int8: eight bytes, most significant first.
    void AddInt8(std::int64_t number) {
        std::string bytes(8, '\0');
        auto bits = static_cast<std::uint64_t>(number);
        for (int i = 7; i >= 0; --i) {
            bytes[static_cast<std::size_t>(i)] = static_cast<char>(bits & 0xFF);
            bits >>= 8;
        }
        storage_.push_back(std::move(bytes));
        Push(storage_.back().data(), 8, kBinaryFormat);
    }

    int count() const { return static_cast<int>(values_.size()); }
    const char* const* values() const { return values_.data(); }
    const int* lengths() const { return lengths_.data(); }
    const int* formats() const { return formats_.data(); }

  private:
    void Push(const char* data, int length, int format) {
        values_.push_back(data);
        lengths_.push_back(length);
        formats_.push_back(format);
    }

    std::deque<std::string> storage_;  // a deque keeps earlier strings in place
    std::vector<const char*> values_;
    std::vector<int> lengths_;
    std::vector<int> formats_;
};

[[noreturn]] void ThrowBadSetting(const std::string& message) {
    throw ProviderError(kBadConnectionString, message);
}

// One of `choices` (any case), returned as spelled there; null when absent.
const char* Choice(const ConnectionString& settings, const char* key,
                   const std::vector<const char*>& choices) {
    return settings.GetChoice(key, choices).value_or(nullptr);
}

// The libpq keywords and values of a connection, each value a separate string.
class ConnectParameters {
  public:
    void Set(const char* keyword, std::string value) {
        keywords_.push_back(keyword);
        values_.push_back(std::move(value));
    }
    // Null-terminated arrays for PQconnectStartParams; valid while this object is unchanged.
    std::vector<const char*> Keywords() const {
        std::vector<const char*> list(keywords_);
        list.push_back(nullptr);
        return list;
    }
    std::vector<const char*> Values() const {
        std::vector<const char*> list;
        for (const std::string& value : values_) {
            list.push_back(value.c_str());
        }
        list.push_back(nullptr);
        return list;
    }

  private:
    std::vector<const char*> keywords_;
    std::vector<std::string> values_;
};

struct ConnCloser {
    void operator()(PGconn* conn) const { PQfinish(conn); }
};
using OwnedConn = std::unique_ptr<PGconn, ConnCloser>;

// Drives libpq's connection state machine, so that the error verbosity can be raised before
// the server answers: only then does libpq's message carry the server's SQLSTATE, which tells
// a refused login from other failures in any server language.
OwnedConn Connect(const ConnectParameters& parameters, int timeoutSeconds, const char* password) {
    const std::vector<const char*> keywords = parameters.Keywords();
    const std::vector<const char*> values = parameters.Values();
    OwnedConn conn(PQconnectStartParams(keywords.data(), values.data(), 0));
    if (!conn) {
        throw PostgresConnectError(nullptr, password);
    }
    PQsetErrorVerbosity(conn.get(), PQERRORS_VERBOSE);
    PQsetNoticeReceiver(conn.get(), IgnoreNotice, nullptr);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    PostgresPollingStatusType state =
        PQstatus(conn.get()) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
        pollfd wait{};
        wait.fd = PQsocket(conn.get());
        if (wait.fd < 0) {
            break;
        }
        wait.events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
        int waitMs = -1;
        if (timeoutSeconds > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            waitMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        const int ready = poll(&wait, 1, waitMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            throw ProviderError(kServerUnreachable,
                                "The PostgreSQL server did not answer within the connect "
                                "timeout of " +
                                    std::to_string(timeoutSeconds) + " seconds.");
        }
        state = PQconnectPoll(conn.get());
    }
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        throw PostgresConnectError(conn.get(), password);
    }
    PQsetErrorVerbosity(conn.get(), PQERRORS_DEFAULT);
    return conn;
}

// The SQL of a statement to prepare, and its parameters' types (0: the server infers it).
struct StatementText {
    std::string sql;
    std::vector<Oid> parameterTypes;
};

}  // namespace

struct PostgresTable::Core {
    std::shared_ptr<Session> session;
    Facts facts;
    // The names of the prepared statements, empty until first use: these run on every change
    // and lookup of the store, so neither their SQL nor their names are made again.
    std::string fetch;
    std::string keys;
    std::string exists;
    std::string remove;
    std::map<int, std::string> lookups;               // by the column's ordinal
    std::map<std::vector<int>, std::string> inserts;  // by the ordinals written
    std::map<std::vector<int>, std::string> updates;

    Row spare;  // a fetch reads here, then swaps, so that a failure leaves the caller's row

    Core(std::shared_ptr<Session> owner, Facts table)
        : session(std::move(owner)), facts(std::move(table)) {}
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Prepared statements live as long as the connection: the table's go with it.
    ~Core() {
        try {
            std::string sql;
            const auto add = [&sql](const std::string& name) {
                if (!name.empty()) {
                    sql += "DEALLOCATE " + QuoteIdentifier(name) + ";";
                }
            };
            for (const std::string* name : {&fetch, &keys, &exists, &remove}) {
                add(*name);
            }
            for (const auto& entry : lookups) {
                add(entry.second);
            }
            for (const auto* statements : {&inserts, &updates}) {
                for (const auto& entry : *statements) {
                    add(entry.second);
                }
            }
            if (sql.empty()) {
                return;
            }
            Lock lock(session->mutex());
            session->Enter();
            if (session->Usable()) {
                PQclear(PQexec(session->get(), sql.c_str()));
            }
        } catch (...) {
            // Out of memory: the statements go with the connection.
        }
    }

    PGconn* conn() const { return session->get(); }
    const TableFacts& table() const { return *facts; }

    const std::string& Column(int ordinal) const { return ColumnAt(facts->columns, ordinal); }

    std::vector<int> OrdinalsOf(const std::vector<ColumnWrite>& values) const {
        return ztd::ado::OrdinalsOf(facts->columns, values);
    }

    // The statement named in `name`, prepared by the text that `make` gives on first use.
    template <typename Make>
    const std::string& Prepared(std::string& name, Make make) {
        if (name.empty()) {
            const StatementText text = make();
            std::string fresh = session->NewName("ztd_statement_");
            session->Enter();
            session->Expect(
                PQprepare(conn(), fresh.c_str(), text.sql.c_str(),
                          static_cast<int>(text.parameterTypes.size()),
                          text.parameterTypes.empty() ? nullptr : text.parameterTypes.data()),
                PGRES_COMMAND_OK);
            name = std::move(fresh);
        }
        return name;
    }

    Result Run(const std::string& name, const Parameters& parameters, ExecStatusType expected) {
        session->Enter();
        return session->Expect(
            PQexecPrepared(conn(), name.c_str(), parameters.count(), parameters.values(),
                           parameters.lengths(), parameters.formats(), kBinaryFormat),
            expected);
    }

    std::string ByKey() const { return " WHERE " + facts->quotedKey + " = $1"; }

    std::int64_t KeyOf(const Row& row) const {
        const Value& key = row.at(facts->keyIndex);
        if (key.kind != Value::Kind::Integer) {
            throw ProviderError(E_UNEXPECTED, "The server returned a row without its key.");
        }
        return key.integer;
    }

    bool IsKey(int ordinal) const {
        return static_cast<std::size_t>(ordinal - 1) == facts->keyIndex;
    }

    // The whole row of one key.
    const std::string& Fetch() {
        return Prepared(fetch, [&] {
            return StatementText{
                "SELECT " + facts->selectList + " FROM " + facts->quotedName + ByKey(), {kInt8Oid}};
        });
    }

    // The statement of FindRows on column `ordinal`. An integer column compares with an
    // int8 parameter, so that any value may be asked for; the index still serves. On the
    // key it is Fetch: the row comes with its key.
    const std::string& Lookup(int ordinal, bool& int8Parameter) {
        const std::string& column = Column(ordinal);
        int8Parameter = IsIntegerType(facts->columnTypes[static_cast<std::size_t>(ordinal - 1)]);
        if (IsKey(ordinal)) {
            return Fetch();
        }
        return Prepared(lookups[ordinal], [&] {
            return StatementText{"SELECT " + facts->quotedKey + " FROM " + facts->quotedName +
                                     " WHERE " + QuoteIdentifier(column) + " = $1 ORDER BY " +
                                     facts->quotedKey,
                                 {int8Parameter ? kInt8Oid : Oid{0}}};
        });
    }

    bool Exists(std::int64_t key) {
        const std::string& name = Prepared(exists, [&] {
            return StatementText{"SELECT 1 FROM " + facts->quotedName + ByKey(), {kInt8Oid}};
        });
        Parameters parameters;
        parameters.AddInt8(key);
        return PQntuples(Run(name, parameters, PGRES_TUPLES_OK).get()) > 0;
    }
};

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

class PostgresConnection final : public ProviderConnection {
  public:
    explicit PostgresConnection(std::shared_ptr<Session> session) : session_(std::move(session)) {}

    const char* Source() const override { return kSourceName; }

    void Execute(const std::string& text, bool wantRows, CommandResult* result) override {
        if (text.find('\0') != std::string::npos) {
            throw ProviderError(kInvalidArgument, "The command text holds a NUL character.");
        }
        Lock lock(session_->mutex());
        session_->Enter();
        // A command may change what a table name means, or a table, without a transaction
        // that the snapshot would show.
        session_->Forget();
        PGconn* conn = session_->get();
        if (!PQsendQuery(conn, text.c_str())) {
            throw PostgresError(conn, nullptr);
        }
        CommandResult collected;
        bool haveRows = false;
        std::optional<ProviderError> failure;
        // Every result must be taken before the connection takes the next command.
        while (PGresult* raw = PQgetResult(conn)) {
            const Result each(raw);
            switch (PQresultStatus(raw)) {
                case PGRES_TUPLES_OK:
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
        // Every change is committed or undone when the call returns.
        const PGTransactionStatusType state = PQtransactionStatus(conn);
        if (state == PQTRANS_INTRANS || state == PQTRANS_INERROR) {
            PQclear(PQexec(conn, "ROLLBACK"));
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

    std::unique_ptr<TableAccess> OpenTable(const std::string& name) override {
        if (!IsPlainIdentifier(name)) {
            throw ProviderError(kInvalidArgument, "The table name is not a plain identifier.");
        }
        // Our statements name the table unquoted, so the server folds the name to lower case;
        // the folded name, quoted, finds the same table.
        std::string folded;
        for (const char c : name) {
            folded += LowerAscii(c);
        }
        Lock lock(session_->mutex());
        Facts facts;
        if (session_->catalog.count(folded) != 0) {
            const std::string now = session_->CurrentSnapshot();
            const auto cached = session_->catalog.find(folded);
            if (cached != session_->catalog.end() && cached->second.snapshot == now) {
                facts = cached->second.facts;
            }
        }
        if (!facts) {
            std::string snapshot;
            facts = ReadFacts(folded, snapshot);
            session_->catalog[folded] = Session::CachedFacts{facts, snapshot};
        }
        return std::make_unique<PostgresTable>(
            std::make_shared<PostgresTable::Core>(session_, std::move(facts)));
    }

  private:
    // The table's columns, their types and its key from the catalog, in one query, with the
    // snapshot that it read them in. One row per column, the table's facts repeated on each:
    // lookups by key rather than joins, the cheapest form for a session's cold caches.
    Facts ReadFacts(const std::string& folded, std::string& snapshot) {
        auto facts = std::make_shared<TableFacts>();
        facts->quotedName = QuoteIdentifier(folded);
        const std::string sql =
            "SELECT a.attname, a.attnum,"
            " (SELECT coalesce(nullif(t.typbasetype, 0::oid), t.oid) FROM pg_catalog.pg_type t"
            "  WHERE t.oid = a.atttypid),"
            " (SELECT c.relkind FROM pg_catalog.pg_class c WHERE c.oid = a.attrelid),"
            " (SELECT i.indkey[0] FROM pg_catalog.pg_index i"
            "  WHERE i.indrelid = a.attrelid AND i.indisprimary AND i.indnkeyatts = 1), " +
            session_->snapshotExpression() +
            " FROM pg_catalog.pg_attribute a"
            // Fails with the server's own "relation ... does not exist" when there is none.
            " WHERE a.attrelid = $1::regclass AND a.attnum > 0 AND NOT a.attisdropped"
            " ORDER BY a.attnum";
        const char* values[] = {facts->quotedName.c_str()};
        session_->Enter();
        const Result rows = session_->Expect(PQexecParams(session_->get(), sql.c_str(), 1, nullptr,
                                                          values, nullptr, nullptr, kTextFormat),
                                             PGRES_TUPLES_OK);
        const PGresult* r = rows.get();
        const int count = PQntuples(r);
        if (count > 0) {
            const std::string kind = PQgetvalue(r, 0, 3);
            if (kind != "r" && kind != "p") {
                throw ProviderError(
                    kFeatureNotAvailable,
                    "\"" + folded + "\" is not a table; rows are keyed by a primary key.");
            }
        }
        bool haveKey = false;
        for (int i = 0; i < count; ++i) {
            facts->columns.emplace_back(PQgetvalue(r, i, 0));
            const Oid type = static_cast<Oid>(std::strtoul(PQgetvalue(r, i, 2), nullptr, 10));
            facts->columnTypes.push_back(type);
            if (!PQgetisnull(r, i, 4) &&
                std::strcmp(PQgetvalue(r, i, 4), PQgetvalue(r, i, 1)) == 0 && IsIntegerType(type)) {
                haveKey = true;
                facts->keyIndex = facts->columns.size() - 1;
            }
            const std::string quoted = QuoteIdentifier(facts->columns.back());
            facts->selectList +=
                (i == 0 ? "" : ", ") + quoted + (IsReadableType(type) ? "" : "::text");
        }
        if (!haveKey) {
            throw ProviderError(kFeatureNotAvailable,
                                "Table \"" + folded +
                                    "\" has no primary key of one integer column; rows are keyed "
                                    "by it.");
        }
        facts->quotedKey = QuoteIdentifier(facts->columns[facts->keyIndex]);
        facts->generation = ++session_->catalogReads;
        snapshot = PQgetvalue(r, 0, 5);
        return facts;
    }

    static void Collect(const PGresult* raw, CommandResult& out) {
        const int columns = PQnfields(raw);
        for (int i = 0; i < columns; ++i) {
            out.columnNames.emplace_back(PQfname(raw, i));
        }
        for (int row = 0; row < PQntuples(raw); ++row) {
            Row values;
            values.reserve(static_cast<std::size_t>(columns));
            for (int i = 0; i < columns; ++i) {
                values.push_back(ReadText(raw, row, i));
            }
            out.rows.push_back(std::move(values));
        }
    }

    static void DrainCopy(PGconn* conn) {
        char* buffer = nullptr;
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

PostgresTable::PostgresTable(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// The prepared statements go with the last of the table and its row streams.
PostgresTable::~PostgresTable() = default;

int PostgresTable::ColumnCount() const {
    return static_cast<int>(core_->facts->columns.size());
}

const std::string& PostgresTable::ColumnName(int ordinal) const {
    return core_->Column(ordinal);
}

std::unique_ptr<RowStream> PostgresTable::ScanRows() {
    Core& core = *core_;
    Lock lock(core.session->mutex());
    auto stream = std::make_unique<PostgresRowStream>(
        core_, QuoteIdentifier(core.session->NewName("ztd_scan_")));
    stream->Begin();
    return stream;
}

std::vector<std::int64_t> PostgresTable::ScanKeys() {
    Core& core = *core_;
    Session& session = *core.session;
    Lock lock(session.mutex());
    const std::string& name = core.Prepared(core.keys, [&] {
        const TableFacts& table = core.table();
        return StatementText{"SELECT " + table.quotedKey + " FROM " + table.quotedName +
                                 " ORDER BY " + table.quotedKey,
                             {}};
    });
    const Result result = core.Run(name, Parameters(), PGRES_TUPLES_OK);
    std::vector<std::int64_t> keys;
    keys.reserve(static_cast<std::size_t>(PQntuples(result.get())));
    for (int i = 0; i < PQntuples(result.get()); ++i) {
        keys.push_back(ReadBinary(result.get(), i, 0).integer);
    }
    return keys;
}

bool PostgresTable::FetchRow(std::int64_t key, Row& row) {
    Core& core = *core_;
    Lock lock(core.session->mutex());
    const std::string& name = core.Fetch();
    Parameters parameters;
    parameters.AddInt8(key);
    const Result result = core.Run(name, parameters, PGRES_TUPLES_OK);
    if (PQntuples(result.get()) == 0) {
        return false;
    }
    ReadBinaryRowInto(result.get(), 0, core.spare);
    row.swap(core.spare);
    return true;
}

Matches PostgresTable::FindRows(int ordinal, std::int64_t value) {
    Core& core = *core_;
    Lock lock(core.session->mutex());
    bool int8Parameter = false;
    const std::string& name = core.Lookup(ordinal, int8Parameter);
    Parameters parameters;
    if (int8Parameter) {
        parameters.AddInt8(value);
    } else {
        parameters.Add(Value{Value::Kind::Integer, value, {}});
    }
    const Result result = core.Run(name, parameters, PGRES_TUPLES_OK);
    Matches matches;
    if (core.IsKey(ordinal)) {
        // The whole row came with its key.
        if (PQntuples(result.get()) > 0) {
            ReadBinaryRowInto(result.get(), 0, matches.first);
            matches.keys.push_back(core.KeyOf(matches.first));
            matches.haveFirst = true;
        }
        return matches;
    }
    for (int i = 0; i < PQntuples(result.get()); ++i) {
        matches.keys.push_back(ReadBinary(result.get(), i, 0).integer);
    }
    return matches;
}

std::string PostgresTable::Version() {
    Core& core = *core_;
    Lock lock(core.session->mutex());
    return VersionOf(core.table(), core.session->CurrentSnapshot());
}

std::int64_t PostgresTable::Insert(const std::vector<ColumnWrite>& values, Row& stored) {
    Core& core = *core_;
    Lock lock(core.session->mutex());
    const std::vector<int> ordinals = core.OrdinalsOf(values);
    const std::string& name = core.Prepared(core.inserts[ordinals], [&] {
        std::string sql = "INSERT INTO " + core.table().quotedName;
        if (ordinals.empty()) {
            sql += " DEFAULT VALUES";
        } else {
            std::string names;
            std::string parameters;
            for (std::size_t i = 0; i < ordinals.size(); ++i) {
                names += (i == 0 ? "" : ", ") + QuoteIdentifier(core.Column(ordinals[i]));
                parameters += (i == 0 ? "$" : ", $") + std::to_string(i + 1);
            }
            sql += " (" + names + ") VALUES (" + parameters + ")";
        }
        // The stored row, serial included, comes back in the same round trip: triggers,
        // defaults and the columns' types decide what it holds.
        return StatementText{sql + " RETURNING " + core.table().selectList,
                             std::vector<Oid>(ordinals.size(), Oid{0})};
    });
    Parameters parameters;
    for (const ColumnWrite& write : values) {
        parameters.Add(write.value);
    }
    const Result result = core.Run(name, parameters, PGRES_TUPLES_OK);
    if (PQntuples(result.get()) != 1) {
        // A BEFORE trigger that returns NULL skips the row without an error.
        throw ProviderError(kIntegrityViolation, "The server stored no row: a trigger skipped it.");
    }
    Row row = ReadBinaryRow(result.get(), 0);
    const std::int64_t key = core.KeyOf(row);
    stored = std::move(row);
    return key;
}

bool PostgresTable::Update(std::int64_t key, const std::vector<ColumnWrite>& values) {
    Core& core = *core_;
    Lock lock(core.session->mutex());
    const std::vector<int> ordinals = core.OrdinalsOf(values);
    if (ordinals.empty()) {
        return core.Exists(key);  // nothing to write: only whether the row is there
    }
    const std::string& name = core.Prepared(core.updates[ordinals], [&] {
        std::string sql = "UPDATE " + core.table().quotedName + " SET ";
        for (std::size_t i = 0; i < ordinals.size(); ++i) {
            sql += (i == 0 ? "" : ", ") + QuoteIdentifier(core.Column(ordinals[i])) + " = $" +
                   std::to_string(i + 1);
        }
        sql += " WHERE " + core.table().quotedKey + " = $" + std::to_string(ordinals.size() + 1);
        std::vector<Oid> types(ordinals.size(), Oid{0});
        types.push_back(kInt8Oid);
        return StatementText{sql, types};
    });
    Parameters parameters;
    for (const ColumnWrite& write : values) {
        parameters.Add(write.value);
    }
    parameters.AddInt8(key);
    const Result result = core.Run(name, parameters, PGRES_COMMAND_OK);
    return std::strtoll(PQcmdTuples(result.get()), nullptr, 10) > 0;
}

bool PostgresTable::Delete(std::int64_t key) {
    Core& core = *core_;
    Lock lock(core.session->mutex());
    const std::string& name = core.Prepared(core.remove, [&] {
        return StatementText{"DELETE FROM " + core.table().quotedName + core.ByKey(), {kInt8Oid}};
    });
    Parameters parameters;
    parameters.AddInt8(key);
    const Result result = core.Run(name, parameters, PGRES_COMMAND_OK);
    return std::strtoll(PQcmdTuples(result.get()), nullptr, 10) > 0;
}

std::string LookupPlan(TableAccess& table, int ordinal, std::int64_t value) {
    PostgresTable::Core& core = *dynamic_cast<PostgresTable&>(table).core_;
    Lock lock(core.session->mutex());
    bool int8Parameter = false;
    const std::string& name = core.Lookup(ordinal, int8Parameter);
    // An integer is all that is spliced in, so nothing can break out of the literal.
    const Result result = core.session->Exec(
        "EXPLAIN EXECUTE " + QuoteIdentifier(name) + "(" + std::to_string(value) + ")",
        PGRES_TUPLES_OK);
    std::string plan;
    for (int i = 0; i < PQntuples(result.get()); ++i) {
        plan += PQgetvalue(result.get(), i, 0);
        plan += '\n';
    }
    return plan;
}

std::unique_ptr<ProviderConnection> OpenPostgresConnection(const ConnectionString& settings,
                                                           const char* userID,
                                                           const char* password) {
    settings.RequireKnownKeys({"Provider", "Host", "Port", "Database", "Initial Catalog", "User ID",
                               "Password", "SSL Mode", "Connect Timeout", "Application Name"});
    // libpq reads each value as a C string: a NUL would cut it short.
    for (const ConnectionString::Setting& setting : settings.settings()) {
        if (setting.value.find('\0') != std::string::npos) {
            ThrowBadSetting("The value of \"" + setting.key + "\" holds a NUL character.");
        }
    }
    const std::optional<std::string> database = settings.Get("Database");
    const std::optional<std::string> catalog = settings.Get("Initial Catalog");
    if (database && catalog && *database != *catalog) {
        ThrowBadSetting(
            "The connection string names two databases, in \"Database\" and \"Initial Catalog\".");
    }
    const std::optional<long long> port = settings.GetWholeNumber("Port", 1, 65535, "a port number");
    const int timeout = static_cast<int>(
        settings.GetWholeNumber("Connect Timeout", 0, INT_MAX / 1000, "a whole number of seconds")
            .value_or(kDefaultConnectTimeoutSeconds));
    const char* sslMode =
        Choice(settings, "SSL Mode",
               {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"});

    // With expand_dbname = 0 every value is that keyword's value only: a value such as
    // "x host=evil" is a strange database name, never another keyword.
    ConnectParameters parameters;
    auto setIfGiven = [&](const char* keyword, const std::optional<std::string>& value) {
        if (value && !value->empty()) {
            parameters.Set(keyword, *value);
        }
    };
    setIfGiven("host", settings.Get("Host"));
    if (port) {
        parameters.Set("port", std::to_string(*port));
    }
    setIfGiven("dbname", database ? database : catalog);
    setIfGiven("user",
               userID != nullptr ? std::optional<std::string>(userID) : settings.Get("User ID"));
    const std::optional<std::string> secret =
        password != nullptr ? std::optional<std::string>(password) : settings.Get("Password");
    setIfGiven("password", secret);
    if (sslMode != nullptr) {
        parameters.Set("sslmode", sslMode);
    }
    parameters.Set("application_name",
                   settings.Get("Application Name").value_or(kDefaultApplicationName));
    parameters.Set("client_encoding", "UTF8");  // the layer's narrow text is UTF-8

    OwnedConn conn = Connect(parameters, timeout, secret ? secret->c_str() : nullptr);
    // The session takes the connection over only once it exists: until then a failure to
    // make it (for want of memory) must still close the connection.
    std::shared_ptr<Session> session = std::make_shared<Session>(conn.get());
    conn.release();
    return std::make_unique<PostgresConnection>(std::move(session));
}

}  // namespace ztd::ado
