/*
 * Wraps ODBC handles in owners that free them and turns failed return codes into ProviderError. A
 * link holds the environment and connection handles; statements share the link, so it outlives
 * them. A statement takes its text through Prepare and then Run, or through RunDirect, after which
 * Fetch steps through the rows and the Read methods pull values with SQLGetData. Column types are
 * looked up when first needed for a result and dropped by Close and MoreResults. Nothing here
 * locks: the table code makes these calls under the session's mutex.
 */
#include "odbc_statement.h"

#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "odbc_errors.h"
#include "platform/ado/hresults.h"

namespace ztd::ado {

namespace {

constexpr std::size_t kPartSize = 8192;

}  // namespace

OdbcLink::OdbcLink() {
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_))) {
        env_ = SQL_NULL_HENV;
        throw ProviderError(E_OUTOFMEMORY,
                            "The ODBC driver manager could not allocate an "
                            "environment.");
    }
    // The ODBC version has to be set before a connection handle can be allocated from the
    // environment.
    SQLRETURN rc =
        SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION,
                      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(SQL_OV_ODBC3)), 0);
    if (Succeeded(rc)) {
        rc = SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
    }
    if (!Succeeded(rc)) {
        // The error is built first, because its diagnostics are read from env_, which is freed
        // next. The destructor does not run when a constructor throws, so the handle must be freed
        // here.
        ProviderError error =
            OdbcError(SQL_HANDLE_ENV, env_, rc, false, nullptr, "Allocating an ODBC connection");
        dbc_ = SQL_NULL_HDBC;
        SQLFreeHandle(SQL_HANDLE_ENV, env_);
        throw error;
    }
}

OdbcLink::~OdbcLink() {
    if (connected_) {
        // A transaction still open goes with the connection, undone.
        SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
        // SQLDisconnect refuses while a transaction is open, hence the rollback first; the handles
        // then go child before parent.
        SQLDisconnect(dbc_);
    }
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
}

void OdbcLink::ThrowFailure(SQLRETURN rc, const char* what) const {
    throw OdbcError(SQL_HANDLE_DBC, dbc_, rc, sqliteCodes, secret.c_str(), what);
}

ColumnKind KindOfSqlType(SQLSMALLINT type) {
    switch (type) {
        case SQL_INTEGER:
        case SQL_SMALLINT:
        case SQL_TINYINT:
        case SQL_BIGINT:
        case SQL_BIT:
            return ColumnKind::Integer;
        case SQL_CHAR:
        case SQL_VARCHAR:
        case SQL_LONGVARCHAR:
        case SQL_WCHAR:
        case SQL_WVARCHAR:
        case SQL_WLONGVARCHAR:
            return ColumnKind::Text;
        case SQL_BINARY:
        case SQL_VARBINARY:
        case SQL_LONGVARBINARY:
            return ColumnKind::Binary;
        // Floating point, decimal, date and other types land here, and ReadAs fetches them as
        // text.
        default:
            return ColumnKind::Other;
    }
}

OdbcStatement::OdbcStatement(std::shared_ptr<OdbcLink> link) : link_(std::move(link)) {
    const SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, link_->dbc(), &stmt_);
    if (!Succeeded(rc)) {
        stmt_ = SQL_NULL_HSTMT;
        link_->ThrowFailure(rc, "Allocating an ODBC statement");
    }
}

// This body runs before link_ is released, so the statement handle is freed while its connection
// still exists.
OdbcStatement::~OdbcStatement() {
    SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
}

// A driver that cannot answer counts as alive: it takes a successful query that reports
// SQL_CD_TRUE to give true.
bool OdbcLink::Dead() const {
    SQLUINTEGER dead = SQL_CD_FALSE;
    return connected_ &&
           Succeeded(SQLGetConnectAttr(dbc_, SQL_ATTR_CONNECTION_DEAD, &dead, SQL_IS_UINTEGER,
                                       nullptr)) &&
           dead == SQL_CD_TRUE;
}

