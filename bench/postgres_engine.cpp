// The PostgreSQL engine of the benchmark: a schema of its own on a server, holding the table
// as `ztdb init` makes it, and the raw baseline on libpq as the library's provider connects:
// binary results, prepared statements, autocommit (the server's durable commit).
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine.h"
#include "ztd_schema.h"  // the table as `ztdb init` makes it, from schema/

namespace bench {
namespace {

// The columns in table order, as the library's provider selects them.
const char kColumns[] = "Serial, UserID, FingerIndex, Template1, Template2, Memo";

// Format codes of libpq: 0 marks a parameter or result column as text, 1 as binary.
constexpr int kText = 0;
constexpr int kBinary = 1;

// Lets Result free a PGresult on each way out, an exception included. The pointers that PQgetvalue
// returns lie inside the result, so they die with it.
struct ResultClearer {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultClearer>;

// PQfinish is due even for a connection that failed to open, so OpenConnection can throw with its
// Conn still holding one.
struct ConnCloser {
    void operator()(PGconn* conn) const { PQfinish(conn); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;

// Prefers the result's own message and falls back to the connection's when there is no result or
// its message is empty, as after a failed send. The text is copied into the exception, so the
// caller's Result may free `result` during unwinding.
[[noreturn]] void Fail(PGconn* conn, const PGresult* result, const std::string& what) {
    std::string message = result != nullptr ? PQresultErrorMessage(result) : "";
    if (message.empty()) {
        message = PQerrorMessage(conn);
    }
    throw std::runtime_error("PostgreSQL: " + what + ": " + message);
}

// Takes ownership of `raw` before looking at it, so the result is freed whether this returns or
// throws. A null `raw` counts as a failure too. `expected` must be exact: a statement that returns
// rows ends in PGRES_TUPLES_OK, one that returns none in PGRES_COMMAND_OK.
Result Expect(PGconn* conn, PGresult* raw, ExecStatusType expected, const std::string& what) {
    Result result(raw);
    if (!result || PQresultStatus(result.get()) != expected) {
        Fail(conn, result.get(), what);
    }
    return result;
}

// Sends plain SQL with no parameters and text results. The SQL itself serves as the description in
// an error message.
Result Query(PGconn* conn, const std::string& sql, ExecStatusType expected) {
    return Expect(conn, PQexec(conn, sql.c_str()), expected, sql);
}

void Exec(PGconn* conn, const std::string& sql) {
    Query(conn, sql, PGRES_COMMAND_OK);
}

// Writes the low `size` bytes of `value`, most significant first, the byte order of PostgreSQL's
// binary formats. It fills from the end: 258 in 4 bytes gives 00 00 01 02.
void PutBigEndian(char* out, std::uint64_t value, int size) {
    for (int i = size - 1; i >= 0; --i) {
        out[i] = static_cast<char>(value & 0xFF);
        value >>= 8;
    }
}

// The reverse of PutBigEndian, for up to 8 bytes. The cast to unsigned char matters: a byte of
// 0x80 or more would otherwise be sign-extended where char is signed and overwrite the higher bits
// with ones.
std::uint64_t BigEndian(const char* data, int size) {
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i) {
        value = (value << 8) | static_cast<unsigned char>(data[i]);
    }
    return value;
}

// An integer column of a binary result (int4 or int8).
std::int64_t IntegerAt(const PGresult* result, int row, int column) {
    // The length tells the two types apart: Serial and FingerIndex are read as int4, COUNT(*)
    // comes as an 8-byte int8. A 4-byte value must pass through int32 to keep its sign: FF FF FF
    // FF is 4294967295 as raw bits and -1 after the cast.
    const int size = PQgetlength(result, row, column);
    const std::uint64_t bits = BigEndian(PQgetvalue(result, row, column), size);
    return size == 4 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(bits))
                     : static_cast<std::int64_t>(bits);
}

// Copies a column's bytes into a record buffer of `room` bytes; returns how many.
std::uint32_t CopyColumn(const PGresult* result, int row, int column, void* buffer,
                         std::size_t room) {
    // A NULL leaves the buffer untouched. Load has zeroed the record before, so the field then
    // reads as empty with length 0.
    if (PQgetisnull(result, row, column)) {
        return 0;
    }
    std::size_t size = static_cast<std::size_t>(PQgetlength(result, row, column));
    // Longer values are cut to `room`. For the two text fields the caller passes one byte less
    // than the array, so the zero byte at the end survives and the field stays a C string.
    if (size > room) {
        size = room;
    }
    if (size > 0) {
        std::memcpy(buffer, PQgetvalue(result, row, column), size);
    }
    return static_cast<std::uint32_t>(size);
}

// The parameters of one statement, whose types the server infers from the columns: integers
// as binary int4, text as text, bytes as they are.
class Parameters {
public:
    // Encodes the low 32 bits into a slot of this object, because libpq takes a pointer to the
    // bytes. There are two slots, which suffices for the largest statement here: Restore sends a
    // serial and a finger index.
    void Integer(std::int64_t value) {
        char* slot = integers_[integerCount_++];
        PutBigEndian(slot, static_cast<std::uint32_t>(value), 4);
        Push(slot, 4, kBinary);
    }
    // Text goes as a NUL-terminated string, for which libpq ignores the length, hence the 0. Like
    // Bytes, this keeps a pointer and no copy, so the string must outlive Run.
    void Text(const std::string& text) { Push(text.c_str(), 0, kText); }
    void Bytes(const std::string& bytes) {
        Push(bytes.data(), static_cast<int>(bytes.size()), kBinary);
    }
    // The columns of a row after the serial, in table order.
    void Row(const SampleRow& row) {
        Text(row.userID);
        Integer(row.fingerIndex);
        Bytes(row.template1);
        Bytes(row.template2);
        Text(row.memo);
    }

