// The PostgreSQL provider: a database on a PostgreSQL server, reached through libpq.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ado/provider.h"

namespace ztd::ado {

// Connects to the server that `settings` names. Keys (any case): Host, Port, Database (or
// Initial Catalog), User ID, Password, SSL Mode (disable, allow, prefer, require, verify-ca,
// verify-full), Connect Timeout (whole seconds, default 15, 0 waits without limit),
// Application Name (default ZTDatabase), and Provider. Unset keys take libpq's defaults.
// `userID` and `password`, when not null, take precedence over User ID and Password. Every
// value reaches libpq as one keyword's value and nothing else.
std::unique_ptr<ProviderConnection> OpenPostgresConnection(const ConnectionString& settings,
                                                           const char* userID,
                                                           const char* password);

// A table of a PostgreSQL connection; the key of a row is its primary key, which must be one
// integer column.
class PostgresTable final : public TableAccess {
  public:
    // The table's catalog facts, its prepared statements and the connection they live on,
    // shared with the table's open row streams so that a stream may outlive the table.
    struct Core;

    explicit PostgresTable(std::shared_ptr<Core> core);
    ~PostgresTable() override;
    PostgresTable(const PostgresTable&) = delete;
    PostgresTable& operator=(const PostgresTable&) = delete;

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

    // The server's plan (EXPLAIN) of the prepared statement that FindKeys(ordinal, value)
    // runs, one line per plan node: shows whether the lookup goes through an index.
    std::string LookupPlan(int ordinal, std::int64_t value);

    // Rows that one round trip of a row stream brings.
    static constexpr int kScanBatchRows = 1000;

  private:
    std::shared_ptr<Core> core_;
};

}  // namespace ztd::ado