void OdbcStatement::ThrowFailure(SQLRETURN rc, const char* what) const {
    // The diagnostics are collected before Dead makes another ODBC call; a lost connection keeps
    // this description and changes just the code.
    const ProviderError error =
        OdbcError(SQL_HANDLE_STMT, stmt_, rc, link_->sqliteCodes, link_->secret.c_str(), what);
    // Whatever state the driver gave a failure that broke the connection, it is a lost one.
    if (error.hr() != kConnectionLost && link_->Dead()) {
        throw ProviderError(kConnectionLost, error.description());
    }
    throw error;
}

void OdbcStatement::Close() {
    if (open_) {
        // SQL_CLOSE drops the cursor but keeps the prepared statement, so Run can execute it
        // again.
        SQLFreeStmt(stmt_, SQL_CLOSE);
        open_ = false;
    }
    described_ = false;
}

void OdbcStatement::Prepare(const std::string& sql) {
    // SQLPrepare takes the length as a 32-bit SQLINTEGER, which a longer text would overflow in
    // the cast.
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
        throw ProviderError(kInvalidArgument, "The statement is too long.");
    }
    Close();
    std::string text = sql;
    const SQLRETURN rc = SQLPrepare(stmt_, reinterpret_cast<SQLCHAR*>(text.data()),
                                    static_cast<SQLINTEGER>(text.size()));
    Check(rc, "Preparing a statement");
}

// SQLBindParameter stores addresses, which SQLExecute reads later. Integers and lengths therefore
// live in members, while text and binary bytes stay in the caller's values, which must remain
// unchanged until this returns.
void OdbcStatement::Run(const std::vector<const Value*>& parameters, SQLSMALLINT binaryType,
                        const std::vector<SQLSMALLINT>* nullTypes) {
    Close();
    SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
    // Sized once before the loop: growing them during it could move elements that are already
    // bound.
    indicators_.assign(parameters.size(), 0);
    integers_.assign(parameters.size(), 0);
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        const Value& value = *parameters[i];
        const auto number = static_cast<SQLUSMALLINT>(i + 1);
        SQLRETURN rc = SQL_SUCCESS;
        switch (value.kind) {
            case Value::Kind::Null: {
                indicators_[i] = SQL_NULL_DATA;
                const SQLSMALLINT type =
                    nullTypes != nullptr && i < nullTypes->size() ? (*nullTypes)[i] : SQL_VARCHAR;
                // The C type has to suit the SQL type even for a NULL: SQL_BIGINT goes with
                // SQL_C_SBIGINT, SQL_VARBINARY with SQL_C_BINARY, and the rest, such as
                // SQL_DOUBLE, with SQL_C_CHAR.
                const SQLSMALLINT cType =
                    type == SQL_BIGINT || type == SQL_INTEGER
                        ? SQL_C_SBIGINT
                        : (KindOfSqlType(type) == ColumnKind::Binary ? SQL_C_BINARY : SQL_C_CHAR);
                rc = SQLBindParameter(stmt_, number, SQL_PARAM_INPUT, cType, type, 1, 0, nullptr, 0,
                                      &indicators_[i]);
                break;
            }
            case Value::Kind::Integer:
                integers_[i] = value.integer;
                rc = SQLBindParameter(stmt_, number, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0,
                                      0, &integers_[i], 0, &indicators_[i]);
                break;
            case Value::Kind::Text:
            case Value::Kind::Binary: {
                const bool binary = value.kind == Value::Kind::Binary;
                indicators_[i] = static_cast<SQLLEN>(value.bytes.size());
                // An empty value still declares a size of 1, since drivers may reject a column
                // size of 0; the indicator of 0 carries its true length.
                const SQLULEN size = value.bytes.empty() ? 1 : value.bytes.size();
                // Only the length counts: the pointer of an empty value needs no bytes.
                static char nothing = 0;
                auto* data = value.bytes.empty()
                                 ? static_cast<SQLPOINTER>(&nothing)
                                 : static_cast<SQLPOINTER>(const_cast<char*>(value.bytes.data()));
                rc = SQLBindParameter(stmt_, number, SQL_PARAM_INPUT,
                                      binary ? SQL_C_BINARY : SQL_C_CHAR,
                                      binary ? binaryType : SQL_VARCHAR, size, 0, data,
                                      static_cast<SQLLEN>(value.bytes.size()), &indicators_[i]);
                break;
            }
        }
        Check(rc, "Binding a parameter");
    }
    const SQLRETURN rc = SQLExecute(stmt_);
    open_ = true;
    // SQL_NO_DATA: a searched UPDATE or DELETE that met no row.
    Check(rc, "Running a statement");
}