    // Executes a statement that Prepare has already made on this connection; the parameters must
    // have been added in the order of $1, $2 and so on. The last kBinary asks for binary results,
    // which IntegerAt relies on.
    Result Run(PGconn* conn, const char* statement, ExecStatusType expected) const {
        return Expect(conn,
                      PQexecPrepared(conn, statement, count_, values_, lengths_, formats_, kBinary),
                      expected, statement);
    }

private:
    void Push(const char* value, int length, int format) {
        values_[count_] = value;
        lengths_[count_] = length;
        formats_[count_] = format;
        ++count_;
    }

    // Six is the parameter count of the widest statement, Restore's insert. Push does not test the
    // bound, so a statement with more columns needs a larger kMost. The object must also stay
    // where it was filled: values_ holds pointers into its own integers_.
    static constexpr int kMost = 6;
    const char* values_[kMost] = {};
    int lengths_[kMost] = {};
    int formats_[kMost] = {};
    int count_ = 0;
    char integers_[2][4] = {};
    int integerCount_ = 0;
};

// A connection with the settings the provider gives its own, pointed at `schema`.
Conn OpenConnection(const PgServer& server, const std::string& schema) {
    // With the schema on the search path, the unqualified table name in each statement finds this
    // run's table and no other. The path may name a schema that does not exist yet, which Create
    // depends on: it connects first and makes the schema afterwards.
    const std::string options = "-c search_path=" + schema;
    // Keys and values are parallel arrays: position k of one belongs to position k of the other,
    // and both end in a null pointer. An empty value, such as an unset database or user, makes
    // libpq use its default.
    std::vector<const char*> keys = {
        "host", "port", "dbname", "user", "options", "client_encoding", "connect_timeout"};
    std::vector<const char*> values = {server.host.c_str(),
                                       server.port.c_str(),
                                       server.database.c_str(),
                                       server.user.c_str(),
                                       options.c_str(),
                                       "UTF8",
                                       "15"};
    if (!server.password.empty()) {
        keys.push_back("password");
        values.push_back(server.password.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    Conn conn(PQconnectdbParams(keys.data(), values.data(), 0));
    // libpq returns a null pointer only when it cannot allocate the connection; other failures
    // give an object whose status and message must be read.
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
        throw std::runtime_error("cannot connect to PostgreSQL on " + server.host + ":" +
                                 server.port + ": " +
                                 (conn ? PQerrorMessage(conn.get()) : "out of memory"));
    }
    PQsetNoticeReceiver(
        conn.get(), [](void*, const PGresult*) {}, nullptr);  // "skipping" and the like
    return conn;
}

// Passing no parameter types leaves the server to infer them from the columns. The name is known
// to this session alone, so each connection prepares its own statements.
void Prepare(PGconn* conn, const char* name, const char* sql, int parameters) {
    Expect(conn, PQprepare(conn, name, sql, parameters, nullptr), PGRES_COMMAND_OK, sql);
}

// Fills `rows` sample rows with COPY in binary form, serials 1 .. rows.
class CopyWriter {
public:
    // Starts the stream with the signature, then a zero flags word and a zero extension length, 19
    // bytes in all. The server must already be in COPY mode when the first Flush comes. `conn` is
    // borrowed.
    explicit CopyWriter(PGconn* conn) : conn_(conn) {
        static const char kHeader[] = "PGCOPY\n\377\r\n";  // 11 bytes with its NUL
        buffer_.append(kHeader, 11);
        Int(0, 4);  // flags
        Int(0, 4);  // header extension length
    }

    void Add(std::int64_t serial, const SampleRow& row) {
        // A tuple is a 2-byte field count followed by each field as a 4-byte length and its bytes.
        // The two integers therefore start with the length 4. The field order must be that of
        // kColumns, since the stream carries no names.
        Int(6, 2);
        Int(4, 4);
        Int(static_cast<std::uint64_t>(serial), 4);
        Field(row.userID);
        Int(4, 4);
        Int(static_cast<std::uint64_t>(row.fingerIndex), 4);
        Field(row.template1);
        Field(row.template2);
        Field(row.memo);
        // Checked after a complete row, so the buffer exceeds 1 MiB by less than one row and its
        // size fits the int that libpq takes.
        if (buffer_.size() >= kFlushBytes) {
            Flush();
        }
    }

    void Finish() {
        Int(0xFFFF, 2);  // the trailer: a field count of -1
        Flush();
        if (PQputCopyEnd(conn_, nullptr) != 1) {
            Fail(conn_, nullptr, "COPY end");
        }
        // PQputCopyEnd only ends the sending; whether the server accepted the rows shows in the
        // result that follows. The loop then reads up to the null pointer, which is how libpq
        // marks the command as finished and the connection as ready for the next one.
        Expect(conn_, PQgetResult(conn_), PGRES_COMMAND_OK, "COPY");
        while (PGresult* rest = PQgetResult(conn_)) {
            PQclear(rest);
        }
    }

private:
    static constexpr std::size_t kFlushBytes = 1 << 20;

    void Int(std::uint64_t value, int size) {
        char bytes[8];
        PutBigEndian(bytes, value, size);
        buffer_.append(bytes, static_cast<std::size_t>(size));
    }
    void Field(const std::string& value) {
        Int(value.size(), 4);
        buffer_ += value;
    }
    void Flush() {
        if (PQputCopyData(conn_, buffer_.data(), static_cast<int>(buffer_.size())) != 1) {
            Fail(conn_, nullptr, "COPY data");
        }
        buffer_.clear();
    }

    PGconn* conn_;
    std::string buffer_;
};

class PostgresConnection final : public RawConnection {
public:
    PostgresConnection(const PgServer& server, const std::string& schema)
        : conn_(OpenConnection(server, schema)) {}

    void Load(std::vector<RawRecord*>& records) override {
        PGconn* conn = conn_.get();
        {
            const Result count = Expect(conn,
                                        PQexecParams(conn, "SELECT COUNT(*) FROM Fingerprints", 0,
                                                     nullptr, nullptr, nullptr, nullptr, kBinary),
                                        PGRES_TUPLES_OK, "count");
            records.reserve(static_cast<std::size_t>(IntegerAt(count.get(), 0, 0)));
        }
        // One query in key order whose rows libpq hands over one at a time as the server
        // sends them (single-row mode): no round trip per batch and no copy of the whole
        // result, the fastest read of a table that libpq offers.
        const std::string select =
            std::string("SELECT ") + kColumns + " FROM Fingerprints ORDER BY Serial";
        if (!PQsendQueryParams(conn, select.c_str(), 0, nullptr, nullptr, nullptr, nullptr,
                               kBinary) ||
            !PQsetSingleRowMode(conn)) {
            Fail(conn, nullptr, select);
        }
        std::string failure;
        while (PGresult* raw = PQgetResult(conn)) {
            const Result each(raw);
            const ExecStatusType status = PQresultStatus(raw);
            if (status == PGRES_TUPLES_OK) {
                continue;  // the end of the rows
            }
            if (status != PGRES_SINGLE_TUPLE) {
                failure = PQresultErrorMessage(raw);
                continue;  // every result is taken before the connection is used again
            }
            auto* record = static_cast<RawRecord*>(std::malloc(sizeof(RawRecord)));
            if (record == nullptr) {
                throw std::bad_alloc();
            }
            std::memset(record, 0, sizeof(RawRecord));
            record->index = static_cast<std::int32_t>(records.size());
            record->serial = static_cast<std::int32_t>(IntegerAt(raw, 0, 0));
            record->userIDLength = CopyColumn(raw, 0, 1, record->userID, sizeof record->userID - 1);
            record->fingerIndex = static_cast<std::int32_t>(IntegerAt(raw, 0, 2));
            record->template1Size =
                CopyColumn(raw, 0, 3, record->template1, sizeof record->template1);
            record->template2Size =
                CopyColumn(raw, 0, 4, record->template2, sizeof record->template2);
            record->memoLength = CopyColumn(raw, 0, 5, record->memo, sizeof record->memo - 1);
            records.push_back(record);
        }
        if (!failure.empty()) {
            throw std::runtime_error("PostgreSQL: " + select + ": " + failure);
        }
    }

    std::int64_t Insert(const SampleRow& row) override {
        Prepared(insertPrepared_, "insert",
                 "INSERT INTO Fingerprints (UserID, FingerIndex, Template1, Template2, Memo)"
                 " VALUES ($1, $2, $3, $4, $5) RETURNING Serial",
                 5);
        Parameters parameters;
        parameters.Row(row);
        // RETURNING makes the insert deliver a row, so success is PGRES_TUPLES_OK here, unlike the
        // update and the delete.
        const Result result = parameters.Run(conn_.get(), "insert", PGRES_TUPLES_OK);
        if (PQntuples(result.get()) != 1) {
            throw std::runtime_error("the insert returned no serial");
        }
        return IntegerAt(result.get(), 0, 0);
    }

    void UpdateBySerial(std::int64_t serial, const SampleRow& row) override {
        Prepared(updatePrepared_, "update",
                 "UPDATE Fingerprints SET Template1 = $1, Template2 = $2, Memo = $3"
                 " WHERE Serial = $4",
                 4);
        // The order of these calls assigns $1 to $4, so the serial comes last as in the WHERE
        // clause.
        Parameters parameters;
        parameters.Bytes(row.template1);
        parameters.Bytes(row.template2);
        parameters.Text(row.memo);
        parameters.Integer(serial);
        RequireOneRow(parameters.Run(conn_.get(), "update", PGRES_COMMAND_OK), "update");
    }

    void DeleteBySerial(std::int64_t serial) override {
        Prepared(deletePrepared_, "delete", "DELETE FROM Fingerprints WHERE Serial = $1", 1);
        Parameters parameters;
        parameters.Integer(serial);
        RequireOneRow(parameters.Run(conn_.get(), "delete", PGRES_COMMAND_OK), "delete");
    }

    // One round trip in the simple protocol, as the library asks the server for its snapshot.
    void Ping() override {
        const Result result(PQexec(conn_.get(), "SELECT 1"));
        if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK ||
            PQntuples(result.get()) != 1) {
            Fail(conn_.get(), result.get(), "SELECT 1");
        }
    }

    void DeleteAbove(std::int64_t serial) override {
        Exec(conn_.get(), "DELETE FROM Fingerprints WHERE Serial > " + std::to_string(serial));
    }

    void Restore(const std::vector<std::int64_t>& serials) override {
        PGconn* conn = conn_.get();
        Prepared(restorePrepared_, "restore",
                 "INSERT INTO Fingerprints (Serial, UserID, FingerIndex, Template1, Template2,"
                 " Memo) VALUES ($1, $2, $3, $4, $5, $6)",
                 6);
        // One transaction for all rows, so the server commits once and not per row. Each row is
        // rebuilt with the default variant, which gives back the bytes Create stored. An insert
        // with a serial still present would fail on a unique key.
        Exec(conn, "BEGIN");
        for (const std::int64_t serial : serials) {
            const SampleRow row = MakeSample(serial - 1);
            Parameters parameters;
            parameters.Integer(serial);
            parameters.Row(row);
            parameters.Run(conn, "restore", PGRES_COMMAND_OK);
        }
        Exec(conn, "COMMIT");
    }

private:
    void Prepared(bool& done, const char* name, const char* sql, int parameters) {
        // `done` is set after Prepare returns, so a failed attempt is tried again at the next
        // call. The flag belongs to one name; preparing the same name twice in a session is an
        // error.
        if (!done) {
            Prepare(conn_.get(), name, sql, parameters);
            done = true;
        }
    }

    // The baseline must do the work it is compared for.
    static void RequireOneRow(const Result& result, const char* what) {
        // The server reports the count as text. A serial that matches no row gives "0" without any
        // SQL error, so this is what catches it.
        const std::string changed = PQcmdTuples(result.get());
        if (changed != "1") {
            throw std::runtime_error(std::string(what) + " changed " + changed + " rows");
        }
    }

    Conn conn_;
    bool insertPrepared_ = false;
    bool updatePrepared_ = false;
    bool deletePrepared_ = false;
    bool restorePrepared_ = false;
};

// The library's connection strings have no key for a search path, so the schema reaches its
// connections through libpq's PGOPTIONS, set while the schema exists.
class LibpqOptions {
public:
    void Point(const std::string& schema) {
        // Remembers the value from before the first call alone. A second Point without a Restore
        // between them would otherwise save the benchmark's own setting as the original. The
        // variable is process-wide and is inherited by the child that MeasureMemory starts.
        if (!saved_) {
            const char* before = std::getenv("PGOPTIONS");
            present_ = before != nullptr;
            before_ = present_ ? before : "";
            saved_ = true;
        }
        setenv("PGOPTIONS", ("-c search_path=" + schema).c_str(), 1);
    }
    void Restore() {
        if (!saved_) {
            return;
        }
        // A variable that was set but empty is put back as empty, one that was absent is removed.
        if (present_) {
            setenv("PGOPTIONS", before_.c_str(), 1);
        } else {
            unsetenv("PGOPTIONS");
        }
        saved_ = false;
    }

private:
    bool saved_ = false;
    bool present_ = false;
    std::string before_;
};

class PostgresEngine final : public Engine {
public:
    explicit PostgresEngine(const PgServer& server)
        : server_(server), schema_("ztd_bench_" + std::to_string(getpid())) {}
    ~PostgresEngine() override {
        // A destructor that lets an exception out ends the program, so a failing drop is swallowed
        // here; RunEngine calls Destroy itself and does see its errors.
        try {
            Destroy();
        } catch (...) {
            // A schema left behind on a lost server goes with the server.
        }
    }

