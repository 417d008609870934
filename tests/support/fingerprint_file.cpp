#include "support/fingerprint_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <utility>

#include "platform/ado/connection_string.h"
#include "support/test_schemas.h"

namespace store_test {

const char kSchema[] =
    "CREATE TABLE Fingerprints (Serial INTEGER PRIMARY KEY AUTOINCREMENT, UserID TEXT NOT NULL,"
    " FingerIndex INTEGER NOT NULL, Template1 BLOB, Template2 BLOB, Memo TEXT,"
    " UNIQUE (UserID, FingerIndex));";

const char kCheckedSchema[] = ZTD_SQLITE_SCHEMA;

// Serial is no primary key here, so it is separate from the rowid and, like the other columns, may
// be NULL or repeated.
const char kNullableSchema[] =
    "CREATE TABLE Fingerprints (Serial INTEGER, UserID TEXT, FingerIndex INTEGER,"
    " Template1 BLOB, Template2 BLOB, Memo TEXT);";

bool operator==(const Entry& a, const Entry& b) {
    return a.serial == b.serial && a.userID == b.userID && a.fingerIndex == b.fingerIndex &&
           a.template1 == b.template1 && a.template2 == b.template2 && a.memo == b.memo;
}

namespace {

// Shows the size and at most six bytes: Bytes(8, 0) prints as 8 bytes [00 07 0e 15 1c 23 ...]. The
// cast through unsigned char keeps 0xEE from being sign-extended to ffffffee.
void PrintBytes(std::ostream& out, const std::string& bytes) {
    out << bytes.size() << " bytes";
    if (!bytes.empty()) {
        out << " [";
        for (std::size_t i = 0; i < bytes.size() && i < 6; ++i) {
            out << (i > 0 ? " " : "") << std::hex << std::setw(2) << std::setfill('0')
                << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << std::dec;
        }
        out << (bytes.size() > 6 ? " ...]" : "]");
    }
}

// NULL and zero-length values both become an empty string, so Rows cannot tell them apart; Count
// with an IS NULL condition can.
std::string ColumnBytes(sqlite3_stmt* statement, int column) {
    const void* data = sqlite3_column_blob(statement, column);
    const int size = sqlite3_column_bytes(statement, column);
    return data != nullptr ? std::string(static_cast<const char*>(data), size) : std::string();
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Entry& entry) {
    out << "{serial " << entry.serial << ", user \"" << entry.userID << "\", finger "
        << entry.fingerIndex << ", template1 ";
    PrintBytes(out, entry.template1);
    out << ", template2 ";
    PrintBytes(out, entry.template2);
    return out << ", memo \"" << entry.memo << "\"}";
}

// Each byte is 7 more than the last, modulo 256: Bytes(3, 250) gives fa 01 08. The same arguments
// give the same bytes again.
std::string Bytes(std::size_t size, unsigned char seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(static_cast<unsigned char>(seed + i * 7));
    }
    return bytes;
}

std::vector<Entry> ListOf(const CFingerprintDatabase& store) {
    std::vector<Entry> list;
    for (std::int32_t i = 0; i < store.Count(); ++i) {
        const FingerprintRecord& record = store.At(i);
        EXPECT_EQ(store.list().PositionOf(&record), i) << "record at position " << i;
        EXPECT_EQ(record.userIDLength, std::strlen(record.userID)) << "record at position " << i;
        EXPECT_EQ(record.memoLength, std::strlen(record.memo)) << "record at position " << i;
        list.push_back(
            {record.serial, record.userID, record.fingerIndex,
             std::string(reinterpret_cast<const char*>(record.template1), record.template1Size),
             std::string(reinterpret_cast<const char*>(record.template2), record.template2Size),
             record.memo});
    }
    return list;
}

// entry.serial is not passed on. The user ID and memo go as C strings and so end at an embedded
// NUL, while the templates carry their sizes.
std::int32_t AddThrough(CFingerprintDatabase& store, const Entry& entry) {
    return store.AddRecord(entry.userID.c_str(), static_cast<std::int32_t>(entry.fingerIndex),
                           reinterpret_cast<const std::uint8_t*>(entry.template1.data()),
                           static_cast<std::uint32_t>(entry.template1.size()),
                           reinterpret_cast<const std::uint8_t*>(entry.template2.data()),
                           static_cast<std::uint32_t>(entry.template2.size()), entry.memo.c_str());
}

FingerprintFile::FingerprintFile(std::string path, const char* schema)
    : path_(std::move(path)), schema_(schema) {
    OpenRaw();
    Exec(schema_);
}

FingerprintFile::~FingerprintFile() {
    sqlite3_close(raw_);
}

void FingerprintFile::OpenRaw() {
    if (sqlite3_open_v2(path_.c_str(), &raw_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << path_ << ": " << sqlite3_errmsg(raw_);
    }
    // The store's connection may hold the file for a moment; waiting is not what is tested.
    sqlite3_busy_timeout(raw_, 5000);
}

std::string FingerprintFile::ConnectionString(const std::string& settings) const {
    return "Data Source=" + path_ + (settings.empty() ? "" : ";" + settings);
}

void FingerprintFile::Exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(raw_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << (message != nullptr ? message : "");
    }
    sqlite3_free(message);
}

std::int64_t FingerprintFile::Insert(const Entry& entry) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(raw_,
                       "INSERT INTO Fingerprints (Serial, UserID, FingerIndex, Template1,"
                       " Template2, Memo) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                       -1, &statement, nullptr);
    // Serial 0 leaves the parameter unbound, which SQLite takes as NULL; an INTEGER PRIMARY KEY
    // then gets an automatic number, found in the return value.
    if (entry.serial != 0) {
        sqlite3_bind_int64(statement, 1, entry.serial);
    }
    sqlite3_bind_text(statement, 2, entry.userID.data(), static_cast<int>(entry.userID.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement, 3, entry.fingerIndex);
    // data() of an empty string is not null, so an empty template is stored as a zero-length blob,
    // not as NULL.
    sqlite3_bind_blob(statement, 4, entry.template1.data(),
                      static_cast<int>(entry.template1.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(statement, 5, entry.template2.data(),
                      static_cast<int>(entry.template2.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 6, entry.memo.data(), static_cast<int>(entry.memo.size()),
                      SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(raw_);
    sqlite3_finalize(statement);
    return sqlite3_last_insert_rowid(raw_);
}

bool FingerprintFile::HasTable() {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(raw_, "SELECT 1 FROM sqlite_schema WHERE name = 'Fingerprints'", -1,
                       &statement, nullptr);
    const bool found = sqlite3_step(statement) == SQLITE_ROW;
    sqlite3_finalize(statement);
    return found;
}

// The condition is pasted into the SQL as it stands: 1 counts every row, and BytesLiteral can
// supply a blob to compare with.
std::int64_t FingerprintFile::Count(const std::string& where) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw_, ("SELECT COUNT(*) FROM Fingerprints WHERE " + where).c_str(),
                                 -1, &statement, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(raw_);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW) << sqlite3_errmsg(raw_);
    const std::int64_t count = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return count;
}

// Rowid order stays defined even where Serial is NULL or repeated, as kNullableSchema allows; a
// NULL Serial reads as 0.
std::vector<Entry> FingerprintFile::Rows() {
    std::vector<Entry> rows;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw_,
                                 "SELECT Serial, UserID, FingerIndex, Template1, Template2, Memo"
                                 " FROM Fingerprints ORDER BY rowid",
                                 -1, &statement, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(raw_);
    int rc = SQLITE_ERROR;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        rows.push_back({sqlite3_column_int64(statement, 0), ColumnBytes(statement, 1),
                        sqlite3_column_int64(statement, 2), ColumnBytes(statement, 3),
                        ColumnBytes(statement, 4), ColumnBytes(statement, 5)});
    }
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(raw_);
    sqlite3_finalize(statement);
    return rows;
}

// Bytes 0a ff give x'0aff'. Without the unsigned casts a byte above 0x7f could be negative and
// index before the table.
std::string FingerprintFile::BytesLiteral(const std::string& bytes) const {
    static const char digits[] = "0123456789abcdef";
    std::string literal = "x'";
    for (const char c : bytes) {
        literal += digits[static_cast<unsigned char>(c) >> 4];
        literal += digits[static_cast<unsigned char>(c) & 15];
    }
    return literal + "'";
}

// SetNextSerial(100) records 99, so the next automatic serial is 100, provided no row already has
// a serial that high. The entry is deleted and inserted because it may not exist before the first
// row. The table must use AUTOINCREMENT, or sqlite_sequence may be missing.
void FingerprintFile::SetNextSerial(std::int64_t serial) {
    // AUTOINCREMENT hands out one more than the largest serial it has recorded.
    Exec(
        "DELETE FROM sqlite_sequence WHERE name = 'Fingerprints';"
        " INSERT INTO sqlite_sequence (name, seq) VALUES ('Fingerprints', " +
        std::to_string(serial - 1) + ")");
}

// The trigger is kept in the file, so it stops the store's connection too. With event INSERT and
// condition NEW.FingerIndex = 3, only inserts for finger 3 fail; an empty condition refuses every
// such event. A single quote in the message must be doubled, and the fixed trigger name allows one
// call per file.
void FingerprintFile::RefuseChanges(const std::string& event, const std::string& condition,
                                    const std::string& message) {
    Exec("CREATE TRIGGER refuse BEFORE " + event + " ON Fingerprints" +
         (condition.empty() ? "" : " WHEN " + condition) + " BEGIN SELECT RAISE(ABORT, '" +
         message + "'); END;");
}

std::string FingerprintFile::MissingPath() const {
    return (std::filesystem::path(path_).parent_path() / "missing.db").string();
}

std::string FingerprintFile::MissingDatabaseConnectionString() const {
    return "Data Source=" + MissingPath();
}

bool FingerprintFile::MissingDatabaseExists() {
    return std::filesystem::exists(MissingPath());
}

std::string OdbcSqliteFile::ConnectionString(const std::string& settings) const {
    // NoCreat: a file that is not there is a failure, as the SQLite provider's open is.
    return std::string("Driver={") + OdbcDriverOf(engine()) +
           "};Database=" + ztd::ado::ConnectionString::Quote(path()) + ";NoCreat=1" +
           (settings.empty() ? "" : ";" + settings);
}

std::string OdbcSqliteFile::MissingDatabaseConnectionString() const {
    return std::string("Driver={") + OdbcDriverOf(engine()) +
           "};Database=" + ztd::ado::ConnectionString::Quote(MissingPath()) + ";NoCreat=1";
}

void FingerprintFile::MakeReadOnly() {
    // Closed before the header is edited, so that no open connection works from a cached copy of
    // it.
    sqlite3_close(raw_);
    raw_ = nullptr;
    {
        // Byte 18 of the header is the file's write version.
        std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
        // SQLite treats a write version above 2 as read-only; the read version in byte 19 stays
        // unchanged, so rows can still be read.
        file.seekp(18);
        file.put('\x03');
        EXPECT_TRUE(file.good()) << "cannot mark " << path_;
    }
    // Runs after the stream's scope has ended and its byte is written out; from here Rows still
    // works, but Exec and Insert cannot change the file.
    OpenRaw();
}

}  // namespace store_test
