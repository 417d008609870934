// What the benchmark asks of a database engine: a file or database of N sample rows, the
// connection string the library opens it with, and a raw baseline that does the same work
// as the library through the engine's own C API with the same durability settings.
// One implementation per engine; the workloads know nothing else of it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bench {

// The library's record, field for field: the raw baseline loads rows into the same layout.
struct RawRecord {
    std::int32_t index;
    std::int32_t serial;
    char userID[51];
    std::uint32_t userIDLength;
    std::int32_t fingerIndex;
    std::uint8_t template1[1024];
    std::uint32_t template1Size;
    std::uint8_t template2[1024];
    std::uint32_t template2Size;
    char memo[101];
    std::uint32_t memoLength;
};

// One row's values: two templates of about 500 and 600 bytes and a 30-byte memo.
struct SampleRow {
    std::string userID;
    std::int32_t fingerIndex = 0;
    std::string template1;
    std::string template2;
    std::string memo;
};

// Row `i` (0-based) of a database of sample rows: user "user<i/10>", finger i % 10; its
// serial is i + 1. `variant` changes the template bytes, as an update does.
SampleRow MakeSample(std::int64_t i, int variant = 0);
// A row that no sample database holds (user "<prefix><k/10>"), for the add workload.
SampleRow MakeAddition(std::int64_t k, const char* prefix);

// A connection of the engine's C API, opened as the library opens its own.
class RawConnection {
public:
    virtual ~RawConnection() = default;

    // Counts the rows, then reads every row in one pass into heap records (appended to
    // `records`, which the caller frees with FreeRecords).
    virtual void Load(std::vector<RawRecord*>& records) = 0;
    // A durable insert; returns the serial the engine gave the row.
    virtual std::int64_t Insert(const SampleRow& row) = 0;
    // Durable writes of the templates and memo / a delete, by serial.
    virtual void UpdateBySerial(std::int64_t serial, const SampleRow& row) = 0;
    virtual void DeleteBySerial(std::int64_t serial) = 0;
    // The least that asking the engine anything costs, its answer read: what a refresh that
    // finds nothing changed is weighed against (Engine::PingName says what it is).
    virtual void Ping() = 0;

    // Untimed upkeep between runs, so that every run starts from the same rows.
    // Deletes the rows whose serial is above `serial`.
    virtual void DeleteAbove(std::int64_t serial) = 0;
    // Puts rows back with the serials they had (MakeSample(serial - 1)).
    virtual void Restore(const std::vector<std::int64_t>& serials) = 0;
};

void FreeRecords(std::vector<RawRecord*>& records);

class Engine {
public:
    virtual ~Engine() = default;

    virtual const char* Name() const = 0;
    // Makes a new database of `rows` sample rows (serials 1 .. rows) in `folder`.
    virtual void Create(const std::string& folder, std::int64_t rows) = 0;
    // Removes what Create made.
    virtual void Destroy() = 0;
    // The connection string that ZTD_Open takes for it, and the password to pass beside it
    // (null for none): a password never goes into the string.
    virtual std::string ConnectionString() const = 0;
    virtual const char* Password() const { return nullptr; }
    // What RawConnection::Ping runs, and whether it travels to a server: a refresh that finds
    // nothing changed is then held to about one of it.
    virtual const char* PingName() const = 0;
    virtual bool PingIsRoundTrip() const = 0;
    virtual std::unique_ptr<RawConnection> Connect() = 0;
};

std::unique_ptr<Engine> MakeSqliteEngine();

// A PostgreSQL server the benchmark may make schemas on.
struct PgServer {
    std::string host;
    std::string port;
    std::string database;
    std::string user;
    std::string password;  // empty for none
};

// Makes its tables in a schema of its own on `server`, dropped by Destroy.
std::unique_ptr<Engine> MakePostgresEngine(const PgServer& server);

}  // namespace bench