    const char* Name() const override { return "PostgreSQL"; }

    void Create(const std::string& /*folder*/, std::int64_t rows) override {
        Destroy();
        const Conn conn = OpenConnection(server_, schema_);
        PGconn* c = conn.get();
        Exec(c, "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");  // what an interrupted run left
        Exec(c, "CREATE SCHEMA " + schema_);
        // Set as soon as the schema exists, so a failure in any later step still gets it dropped
        // by Destroy.
        created_ = true;
        // Made and filled in one transaction, so that COPY may write the rows frozen.
        Exec(c, "BEGIN");
        Exec(c, ZTD_POSTGRES_SCHEMA);
        Query(c,
              std::string("COPY Fingerprints (") + kColumns +
                  ") FROM STDIN WITH (FORMAT binary, FREEZE)",
              PGRES_COPY_IN);
        CopyWriter writer(c);
        for (std::int64_t i = 0; i < rows; ++i) {
            writer.Add(i + 1, MakeSample(i));
        }
        writer.Finish();
        // The rows came with their serials: the identity goes on after them.
        Query(c,
              "SELECT setval(pg_get_serial_sequence('fingerprints', 'serial'), " +
                  std::to_string(rows) + ")",
              PGRES_TUPLES_OK);
        Exec(c, "COMMIT");
        // Statistics and the visibility map, as a table that has been in use would have.
        Exec(c, "VACUUM (ANALYZE) Fingerprints");
        // Last, when the table is complete. From here on the connections that the library opens
        // find this schema.
        options_.Point(schema_);
    }

