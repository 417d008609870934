// The SQLite engine of the benchmark: a database file, and the raw baseline on the sqlite3
// C API with the settings the library runs with on a file that `ztdb init` made (WAL, kept in
// the file; synchronous FULL; 5 s busy timeout).
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine.h"
#include "ztd_schema.h"  // the table as `ztdb init` makes it, from schema/

namespace bench {
namespace {

// Runs the benchmark's work directly against a SQLite file, so the library's timings have
// something to be compared with. The engine object builds the file, filling it in one transaction,
// and removes it again; the connections it hands out open that same path, so Create has to come
// before Connect. A connection prepares each timed write on first use and keeps it, so later calls
// pay only for binding, stepping and resetting. Failures surface as std::runtime_error carrying
// SQLite's own message.
[[noreturn]] void Fail(sqlite3* db, const std::string& what) {
    throw std::runtime_error(what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "no handle"));
}

void Exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        Fail(db, sql);
    }
}

// Owns one prepared statement. Text and Blob bind with SQLITE_STATIC, so SQLite keeps only the
// pointer: the bound strings must stay alive and unchanged until Run returns, and must be bound
// anew before the next Run.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr) !=
            SQLITE_OK) {
            Fail(db, sql);
        }
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    sqlite3_stmt* get() const { return statement_; }
    void Text(int index, const std::string& text) {
        sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_STATIC);
    }
    void Blob(int index, const std::string& bytes) {
        sqlite3_bind_blob(statement_, index, bytes.data(), static_cast<int>(bytes.size()),
                          SQLITE_STATIC);
    }
    void Integer(int index, std::int64_t value) { sqlite3_bind_int64(statement_, index, value); }
    // Runs to the end; the change is committed when it returns.
    void Run() {
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(statement_)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) {
            Fail(db_, "step");
        }
        // Binding to a statement that has been stepped but not reset is an error, so this makes it
        // ready for the next row. A reset keeps the old bindings.
        sqlite3_reset(statement_);
    }

private:
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

// Takes five consecutive parameters from `first`: with 1 the memo lands on ?5, with 2 on ?6, which
// leaves ?1 free for a serial.
void BindRow(Statement& statement, const SampleRow& row, int first) {
    statement.Text(first, row.userID);
    statement.Integer(first + 1, row.fingerIndex);
    statement.Blob(first + 2, row.template1);
    statement.Blob(first + 3, row.template2);
    statement.Text(first + 4, row.memo);
}

sqlite3* OpenFile(const std::string& path, bool create) {
    sqlite3* db = nullptr;
    // Without the create flag a missing file is an error instead of a new, empty database.
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        // A failed open usually still yields a handle. The message belongs to it, so it is copied
        // before the close.
        std::string message = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + path + ": " + message);
    }
    sqlite3_busy_timeout(db, 5000);
    Exec(db, "PRAGMA journal_mode = WAL");
    Exec(db, "PRAGMA synchronous = FULL");
    return db;
}

// Copies a column's bytes into a record buffer of `room` bytes; returns how many.
std::uint32_t CopyColumn(sqlite3_stmt* statement, int column, void* buffer, std::size_t room) {
    // For a NULL column the pointer is null and the size 0, so the copy below is skipped.
    const void* data = sqlite3_column_blob(statement, column);
    std::size_t size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
    if (size > room) {
        size = room;
    }
    if (size > 0) {
        std::memcpy(buffer, data, size);
    }
    return static_cast<std::uint32_t>(size);
}

