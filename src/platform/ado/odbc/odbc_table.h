// A table reached through ODBC, and the state that it shares with its row streams: the
// session, what was learnt of the table at its open, and the statements prepared for it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "odbc_api.h"
#include "odbc_session.h"
#include "odbc_statement.h"
#include "platform/ado/provider.h"

namespace ztd::ado {

struct OdbcTableCore {
    std::shared_ptr<OdbcSession> session;
    std::string name;                  // as the caller named it, unquoted in every statement
    std::string qualifiedName;         // PostgreSQL: schema and name, for its catalog functions
    std::vector<std::string> columns;  // as the engine names them
    std::vector<ColumnKind> kinds;
    std::vector<SQLSMALLINT> sqlTypes;  // what a NULL of each column is bound as
    std::string key;                    // the key's expression: a quoted column, or SQLite's rowid
    int keyOrdinal = 0;                 // the column that is the key, 0 for a rowid of its own
    std::string selectList;             // the key, then every column in table order

    // Statements prepared on first use and kept, for the connection of `epoch`.
    std::uint64_t epoch = 0;
    std::unique_ptr<OdbcStatement> scan;  // null while a row stream holds it
    std::unique_ptr<OdbcStatement> keys;
    std::unique_ptr<OdbcStatement> fetch;
    std::unique_ptr<OdbcStatement> exists;
    std::unique_ptr<OdbcStatement> remove;
    std::unique_ptr<OdbcStatement> newKey;
    std::unique_ptr<OdbcStatement> sequenceMove;
    std::map<int, std::unique_ptr<OdbcStatement>> lookups;
    std::map<std::vector<int>, std::unique_ptr<OdbcStatement>> updates;
    // Inserts by the columns written and the number of rows of one statement.
    std::map<std::pair<std::vector<int>, std::size_t>, std::unique_ptr<OdbcStatement>> inserts;
    // PostgreSQL: the sequence that gives the key new values, once asked; empty for none.
    bool sequenceKnown = false;
    std::string sequence;

    Row spare;  // a fetch reads here, then swaps, so that a failure leaves the caller's row

    const std::string& Column(int ordinal) const;
    const OdbcDialect& dialect() const { return session->dialect(); }

    // Forgets the statements of a connection that was made again.
    void Refresh();
    // `slot`, prepared with `sql()` when empty.
    template <typename MakeSql>
    OdbcStatement& Prepared(std::unique_ptr<OdbcStatement>& slot, MakeSql sql) {
        Refresh();
        if (!slot) {
            auto statement = std::make_unique<OdbcStatement>(session->link());
            statement->Prepare(sql());
            slot = std::move(statement);
        }
        return *slot;
    }
    // The SQL types of NULLs of `ordinals`, in order, with `extra` after them.
    std::vector<SQLSMALLINT> NullTypes(const std::vector<int>& ordinals,
                                       std::size_t repeat = 1) const;
    std::string ScanSql() const;
};

class OdbcTable final : public TableAccess {
public:
    explicit OdbcTable(std::shared_ptr<OdbcTableCore> core);
    ~OdbcTable() override;

    int ColumnCount() const override;
    const std::string& ColumnName(int ordinal) const override;
    ColumnKind KindOf(int ordinal) const override;
    int KeyOrdinal() override;
    std::string Version() override;
    bool ChangedSince(const std::string& version) override;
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
    bool FetchUnlocked(std::int64_t key, Row& row);
    // Adds `count` rows (`values` holds their parameters, row after row, in the order of
    // `ordinals`); each row's key and whole row as stored go to `keys` and `rows`.
    void InsertChunk(const std::vector<int>& ordinals, std::size_t count,
                     const std::vector<const Value*>& values, std::vector<std::int64_t>& keys,
                     std::vector<Row>& rows);
    void MoveKeySequencePast(std::int64_t largest);

    std::shared_ptr<OdbcTableCore> core_;
};

// The table `name` on `session`: its columns and its key, read now.
std::unique_ptr<TableAccess> OpenOdbcTable(std::shared_ptr<OdbcSession> session,
                                           const std::string& name);

// A stream of the rows of `statement`, run already, whose first column is the key.
std::unique_ptr<RowStream> MakeOdbcRowStream(std::shared_ptr<OdbcTableCore> core,
                                             std::unique_ptr<OdbcStatement> statement);

}  // namespace ztd::ado