void OdbcStatement::RunDirect(const std::string& sql) {
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
        throw ProviderError(kInvalidArgument, "The command text is too long.");
    }
    Close();
    SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
    std::string text = sql;
    const SQLRETURN rc = SQLExecDirect(stmt_, reinterpret_cast<SQLCHAR*>(text.data()),
                                       static_cast<SQLINTEGER>(text.size()));
    open_ = true;
    Check(rc, "Running a command");
}

void OdbcStatement::DescribeColumns() {
    if (described_) {
        return;
    }
    SQLSMALLINT count = 0;
    Check(SQLNumResultCols(stmt_, &count), "Reading the columns of a result");
    columnTypes_.assign(static_cast<std::size_t>(count), SQL_VARCHAR);
    for (SQLSMALLINT i = 0; i < count; ++i) {
        SQLSMALLINT type = SQL_VARCHAR;
        SQLULEN size = 0;
        SQLSMALLINT digits = 0;
        SQLSMALLINT nullable = 0;
        SQLSMALLINT length = 0;
        // The name is not wanted here: cutting it to fit gives SQL_SUCCESS_WITH_INFO, which Check
        // accepts.
        SQLCHAR name[2] = {};
        Check(SQLDescribeCol(stmt_, static_cast<SQLUSMALLINT>(i + 1), name, sizeof name, &length,
                             &type, &size, &digits, &nullable),
              "Reading the columns of a result");
        // A number without a fraction is read as an integer too.
        if ((type == SQL_NUMERIC || type == SQL_DECIMAL) && digits == 0 && size <= 18) {
            // Any 18 digits fit a 64-bit integer, 19 may not. NUMERIC(10,0) becomes SQL_BIGINT,
            // while NUMERIC(10,2) keeps its type and is by default read as text, fraction
            // included.
            type = SQL_BIGINT;
        }
        columnTypes_[static_cast<std::size_t>(i)] = type;
    }
    described_ = true;
}

int OdbcStatement::ColumnCount() {
    DescribeColumns();
    return static_cast<int>(columnTypes_.size());
}

std::string OdbcStatement::ColumnName(int column) {
    SQLCHAR name[512] = {};
    SQLSMALLINT length = 0;
    SQLSMALLINT type = 0;
    SQLULEN size = 0;
    SQLSMALLINT digits = 0;
    SQLSMALLINT nullable = 0;
    Check(SQLDescribeCol(stmt_, static_cast<SQLUSMALLINT>(column), name, sizeof name, &length,
                         &type, &size, &digits, &nullable),
          "Reading the name of a column");
    return reinterpret_cast<const char*>(name);
}

SQLSMALLINT OdbcStatement::ColumnType(int column) {
    DescribeColumns();
    // Column 0 wraps to a huge index, so at() throws for it as for a column past the end.
    return columnTypes_.at(static_cast<std::size_t>(column - 1));
}

bool OdbcStatement::Fetch() {
    DescribeColumns();
    const SQLRETURN rc = SQLFetch(stmt_);
    // Tested before Check, which lets SQL_NO_DATA pass and would make the end look like a row.
    if (rc == SQL_NO_DATA) {
        return false;
    }
    Check(rc, "Reading a row");
    return true;
}