// Holds one handle and the statements cached on it. Each cached statement stays null until the
// first call that needs it.
class SqliteConnection final : public RawConnection {
public:
    explicit SqliteConnection(const std::string& path) : db_(OpenFile(path, false)) {}
    ~SqliteConnection() override {
        // Members are destroyed only after this body, yet sqlite3_close refuses a handle that
        // still has statements, so they are finalized here first.
        insert_.reset();
        update_.reset();
        remove_.reset();
        version_.reset();
        sqlite3_close(db_);
    }
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    void Load(std::vector<RawRecord*>& records) override {
        {
            Statement count(db_, "SELECT COUNT(*) FROM Fingerprints");
            if (sqlite3_step(count.get()) != SQLITE_ROW) {
                Fail(db_, "count");
            }
            // The count only sizes the vector; the scan decides how many records are loaded.
            records.reserve(static_cast<std::size_t>(sqlite3_column_int64(count.get(), 0)));
        }
        Statement scan(db_,
                       "SELECT Serial, UserID, FingerIndex, Template1, Template2, Memo"
                       " FROM Fingerprints ORDER BY rowid");
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(scan.get())) == SQLITE_ROW) {
            auto* record = static_cast<RawRecord*>(std::malloc(sizeof(RawRecord)));
            if (record == nullptr) {
                throw std::bad_alloc();
            }
            // Zeroing supplies the terminators: text is copied with one byte less room than its
            // buffer. A 60-byte user ID would be cut to 50 bytes, with length 50 and a NUL in the
            // 51st.
            std::memset(record, 0, sizeof(RawRecord));
            sqlite3_stmt* s = scan.get();
            // Taken before the push, so it equals the record's position in the vector, even if the
            // caller passed one that already held records.
            record->index = static_cast<std::int32_t>(records.size());
            record->serial = sqlite3_column_int(s, 0);
            record->userIDLength = CopyColumn(s, 1, record->userID, sizeof record->userID - 1);
            record->fingerIndex = sqlite3_column_int(s, 2);
            record->template1Size = CopyColumn(s, 3, record->template1, sizeof record->template1);
            record->template2Size = CopyColumn(s, 4, record->template2, sizeof record->template2);
            record->memoLength = CopyColumn(s, 5, record->memo, sizeof record->memo - 1);
            records.push_back(record);
        }
        if (rc != SQLITE_DONE) {
            Fail(db_, "scan");
        }
    }

    std::int64_t Insert(const SampleRow& row) override {
        if (!insert_) {
            insert_ = std::make_unique<Statement>(
                db_,
                "INSERT INTO Fingerprints (UserID, FingerIndex, Template1, Template2, Memo)"
                " VALUES (?1, ?2, ?3, ?4, ?5)");
        }
        BindRow(*insert_, row, 1);
        insert_->Run();
        // The rowid serves as the serial. It is kept per connection, so it must be read before
        // another insert on this handle.
        return sqlite3_last_insert_rowid(db_);
    }

    void UpdateBySerial(std::int64_t serial, const SampleRow& row) override {
        if (!update_) {
            update_ = std::make_unique<Statement>(
                db_,
                "UPDATE Fingerprints SET Template1 = ?1, Template2 = ?2, Memo = ?3"
                " WHERE Serial = ?4");
        }
        update_->Blob(1, row.template1);
        update_->Blob(2, row.template2);
        update_->Text(3, row.memo);
        update_->Integer(4, serial);
        update_->Run();
        RequireOneChange("update");
    }

    void DeleteBySerial(std::int64_t serial) override {
        if (!remove_) {
            remove_ =
                std::make_unique<Statement>(db_, "DELETE FROM Fingerprints WHERE Serial = ?1");
        }
        remove_->Integer(1, serial);
        remove_->Run();
        RequireOneChange("delete");
    }

    // The counter that tells a connection whether others wrote the file, as a refresh asks.
    void Ping() override {
        if (!version_) {
            version_ = std::make_unique<Statement>(db_, "PRAGMA data_version");
        }
        if (sqlite3_step(version_->get()) != SQLITE_ROW) {
            Fail(db_, "PRAGMA data_version");
        }
        static_cast<void>(sqlite3_column_int64(version_->get(), 0));  // the answer is read
        // Without the reset, the next Ping would step past this single row to SQLITE_DONE and
        // report a failure.
        sqlite3_reset(version_->get());
    }

    // Prepared afresh on each call, since this is not timed. Matching no rows is fine here, unlike
    // in DeleteBySerial.
    void DeleteAbove(std::int64_t serial) override {
        Statement statement(db_, "DELETE FROM Fingerprints WHERE Serial > ?1");
        statement.Integer(1, serial);
        statement.Run();
    }

    void Restore(const std::vector<std::int64_t>& serials) override {
        // One transaction for the whole list: under synchronous FULL, a commit per row would cost
        // a sync per row.
        Exec(db_, "BEGIN");
        {
            Statement statement(db_,
                                "INSERT INTO Fingerprints (Serial, UserID, FingerIndex, Template1,"
                                " Template2, Memo) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
            for (const std::int64_t serial : serials) {
                const SampleRow row = MakeSample(serial - 1);
                statement.Integer(1, serial);
                BindRow(statement, row, 2);
                statement.Run();
            }
        }
        Exec(db_, "COMMIT");
    }

private:
    // The baseline must do the work it is compared for.
    void RequireOneChange(const char* what) const {
        // Counts the rows of the latest finished write on this handle, so it must directly follow
        // Run. A serial that is not in the table gives 0 and throws.
        if (sqlite3_changes64(db_) != 1) {
            throw std::runtime_error(std::string(what) + " changed " +
                                     std::to_string(sqlite3_changes64(db_)) + " rows");
        }
    }

    sqlite3* db_;
    std::unique_ptr<Statement> insert_;
    std::unique_ptr<Statement> update_;
    std::unique_ptr<Statement> remove_;
    std::unique_ptr<Statement> version_;
};

