// A table of the SQLite provider, for the provider's own files and its test hooks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ado/provider.h"

namespace ztd::ado {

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
    ColumnKind KindOf(int ordinal) const override;
    int KeyOrdinal() override;
    std::string Version() override;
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

private:
    friend std::uint64_t LastLookupSteps(TableAccess& table);

    // Adds the row of `values`, whose ordinals are `ordinals`, inside the caller's change.
    std::int64_t InsertOne(const std::vector<ColumnWrite>& values, const std::vector<int>& ordinals,
                           Row& stored);

    std::shared_ptr<Core> core_;
    int keyOrdinal_ = -1;  // learnt on first use
};

}  // namespace ztd::ado
