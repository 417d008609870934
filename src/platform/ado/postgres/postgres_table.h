// A table of the PostgreSQL provider, for the provider's own files and its test hooks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ado/provider.h"

namespace ztd::ado {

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
    ColumnKind KindOf(int ordinal) const override;
    int KeyOrdinal() override;
    std::string Version() override;
    bool ChangedSince(const std::string& version) override;
    bool ChangesSince(const std::string& version, std::vector<ChangedRow>& changes,
                      std::string& now) override;
    std::unique_ptr<RowStream> ScanRows() override;
    std::vector<std::int64_t> ScanKeys() override;
    bool FetchRow(std::int64_t key, Row& row) override;
    Matches FindRows(int ordinal, std::int64_t value) override;
    std::int64_t Insert(const std::vector<ColumnWrite>& values, Row& stored) override;
    void InsertRows(const std::vector<std::vector<ColumnWrite>>& rows,
                    const std::vector<int>& returning, std::vector<std::int64_t>& keys,
                    std::vector<Row>& returned) override;
    bool Update(std::int64_t key, const std::vector<ColumnWrite>& values) override;
    bool Delete(std::int64_t key) override;

    // Rows that one round trip of a row stream brings.
    static constexpr int kScanBatchRows = 1000;
    // Rows that one statement of InsertRows adds at most: a few hundred make the cost of a
    // statement (a round trip, the table's statement triggers) small beside the rows'.
    static constexpr std::size_t kInsertChunkRows = 256;

private:
    friend std::string LookupPlan(TableAccess& table, int ordinal, std::int64_t value);
    friend std::uint64_t StatementsRun(TableAccess& table);
    friend std::uint64_t RowsRead(TableAccess& table);

    std::shared_ptr<Core> core_;
};

}  // namespace ztd::ado