// A non-empty path_ marks that there are files to remove, which lets Destroy run repeatedly, from
// Create and the destructor as well.
class SqliteEngine final : public Engine {
public:
    ~SqliteEngine() override { Destroy(); }

    const char* Name() const override { return "SQLite"; }

    void Create(const std::string& folder, std::int64_t rows) override {
        Destroy();
        // For example, folder "/tmp" and 1000 rows give "/tmp/bench-1000.db".
        path_ = folder + "/bench-" + std::to_string(rows) + ".db";
        RemoveFiles();  // what an interrupted run left
        sqlite3* db = OpenFile(path_, true);
        try {
            Exec(db, ZTD_SQLITE_SCHEMA);
            Exec(db, "BEGIN");
            {
                // No serial is bound: the new table is relied on to number the rows in insertion
                // order, so sample i gets serial i + 1. The inner scope finalizes the statement
                // before the commit and the close.
                Statement insert(db,
                                 "INSERT INTO Fingerprints (UserID, FingerIndex, Template1,"
                                 " Template2, Memo) VALUES (?1, ?2, ?3, ?4, ?5)");
                for (std::int64_t i = 0; i < rows; ++i) {
                    const SampleRow row = MakeSample(i);  // bound without a copy: kept alive
                    BindRow(insert, row, 1);
                    insert.Run();
                }
            }
            Exec(db, "COMMIT");
            // Moves the filled log into the database file and cuts the log to zero length, so the
            // first run does not inherit it. It has to follow the COMMIT.
            Exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
        } catch (...) {
            // Unwinding has already finalized the insert, so the handle can close. path_ stays
            // set, so Destroy still removes the partly filled file.
            sqlite3_close(db);
            throw;
        }
        sqlite3_close(db);
    }

    void Destroy() override {
        if (!path_.empty()) {
            RemoveFiles();
            path_.clear();
        }
    }

    std::string ConnectionString() const override { return "Data Source=" + path_; }
    const char* PingName() const override { return "PRAGMA data_version through sqlite3"; }
    bool PingIsRoundTrip() const override { return false; }

    std::unique_ptr<RawConnection> Connect() override {
        return std::make_unique<SqliteConnection>(path_);
    }

private:
    void RemoveFiles() const {
        // The log and shared-memory files go with the database, as a leftover log must not be
        // paired with a new file of the same name. A file that does not exist is ignored.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::remove((path_ + suffix).c_str());
        }
    }

    std::string path_;
};

}  // namespace

std::unique_ptr<Engine> MakeSqliteEngine() {
    return std::make_unique<SqliteEngine>();
}

}  // namespace bench
