// The SQLite backend of TestDatabase: a real SQLite file holding the Fingerprints table, seen
// through a raw connection of the test's own (the sqlite3 C API, not the library), and the
// store's list in the same shape so that the two can be compared.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/fingerprint_database.h"
#include "support/test_database.h"

namespace store_test {

// The table as the library expects it.
extern const char kSchema[];
// The same with the limits of the columns checked, as `ztdb init` makes it.
extern const char kCheckedSchema[];
// The same columns without any constraint, so that every column may hold NULL.
extern const char kNullableSchema[];

// `size` bytes that differ from those of another seed, zeros included.
std::string Bytes(std::size_t size, unsigned char seed);

// The store's list in order. Fails the test when a record's index or lengths disagree with
// its place and contents.
std::vector<Entry> ListOf(const CFingerprintDatabase& store);

// Adds `entry` (its serial ignored) through the store; returns AddRecord's result.
std::int32_t AddThrough(CFingerprintDatabase& store, const Entry& entry);

class FingerprintFile : public TestDatabase {
public:
    // Creates the file at `path` holding the table made by `schema`.
    explicit FingerprintFile(std::string path, const char* schema = kSchema);
    ~FingerprintFile() override;
    FingerprintFile(const FingerprintFile&) = delete;
    FingerprintFile& operator=(const FingerprintFile&) = delete;

    const std::string& path() const { return path_; }

    Engine engine() const override { return Engine::kSqlite; }
    // "Data Source=<path>", followed by `settings` when given.
    std::string ConnectionString(const std::string& settings = std::string()) const override;
    const char* Password() const override { return nullptr; }
    // Opening a read-only file must not turn it to WAL, since that is a change too.
    std::string ReadOnlySettings() const override { return "Journal Mode=DELETE"; }

    void Exec(const std::string& sql) override;
    std::int64_t Insert(const Entry& entry) override;
    bool HasTable() override;
    std::int64_t Count(const std::string& where = "1=1") override;
    // Every row in table order, which is the serial's.
    std::vector<Entry> Rows() override;

    std::string BytesLiteral(const std::string& bytes) const override;
    void SetNextSerial(std::int64_t serial) override;
    void CreateTable() override { Exec(schema_); }
    void RefuseChanges(const std::string& event, const std::string& condition = "",
                       const std::string& message = "refused by the test") override;
    void AllowChanges() override { Exec("DROP TRIGGER refuse"); }

    // Marks the file as written by a newer engine: SQLite then reads it but refuses every
    // change, whoever the process runs as (a file mode does not stop root). The store must
    // open it with ReadOnlySettings().
    void MakeReadOnly() override;

    // "missing.db" in the file's folder.
    std::string MissingDatabaseConnectionString() const override;
    bool MissingDatabaseExists() override;

protected:
    std::string MissingPath() const;

private:
    void OpenRaw();

    std::string path_;
    std::string schema_;
    sqlite3* raw_ = nullptr;
};

// The SQLite file of FingerprintFile, reached through the SQLite3 ODBC driver; the raw
// connection is SQLite's own as before.
class OdbcSqliteFile : public FingerprintFile {
public:
    using FingerprintFile::FingerprintFile;
    Engine engine() const override { return Engine::kOdbcSqlite; }
    // "Driver={SQLite3};Database=<path>;NoCreat=1", followed by `settings` when given.
    std::string ConnectionString(const std::string& settings = std::string()) const override;
    // The driver reads the marked file as it is and writes nothing unasked.
    std::string ReadOnlySettings() const override { return std::string(); }
    std::string MissingDatabaseConnectionString() const override;
};

}  // namespace store_test
