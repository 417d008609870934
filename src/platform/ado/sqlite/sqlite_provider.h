// The SQLite provider: a database file opened with the SQLite library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ado/provider.h"

namespace ztd::ado {

// Opens the existing database file that `settings` names. Keys: Data Source (required),
// Busy Timeout (milliseconds, default 5000), Synchronous (FULL or NORMAL, default FULL),
// Journal Mode (WAL or DELETE, default WAL); Provider, User ID and Password are accepted and
// ignored, as are `userID` and `password`: SQLite has no login.
std::unique_ptr<ProviderConnection> OpenSqliteConnection(const ConnectionString& settings,
                                                         const char* userID, const char* password);

// A table of a SQLite connection; the key of a row is its rowid.
class SqliteTable final : public TableAccess {
public:
    // The table's statements and the handle they run on, shared with the table's open row
    // streams so that a stream may outlive the table and the connection.
    struct Core;

    explicit SqliteTable(std::shared_ptr<Core> core);
    ~SqliteTable() override;
    SqliteTable(const SqliteTable&) = delete;
    SqliteTable& operator=(const SqliteTable&) = delete;

    int ColumnCount() const override;
    const std::string& ColumnName(int ordinal) const override;
    std::string Version() override;
    std::unique_ptr<RowStream> ScanRows() override;
    std::vector<std::int64_t> ScanKeys() override;
    bool FetchRow(std::int64_t key, Row& row) override;
    Matches FindRows(int ordinal, std::int64_t value) override;
    std::int64_t Insert(const std::vector<ColumnWrite>& values, Row& stored) override;
    bool Update(std::int64_t key, const std::vector<ColumnWrite>& values) override;
    bool Delete(std::int64_t key) override;

    // Steps of the engine's virtual machine in the last FindRows: the same for any size of
    // table when the engine found the rows through its key or an index.
    std::uint64_t LastLookupSteps() const;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace ztd::ado