void OdbcStatement::ReadParts(SQLUSMALLINT column, SQLSMALLINT cType, Value& value) {
    part_.resize(kPartSize);
    value.bytes.clear();
    // SQLGetData ends each text part with a NUL, which takes a byte of the buffer and is not part
    // of the value.
    const SQLLEN terminator = cType == SQL_C_CHAR ? 1 : 0;
    for (bool first = true;; first = false) {
        SQLLEN indicator = 0;
        const SQLRETURN rc = SQLGetData(stmt_, column, cType, part_.data(),
                                        static_cast<SQLLEN>(part_.size()), &indicator);
        if (rc == SQL_NO_DATA) {
            return;  // the whole value was read by the call before
        }
        Check(rc, "Reading a value");
        if (indicator == SQL_NULL_DATA) {
            if (first) {
                value.kind = Value::Kind::Null;
            }
            return;
        }
        const SQLLEN room = static_cast<SQLLEN>(part_.size()) - terminator;
        // For a text of 10000 bytes the first call reports 10000, more than the room of 8191, so
        // 8191 are kept and the loop goes on; the second reports the remaining 1809 and ends with
        // SQL_SUCCESS. SQL_NO_TOTAL means a full part with an unknown remainder.
        const SQLLEN got = indicator == SQL_NO_TOTAL || indicator > room ? room : indicator;
        value.bytes.append(part_.data(), static_cast<std::size_t>(got));
        if (rc == SQL_SUCCESS) {
            return;
        }
        // SQL_SUCCESS_WITH_INFO: the value goes on in the next part, when it was cut short.
        if (indicator != SQL_NO_TOTAL && indicator <= room) {
            return;
        }
    }
}

void OdbcStatement::Read(int column, Value& value) {
    ReadAs(column, ColumnKind::Other, value);
}

void OdbcStatement::ReadAs(int column, ColumnKind kind, Value& value) {
    DescribeColumns();
    const SQLSMALLINT type = columnTypes_.at(static_cast<std::size_t>(column - 1));
    const auto number = static_cast<SQLUSMALLINT>(column);
    switch (kind != ColumnKind::Other ? kind : KindOfSqlType(type)) {
        case ColumnKind::Integer: {
            std::int64_t integer = 0;
            SQLLEN indicator = 0;
            Check(SQLGetData(stmt_, number, SQL_C_SBIGINT, &integer, sizeof integer, &indicator),
                  "Reading a value");
            value.bytes.clear();
            if (indicator == SQL_NULL_DATA) {
                value.kind = Value::Kind::Null;
                value.integer = 0;
            } else {
                value.kind = Value::Kind::Integer;
                value.integer = integer;
            }
            return;
        }
        case ColumnKind::Binary:
            value.kind = Value::Kind::Binary;
            value.integer = 0;
            // The kind is set before this call because ReadParts changes it to Null for a NULL.
            ReadParts(number, SQL_C_BINARY, value);
            return;
        default:
            value.kind = Value::Kind::Text;
            value.integer = 0;
            ReadParts(number, SQL_C_CHAR, value);
            return;
    }
}

void OdbcStatement::ReadRow(int first, int count, Row& row, const std::vector<ColumnKind>* kinds) {
    row.resize(static_cast<std::size_t>(count));
    // Columns are read in ascending order, which many drivers demand of SQLGetData. `kinds` counts
    // from the start of the row, not of the result: with `first` 2, kinds[0] describes column 2.
    for (int i = 0; i < count; ++i) {
        const auto at = static_cast<std::size_t>(i);
        ReadAs(first + i, kinds != nullptr && at < kinds->size() ? (*kinds)[at] : ColumnKind::Other,
               row[at]);
    }
}

std::int64_t OdbcStatement::RowCount() {
    SQLLEN count = -1;
    // A count that fails does not fail the change that ran, so it goes past Check and gives -1.
    if (!Succeeded(SQLRowCount(stmt_, &count))) {
        return -1;
    }
    return static_cast<std::int64_t>(count);
}

bool OdbcStatement::MoreResults() {
    // The next result may have other columns, so the cached types are dropped before moving on.
    described_ = false;
    const SQLRETURN rc = SQLMoreResults(stmt_);
    if (rc == SQL_NO_DATA) {
        open_ = false;
        return false;
    }
    Check(rc, "Reading the next result");
    return true;
}

}  // namespace ztd::ado
