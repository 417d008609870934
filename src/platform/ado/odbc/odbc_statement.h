// The ODBC handles the provider holds (environment, connection, statement), each freed by its
// owner, and a statement that is prepared once and run again with new parameters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "odbc_api.h"
#include "platform/ado/provider.h"

namespace ztd::ado {

// An environment and one connection of it. Statements hold a share, so that the connection is
// disconnected and freed only after its last statement.
class OdbcLink {
public:
    OdbcLink();
    ~OdbcLink();
    OdbcLink(const OdbcLink&) = delete;
    OdbcLink& operator=(const OdbcLink&) = delete;

    SQLHENV env() const { return env_; }
    SQLHDBC dbc() const { return dbc_; }
    bool connected() const { return connected_; }
    void MarkConnected() { connected_ = true; }

    // Whether native errors are SQLite result codes, and the secret to scrub from texts.
    bool sqliteCodes = false;
    std::string secret;

    // Whether the driver says the connection is gone (SQL_ATTR_CONNECTION_DEAD).
    bool Dead() const;

    // The failure of a call on the connection handle.
    [[noreturn]] void ThrowFailure(SQLRETURN rc, const char* what) const;

private:
    SQLHENV env_ = SQL_NULL_HENV;
    SQLHDBC dbc_ = SQL_NULL_HDBC;
    bool connected_ = false;
};

// Whether `rc` is a success (with or without information).
inline bool Succeeded(SQLRETURN rc) {
    return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}

// What a column of a result holds, from its ODBC type.
ColumnKind KindOfSqlType(SQLSMALLINT type);

// One statement handle on a link.
class OdbcStatement {
public:
    explicit OdbcStatement(std::shared_ptr<OdbcLink> link);
    ~OdbcStatement();
    OdbcStatement(const OdbcStatement&) = delete;
    OdbcStatement& operator=(const OdbcStatement&) = delete;

    SQLHSTMT get() const { return stmt_; }
    const std::shared_ptr<OdbcLink>& link() const { return link_; }

    // Prepares `sql` (which must hold no NUL) for runs with Run.
    void Prepare(const std::string& sql);
    // Runs the prepared statement with `parameters` bound in order; `binaryType` is the SQL
    // type that binary values are sent as. A NULL takes `nullTypes[i]` when given, else
    // SQL_VARCHAR. Closes any cursor left open before.
    void Run(const std::vector<const Value*>& parameters, SQLSMALLINT binaryType,
             const std::vector<SQLSMALLINT>* nullTypes = nullptr);
    // Runs `sql` as it stands, without preparing it.
    void RunDirect(const std::string& sql);
    // Closes the cursor of the last run, if any.
    void Close();

    // The result's columns: their count, and each one's type (read once per run).
    int ColumnCount();
    std::string ColumnName(int column);
    // The ODBC type of column `column` (from 1) as SQLDescribeCol reports it.
    SQLSMALLINT ColumnType(int column);
    // Reads the next row of the result; false after the last.
    bool Fetch();
    // Column `column` (from 1) of the row just fetched, into `value`, by the column's type.
    void Read(int column, Value& value);
    // The same, read as a column of `kind` holds it (Other: by the column's own type), for
    // drivers whose types say less than the table's declared ones.
    void ReadAs(int column, ColumnKind kind, Value& value);
    // Columns `first`..`first + count - 1` into `row` (resized); `kinds`, when given, says
    // what each holds (ReadAs).
    void ReadRow(int first, int count, Row& row, const std::vector<ColumnKind>* kinds = nullptr);
    // Rows that the last run changed; -1 when the driver cannot tell.
    std::int64_t RowCount();
    // Goes to the next result of a statement that returns several; false when none is left.
    bool MoreResults();

    // The failure of a call on this statement.
    [[noreturn]] void ThrowFailure(SQLRETURN rc, const char* what) const;

private:
    void Check(SQLRETURN rc, const char* what) const {
        if (!Succeeded(rc) && rc != SQL_NO_DATA) {
            ThrowFailure(rc, what);
        }
    }
    void DescribeColumns();
    void ReadParts(SQLUSMALLINT column, SQLSMALLINT cType, Value& value);

    std::shared_ptr<OdbcLink> link_;
    SQLHSTMT stmt_ = SQL_NULL_HSTMT;
    bool open_ = false;       // a cursor is open
    bool described_ = false;  // columnTypes_ are of the current result
    std::vector<SQLSMALLINT> columnTypes_;
    // What the bound parameters point at, kept until the next run.
    std::vector<SQLLEN> indicators_;
    std::vector<std::int64_t> integers_;
    std::vector<char> part_;  // SQLGetData's buffer
};

}  // namespace ztd::ado
