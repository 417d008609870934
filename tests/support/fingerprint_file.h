// A real SQLite file holding the Fingerprints table, seen through a raw connection of the
// test's own (the sqlite3 C API, not the library), and the store's list in the same shape so
// that the two can be compared.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "store/fingerprint_database.h"

namespace store_test {

// The table as the library expects it.
extern const char kSchema[];
// The same columns without any constraint, so that every column may hold NULL.
extern const char kNullableSchema[];

// One record or row; templates are byte strings. A NULL column of the file reads as empty.
struct Entry {
    std::int64_t serial = 0;
    std::string userID;
    std::int64_t fingerIndex = 0;
    std::string template1;
    std::string template2;
    std::string memo;
};
bool operator==(const Entry& a, const Entry& b);
inline bool operator!=(const Entry& a, const Entry& b) {
    return !(a == b);
}
std::ostream& operator<<(std::ostream& out, const Entry& entry);

// `size` bytes that differ from those of another seed, zeros included.
std::string Bytes(std::size_t size, unsigned char seed);

// The store's list in order. Fails the test when a record's index or lengths disagree with
// its place and contents.
std::vector<Entry> ListOf(const CFingerprintDatabase& store);

// Adds `entry` (its serial ignored) through the store; returns AddRecord's result.
std::int32_t AddThrough(CFingerprintDatabase& store, const Entry& entry);

class FingerprintFile {
public:
    // Creates the file at `path` holding the table made by `schema`.
    explicit FingerprintFile(std::string path, const char* schema = kSchema);
    ~FingerprintFile();
    FingerprintFile(const FingerprintFile&) = delete;
    FingerprintFile& operator=(const FingerprintFile&) = delete;

    const std::string& path() const { return path_; }
    // "Data Source=<path>", followed by `settings` when given.
    std::string ConnectionString(const std::string& settings = std::string()) const;

    // Runs `sql` on the raw connection; fails the test when the engine refuses it.
    void Exec(const std::string& sql);
    // Inserts a row with the entry's values (and its serial when not 0); returns the serial.
    std::int64_t Insert(const Entry& entry);
    // True while the file holds the table.
    bool HasTable();
    // Rows matching `where`.
    std::int64_t Count(const std::string& where = "1");
    // Every row in table order.
    std::vector<Entry> Rows();

    // Marks the file as written by a newer engine: SQLite then reads it but refuses every
    // change, whoever the process runs as (a file mode does not stop root). The store must
    // open it with "Journal Mode=DELETE", since turning it to WAL is a change too.
    void MakeReadOnly();

private:
    void OpenRaw();

    std::string path_;
    sqlite3* raw_ = nullptr;
};

}  // namespace store_test
