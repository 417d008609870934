// The row stream of a SQLite table: its scan statement stepped row by row, and handed back
// to the table for the next scan when the stream goes.
#include "sqlite_row_stream.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ado/hresults.h"
#include "platform/ado/sqlite/sqlite_errors.h"
#include "platform/ado/sqlite/sqlite_snapshot.h"
#include "sqlite_connection.h"
#include "sqlite_table_core.h"
#include "sqlite_values.h"

namespace ztd::ado {

namespace {

// Steps one statement of the table row by row. It holds the table's state, so it may
// outlive the table and the connection.
class SqliteRowStream final : public RowStream {
public:
    SqliteRowStream(std::shared_ptr<SqliteTable::Core> core, Statement statement)
        : core_(std::move(core)), statement_(std::move(statement)) {}

    ~SqliteRowStream() override {
        HandleLock lock(core_->db);
        sqlite3_reset(statement_.get());
        if (!core_->scan) {
            core_->scan = std::move(statement_);  // the next scan reuses it
        }
    }

    SqliteRowStream(const SqliteRowStream&) = delete;
    SqliteRowStream& operator=(const SqliteRowStream&) = delete;

    bool NextView(std::int64_t& key, RowView& row) override {
        // Stepping a finished statement would start it again.
        if (done_) {
            return false;
        }
        HandleLock lock(core_->db);
        sqlite3_stmt* statement = statement_.get();
        const int rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW) {
            ViewRow(statement, 1, static_cast<int>(core_->columns.size()), views_, scratch_);
            key = sqlite3_column_int64(statement, 0);
            row = RowView{views_.data(), views_.size()};
            return true;
        }
        done_ = true;
        if (rc == SQLITE_DONE) {
            // A file read as it stood may have been written during the read.
            const std::optional<FileSnapshot>& snapshot = core_->database->snapshot;
            if (snapshot && snapshot->Outdated()) {
                sqlite3_reset(statement);
                throw ProviderError(kLockViolation, kSnapshotOutdatedMessage);
            }
            TakeVersion();
            return false;
        }
        ProviderError error = SqliteError(core_->db, rc);
        sqlite3_reset(statement);
        throw error;
    }

private:
    std::string Version() const override { return version_; }

private:
    // How the database stood when the read ended; never fails the scan.
    void TakeVersion() noexcept {
        try {
            sqlite3_reset(statement_.get());  // the read ends before the version is taken
            version_ = VersionOf(*core_);
        } catch (...) {
            version_.clear();
        }
    }

    std::shared_ptr<SqliteTable::Core> core_;  // first, so that it outlives the statement
    Statement statement_;
    bool done_ = false;
    std::vector<ValueView> views_;      // of the current row, into the statement's buffers
    std::vector<std::string> scratch_;  // per column: text converted for the library
    std::string version_;
};

}  // namespace

std::unique_ptr<RowStream> MakeSqliteRowStream(std::shared_ptr<SqliteTable::Core> core,
                                               Statement statement) {
    return std::make_unique<SqliteRowStream>(std::move(core), std::move(statement));
}

}  // namespace ztd::ado