    void Destroy() override {
        if (!created_) {
            return;
        }
        // The environment is put back before connecting, so it is restored even if the server is
        // gone. created_ stays true when the drop throws, which lets a later call try again.
        options_.Restore();
        const Conn conn = OpenConnection(server_, schema_);
        Exec(conn.get(), "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
        created_ = false;
    }

    // The keys that the tests' connection strings have; an unset one takes libpq's default.
    std::string ConnectionString() const override {
        std::string text = "Provider=PostgreSQL;Host=" + server_.host + ";Port=" + server_.port;
        if (!server_.database.empty()) {
            text += ";Database=" + server_.database;
        }
        if (!server_.user.empty()) {
            text += ";User ID=" + server_.user;
        }
        return text;
    }

    const char* Password() const override {
        return server_.password.empty() ? nullptr : server_.password.c_str();
    }

    const char* PingName() const override { return "SELECT 1 through libpq, one round trip"; }
    bool PingIsRoundTrip() const override { return true; }

    std::unique_ptr<RawConnection> Connect() override {
        return std::make_unique<PostgresConnection>(server_, schema_);
    }

private:
    PgServer server_;
    std::string schema_;
    bool created_ = false;
    LibpqOptions options_;
};

}  // namespace

std::unique_ptr<Engine> MakePostgresEngine(const PgServer& server) {
    return std::make_unique<PostgresEngine>(server);
}

}  // namespace bench
