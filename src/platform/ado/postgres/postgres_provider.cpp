#include "platform/ado/postgres/postgres_provider.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <map>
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

// Owns the connection. Tables and row streams hold a share of it, so it is closed only
// after the last of them; the mutex keeps each call's round trips together.
class Session {
  public:
    explicit Session(PGconn* conn) : conn_(conn) {}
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

  private:
    PGconn* conn_;
    std::mutex mutex_;
    std::uint64_t names_ = 0;
};

using Lock = std::lock_guard<std::mutex>;

// `raw` when its status is `expected`; otherwise the failure it holds is thrown.
Result Expect(PGconn* conn, PGresult* raw, ExecStatusType expected) {
    Result result(raw);
    if (!result || PQresultStatus(result.get()) != expected) {
        throw PostgresError(conn, result.get());
    }
    return result;
}

// A command without parameters or rows, e.g. DECLARE or CLOSE.
void Command(PGconn* conn, const std::string& sql) {
    Expect(conn, PQexec(conn, sql.c_str()), PGRES_COMMAND_OK);
}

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

// One value of a binary-format result.
Value ReadBinary(const PGresult* result, int row, int column) {
    Value value;
    if (PQgetisnull(result, row, column)) {
        return value;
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

Row ReadBinaryRow(const PGresult* result, int row) {
    Row values;
    const int count = PQnfields(result);
    values.reserve(static_cast<std::size_t>(count));
    for (int column = 0; column < count; ++column) {
        values.push_back(ReadBinary(result, row, column));
    }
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

}  // namespace

struct PostgresTable::Core {
    std::shared_ptr<Session> session;
    std::string quotedName;
    std::vector<std::string> columns;
    std::vector<Oid> columnTypes;  // each column's type, domains resolved to their base type
    std::size_t keyIndex = 0;
    std::string quotedKey;
    std::string selectList;                       // every column in table order
    std::map<std::string, std::string> prepared;  // what a statement is for → its name

    Core() = default;
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Prepared statements live as long as the connection: the table's go with it.
    ~Core() {
        if (prepared.empty()) {
            return;
        }
        Lock lock(session->mutex());
        if (!session->Usable()) {
            return;
        }
        std::string sql;
        for (const auto& entry : prepared) {
            sql += "DEALLOCATE " + QuoteIdentifier(entry.second) + ";";
        }
        PQclear(PQexec(session->get(), sql.c_str()));
    }

    PGconn* conn() const { return session->get(); }

    const std::string& Column(int ordinal) const { return ColumnAt(columns, ordinal); }

    std::vector<int> OrdinalsOf(const std::vector<ColumnWrite>& values) const {
        return ztd::ado::OrdinalsOf(columns, values);
    }

    // The statement for `purpose`, prepared on first use and kept: these run on every change
    // and lookup of the store. Parameters of type 0 take the type the server infers.
    const std::string& Prepared(const std::string& purpose, const std::string& sql,
                                const std::vector<Oid>& parameterTypes) {
        const auto found = prepared.find(purpose);
        if (found != prepared.end()) {
            return found->second;
        }
        std::string name = session->NewName("ztd_statement_");
        Expect(conn(),
               PQprepare(conn(), name.c_str(), sql.c_str(), static_cast<int>(parameterTypes.size()),
                         parameterTypes.empty() ? nullptr : parameterTypes.data()),
               PGRES_COMMAND_OK);
        return prepared.emplace(purpose, std::move(name)).first->second;
    }

    Result Run(const std::string& name, const Parameters& parameters, ExecStatusType expected) {
        return Expect(conn(),
                      PQexecPrepared(conn(), name.c_str(), parameters.count(), parameters.values(),
                                     parameters.lengths(), parameters.formats(), kBinaryFormat),
                      expected);
    }

    std::string ByKey() const { return " WHERE " + quotedKey + " = $1"; }

    std::int64_t KeyOf(const Row& row) const {
        const Value& key = row.at(keyIndex);
        if (key.kind != Value::Kind::Integer) {
            throw ProviderError(E_UNEXPECTED, "The server returned a row without its key.");
        }
        return key.integer;
    }

    // The statement of FindKeys on column `ordinal`. An integer column compares with an
    // int8 parameter, so that any value may be asked for; the index still serves.
    const std::string& Lookup(int ordinal, bool& int8Parameter) {
        const std::string& column = Column(ordinal);
        int8Parameter = IsIntegerType(columnTypes[static_cast<std::size_t>(ordinal - 1)]);
        return Prepared("lookup " + std::to_string(ordinal),
                        "SELECT " + quotedKey + " FROM " + quotedName + " WHERE " + QuoteIdentifier(column) +
                            " = $1 ORDER BY " + quotedKey,
                        {int8Parameter ? kInt8Oid : Oid{0}});
    }

    bool Exists(std::int64_t key) {
        const std::string& name =
            Prepared("exists", "SELECT 1 FROM " + quotedName + ByKey(), {kInt8Oid});
        Parameters parameters;
        parameters.AddInt8(key);
        return PQntuples(Run(name, parameters, PGRES_TUPLES_OK).get()) > 0;
    }
};

namespace {

// Reads a cursor WITH HOLD in batches. Such a cursor lives outside any transaction, so the
// connection stays in autocommit while the stream is open: a change made between two reads
// is committed at once, not held in a transaction of the scan. The server reads the table
// once, in the scan's snapshot; the client holds one batch at a time.
class PostgresRowStream final : public RowStream {
  public:
    PostgresRowStream(std::shared_ptr<PostgresTable::Core> core, std::string cursor)
        : core_(std::move(core)), cursor_(std::move(cursor)) {}

    ~PostgresRowStream() override {
        Lock lock(core_->session->mutex());
        Close();
    }
    PostgresRowStream(const PostgresRowStream&) = delete;
    PostgresRowStream& operator=(const PostgresRowStream&) = delete;

    bool Next(std::int64_t& key, Row& row) override {
        Lock lock(core_->session->mutex());
        if (done_) {
            return false;
        }
        if (!batch_ || next_ >= PQntuples(batch_.get())) {
            const bool lastBatch =
                batch_ && PQntuples(batch_.get()) < PostgresTable::kScanBatchRows;
            batch_.reset();
            next_ = 0;
            if (!lastBatch) {
                try {
                    batch_ =
                        Expect(core_->conn(),
                               PQexecParams(core_->conn(),
                                            ("FETCH FORWARD " +
                                             std::to_string(PostgresTable::kScanBatchRows) +
                                             " FROM " + QuoteIdentifier(cursor_))
                                                .c_str(),
                                            0, nullptr, nullptr, nullptr, nullptr, kBinaryFormat),
                               PGRES_TUPLES_OK);
                } catch (...) {
                    done_ = true;
                    throw;
                }
            }
            if (!batch_ || PQntuples(batch_.get()) == 0) {
                done_ = true;
                Close();
                return false;
            }
        }
        Row values = ReadBinaryRow(batch_.get(), next_++);
        key = core_->KeyOf(values);
        row = std::move(values);
        return true;
    }

  private:
    // The server keeps a held cursor's rows until it is closed.
    void Close() {
        batch_.reset();
        if (closed_) {
            return;
        }
        closed_ = true;
        if (core_->session->Usable()) {
            PQclear(PQexec(core_->conn(), ("CLOSE " + QuoteIdentifier(cursor_)).c_str()));
        }
    }

    std::shared_ptr<PostgresTable::Core> core_;
    std::string cursor_;
    Result batch_;
    int next_ = 0;
    bool done_ = false;
    bool closed_ = false;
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
        PGconn* conn = session_->get();
        auto core = std::make_shared<PostgresTable::Core>();
        core->session = session_;
        core->quotedName = QuoteIdentifier(folded);

        // Fails with the server's own "relation ... does not exist" when there is none.
        const Result relation = Query(
            conn, "SELECT c.oid, c.relkind FROM pg_catalog.pg_class c WHERE c.oid = $1::regclass",
            {core->quotedName});
        if (PQntuples(relation.get()) != 1) {
            throw ProviderError(kNoSuchTable, "relation " + core->quotedName + " does not exist");
        }
        const std::string oid = PQgetvalue(relation.get(), 0, 0);
        const std::string kind = PQgetvalue(relation.get(), 0, 1);
        if (kind != "r" && kind != "p") {
            throw ProviderError(
                kFeatureNotAvailable,
                "\"" + folded + "\" is not a table; rows are keyed by a primary key.");
        }

        const Result columns = Query(
            conn,
            "SELECT a.attname, a.attnum, coalesce(nullif(t.typbasetype, 0::oid), a.atttypid) "
            "FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_type t ON t.oid = a.atttypid "
            "WHERE a.attrelid = $1::oid AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
            {oid});
        const Result key =
            Query(conn,
                  "SELECT array_length(conkey, 1), conkey[1] FROM "
                  "pg_catalog.pg_constraint WHERE conrelid = $1::oid AND contype = 'p'",
                  {oid});
        const std::string keyAttnum =
            PQntuples(key.get()) == 1 && std::string(PQgetvalue(key.get(), 0, 0)) == "1"
                ? PQgetvalue(key.get(), 0, 1)
                : "";
        bool haveKey = false;
        for (int i = 0; i < PQntuples(columns.get()); ++i) {
            core->columns.emplace_back(PQgetvalue(columns.get(), i, 0));
            const Oid type =
                static_cast<Oid>(std::strtoul(PQgetvalue(columns.get(), i, 2), nullptr, 10));
            core->columnTypes.push_back(type);
            if (!keyAttnum.empty() && keyAttnum == PQgetvalue(columns.get(), i, 1) &&
                IsIntegerType(type)) {
                haveKey = true;
                core->keyIndex = static_cast<std::size_t>(i);
            }
            const std::string quoted = QuoteIdentifier(core->columns.back());
            core->selectList +=
                (i == 0 ? "" : ", ") + quoted + (IsReadableType(type) ? "" : "::text");
        }
        if (!haveKey) {
            throw ProviderError(kFeatureNotAvailable,
                                "Table \"" + folded +
                                    "\" has no primary key of one integer column; rows are keyed "
                                    "by it.");
        }
        core->quotedKey = QuoteIdentifier(core->columns[core->keyIndex]);
        return std::make_unique<PostgresTable>(std::move(core));
    }

  private:
    // A catalog query with text parameters and text results.
    static Result Query(PGconn* conn, const char* sql, const std::vector<std::string>& values) {
        std::vector<const char*> pointers;
        for (const std::string& value : values) {
            pointers.push_back(value.c_str());
        }
        return Expect(conn,
                      PQexecParams(conn, sql, static_cast<int>(pointers.size()), nullptr,
                                   pointers.data(), nullptr, nullptr, kTextFormat),
                      PGRES_TUPLES_OK);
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
    return static_cast<int>(core_->columns.size());
}

const std::string& PostgresTable::ColumnName(int ordinal) const {
    return core_->Column(ordinal);
}

std::unique_ptr<RowStream> PostgresTable::ScanRows() {
    Core& core = *core_;
    Lock lock(core.session->mutex());
    std::string cursor = core.session->NewName("ztd_scan_");
    Command(core.conn(), "DECLARE " + QuoteIdentifier(cursor) + " NO SCROLL CURSOR WITH HOLD FOR SELECT " +
                             core.selectList + " FROM " + core.quotedName + " ORDER BY " +
                             core.quotedKey);
    return std::make_unique<PostgresRowStream>(core_, std::move(cursor));
}

std::vector<std::int64_t> PostgresTable::ScanKeys() {
    Core& core = *core_;
    Lock lock(core.session->mutex());
    const std::string& name = core.Prepared(
        "keys",
        "SELECT " + core.quotedKey + " FROM " + core.quotedName + " ORDER BY " + core.quotedKey,
        {});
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
    const std::string& name = core.Prepared(
        "fetch", "SELECT " + core.selectList + " FROM " + core.quotedName + core.ByKey(),
        {kInt8Oid});
    Parameters parameters;
    parameters.AddInt8(key);
    const Result result = core.Run(name, parameters, PGRES_TUPLES_OK);
    if (PQntuples(result.get()) == 0) {
        return false;
    }
    row = ReadBinaryRow(result.get(), 0);
    return true;
}

std::vector<std::int64_t> PostgresTable::FindKeys(int ordinal, std::int64_t value) {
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
    std::vector<std::int64_t> keys;
    for (int i = 0; i < PQntuples(result.get()); ++i) {
        keys.push_back(ReadBinary(result.get(), i, 0).integer);
    }
    return keys;
}

std::int64_t PostgresTable::Insert(const std::vector<ColumnWrite>& values, Row& stored) {
    Core& core = *core_;
    Lock lock(core.session->mutex());
    const std::vector<int> ordinals = core.OrdinalsOf(values);
    std::string purpose = "insert";
    std::string sql = "INSERT INTO " + core.quotedName;
    if (ordinals.empty()) {
        sql += " DEFAULT VALUES";
    } else {
        std::string names;
        std::string parameters;
        for (std::size_t i = 0; i < ordinals.size(); ++i) {
            purpose += " " + std::to_string(ordinals[i]);
            names += (i == 0 ? "" : ", ") + QuoteIdentifier(core.Column(ordinals[i]));
            parameters += (i == 0 ? "$" : ", $") + std::to_string(i + 1);
        }
        sql += " (" + names + ") VALUES (" + parameters + ")";
    }
    // The stored row, serial included, comes back in the same round trip.
    sql += " RETURNING " + core.selectList;
    const std::string& name =
        core.Prepared(purpose, sql, std::vector<Oid>(ordinals.size(), Oid{0}));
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
    std::string purpose = "update";
    std::string sql = "UPDATE " + core.quotedName + " SET ";
    for (std::size_t i = 0; i < ordinals.size(); ++i) {
        purpose += " " + std::to_string(ordinals[i]);
        sql +=
            (i == 0 ? "" : ", ") + QuoteIdentifier(core.Column(ordinals[i])) + " = $" + std::to_string(i + 1);
    }
    const std::string keyParameter = "$" + std::to_string(ordinals.size() + 1);
    sql += " WHERE " + core.quotedKey + " = " + keyParameter;
    std::vector<Oid> types(ordinals.size(), Oid{0});
    types.push_back(kInt8Oid);
    const std::string& name = core.Prepared(purpose, sql, types);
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
    const std::string& name =
        core.Prepared("delete", "DELETE FROM " + core.quotedName + core.ByKey(), {kInt8Oid});
    Parameters parameters;
    parameters.AddInt8(key);
    const Result result = core.Run(name, parameters, PGRES_COMMAND_OK);
    return std::strtoll(PQcmdTuples(result.get()), nullptr, 10) > 0;
}

std::string PostgresTable::LookupPlan(int ordinal, std::int64_t value) {
    Core& core = *core_;
    Lock lock(core.session->mutex());
    bool int8Parameter = false;
    const std::string& name = core.Lookup(ordinal, int8Parameter);
    // An integer is all that is spliced in, so nothing can break out of the literal.
    const Result result = Expect(
        core.conn(),
        PQexec(core.conn(),
               ("EXPLAIN EXECUTE " + QuoteIdentifier(name) + "(" + std::to_string(value) + ")").c_str()),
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
    return std::make_unique<PostgresConnection>(std::make_shared<Session>(conn.release()));
}

}  // namespace ztd::ado
