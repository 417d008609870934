// What the data-access layer asks of a database engine. Each engine has one provider
// behind these interfaces; the layer's COM objects hold no engine details.
//
// Every method may throw ProviderError; the layer turns it into an HRESULT and error
// information for the calling thread. Ordinals are 1-based column positions in table order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/hresult.h"

namespace ztd::ado {

class ConnectionString;

// A failure of the engine: the HRESULT it maps to and the engine's own message, which
// never holds a password.
class ProviderError {
public:
    ProviderError(HRESULT hr, std::string description)
        : hr_(hr), description_(std::move(description)) {}
    HRESULT hr() const { return hr_; }
    const std::string& description() const { return description_; }

private:
    HRESULT hr_;
    std::string description_;
};

// One column value as the engine stores it.
struct Value {
    enum class Kind { Null, Integer, Text, Binary };
    Kind kind = Kind::Null;
    std::int64_t integer = 0;
    std::string bytes;  // the text (narrow, without NUL) or the binary value
};

using Row = std::vector<Value>;  // element i holds ordinal i + 1

// A value to write into a column.
struct ColumnWrite {
    int ordinal;
    Value value;
};

// One column value of the row a stream has just read, where the engine holds it.
struct ValueView {
    Value::Kind kind = Value::Kind::Null;
    std::int64_t integer = 0;
    const char* data = nullptr;  // the text (narrow, without NUL) or the binary value
    std::size_t size = 0;

    static ValueView Of(const Value& value) {
        return {value.kind, value.integer, value.bytes.data(), value.bytes.size()};
    }
    // A value of its own with the same contents; `to` keeps its buffer.
    void CopyTo(Value& to) const {
        to.kind = kind;
        to.integer = integer;
        if (size > 0) {
            to.bytes.assign(data, size);
        } else {
            to.bytes.clear();
        }
    }
};

// The values of the row a stream has just read; value i holds ordinal i + 1.
struct RowView {
    const ValueView* values = nullptr;
    std::size_t size = 0;

    const ValueView& at(std::size_t index) const {
        if (index >= size) {
            throw std::out_of_range("RowView::at");
        }
        return values[index];
    }
};

// The rows of one statement, read once in the engine's order.
class RowStream {
public:
    virtual ~RowStream() = default;

    // Reads the next row and its key; false after the last row. `row` shows the values
    // where the engine holds them, so that a reader copies each once, straight to where it
    // goes; they stay valid until the next call to NextView or Next, or the stream's end.
    // Statements that run on the connection in between leave them as they are.
    virtual bool NextView(std::int64_t& key, RowView& row) = 0;

    // Reads the next row and its key into values of their own; false after the last row.
    // A failure leaves `row` as it was; the previous row's buffers are reused.
    bool Next(std::int64_t& key, Row& row) {
        RowView view;
        if (!NextView(key, view)) {
            return false;
        }
        spare_.resize(view.size);
        for (std::size_t i = 0; i < view.size; ++i) {
            view.values[i].CopyTo(spare_[i]);
        }
        row.swap(spare_);
        return true;
    }

    // Once Next has returned false: the table's version (TableAccess::Version) that the keys
    // read are of. Empty when the engine cannot tell, or before the end.
    virtual std::string Version() const = 0;

private:
    Row spare_;  // Next's values before they are handed over
};

// What a lookup found: the keys of the matching rows in table order and, when `haveFirst`,
// the row of the first key as the same statement read it. An engine reads that row along
// where it costs no more than the keys.
struct Matches {
    std::vector<std::int64_t> keys;
    bool haveFirst = false;
    Row first;
};

// A row that changed: its key and, unless it is gone, its values.
struct ChangedRow {
    std::int64_t key = 0;
    bool present = false;
    Row row;
};

// What a column's declared type holds. Other is a type that says neither (a typeless SQLite
// column, a number with a fraction, a type the provider does not know).
enum class ColumnKind { Integer, Text, Binary, Other };

// One table of an open connection. A key identifies a row for as long as it exists.
//
// No call depends on another made before it: what one call could hand to the next (a scan's
// keys, a row found) comes back to the caller, with a version that tells whether it still holds.
class TableAccess {
public:
    virtual ~TableAccess() = default;

    virtual int ColumnCount() const = 0;
    // Column name as the table declares it.
    virtual const std::string& ColumnName(int ordinal) const = 0;
    // What the column's declared type holds.
    virtual ColumnKind KindOf(int ordinal) const = 0;
    // The column whose value is each row's key, so that a value of it names a row without
    // a lookup; 0 when no column is (an SQLite table whose rowid no column stands for).
    virtual int KeyOrdinal() = 0;

    // The table and how far its rows have come, as a text to compare: equal to a version
    // taken before on the same connection (here or from one of its RowStreams) only when it
    // names the same table and no connection can have changed a row since. Reads no row.
    virtual std::string Version() = 0;
    // Whether a connection may have changed a row since `version` was taken: false only when
    // none can have. Reads no row; one question at most.
    virtual bool ChangedSince(const std::string& version) { return Version() != version; }
    // The rows changed since `version`, where the engine keeps track of which: true, with
    // `changes` holding each changed key (once, in key order) and its row as it is now, or no
    // row where it is gone, all of one moment, and `now` the version of that moment. False,
    // with nothing read, when the table cannot tell (the caller then reads every row).
    virtual bool ChangesSince(const std::string& version, std::vector<ChangedRow>& changes,
                              std::string& now) {
        (void)version;
        (void)changes;
        (void)now;
        return false;
    }

    // Every row with its key, in table order, in one pass of one statement.
    virtual std::unique_ptr<RowStream> ScanRows() = 0;
    // Every key, in the same order as ScanRows.
    virtual std::vector<std::int64_t> ScanKeys() = 0;
    // The row of `key`; false when it no longer exists.
    virtual bool FetchRow(std::int64_t key, Row& row) = 0;
    // The rows whose column `ordinal` equals `value`, found through the engine's key or an
    // index where there is one, in table order.
    virtual Matches FindRows(int ordinal, std::int64_t value) = 0;

    // Each change is committed before the call returns, or, while the connection holds a
    // transaction open (ProviderConnection::BeginTransaction), joins it.
    // Adds a row from `values` (unlisted columns take their defaults) and returns its key;
    // `stored` receives the whole row as the engine stored it, serial included.
    virtual std::int64_t Insert(const std::vector<ColumnWrite>& values, Row& stored) = 0;
    // Adds one row for each element of `rows`, each as Insert takes its values, as one
    // change: all of them, or on a failure none (inside a held transaction, the transaction
    // goes on without them). Every row writes the same columns; ProviderError
    // kInvalidArgument otherwise. The engine gets them in as few statements as it can take:
    // a server sees one round trip for many rows. `keys` receives each row's key and
    // `returned` (when `returning` is not empty) each row's values of the columns
    // `returning` names, as stored, both in the order of `rows`. A failure leaves both empty.
    virtual void InsertRows(const std::vector<std::vector<ColumnWrite>>& rows,
                            const std::vector<int>& returning, std::vector<std::int64_t>& keys,
                            std::vector<Row>& returned) = 0;
    // Where an Insert or InsertRows writes the key column of a table whose engine gives new
    // keys from a sequence (PostgreSQL's identity or serial columns), the sequence is moved
    // past the largest key written, so that a row added later without one never takes it.
    // Writes `values` into the row of `key`; false when the row no longer exists.
    virtual bool Update(std::int64_t key, const std::vector<ColumnWrite>& values) = 0;
    // Deletes the row of `key`; false when it no longer exists.
    virtual bool Delete(std::int64_t key) = 0;
};

// The rows of a command, held whole: commands that return rows return few.
struct CommandResult {
    std::vector<std::string> columnNames;
    std::vector<Row> rows;
};

// An open connection to one database.
class ProviderConnection {
public:
    virtual ~ProviderConnection() = default;

    // Names the provider in error information, e.g. "ZTDatabase SQLite provider".
    virtual const char* Source() const = 0;

    // The engine that the connection reaches, as the library names its schema files
    // (schema/<name>.sql): "sqlite" or "postgresql"; empty for an engine it has none for.
    virtual const char* SchemaName() const = 0;

    // Runs a command as it stands. When `wantRows`, `result` receives its rows.
    virtual void Execute(const std::string& text, bool wantRows, CommandResult* result) = 0;

    // Opens table `name`; ProviderError when it does not exist or the name is not a plain
    // identifier.
    virtual std::unique_ptr<TableAccess> OpenTable(const std::string& name) = 0;

    // Connects again if the connection to the server was lost: true when it did, false when
    // it was not lost (or cannot be, as a file's), or when a transaction is held: the changes
    // made in it went with the old connection, and only its end may say so. ProviderError
    // when it cannot connect.
    virtual bool Renew() { return false; }

    // A transaction that the caller holds open until CommitTransaction or RollbackTransaction:
    // the changes made meanwhile through this connection and its tables (Execute, Insert,
    // Update, Delete) join it instead of committing each at once. Each runs inside a savepoint
    // of its own, so that a change that fails is undone alone and the transaction goes on.
    // Reads see the transaction's changes. ProviderError kTransactionExists when one is held
    // already, or the engine's failure to begin (none is held then).
    virtual void BeginTransaction() = 0;
    // Commits the held transaction. When the commit fails the transaction is rolled back; no
    // transaction is held afterwards either way. kTransactionEnded when none is held, or when
    // the engine ended it meanwhile (a failure that rolls a whole transaction back, a lost
    // connection): then every change after that failure was refused too.
    virtual void CommitTransaction() = 0;
    // Rolls the held transaction back; none is held afterwards, also when the rollback fails
    // (the engine then discards it with the connection). kTransactionEnded when none is held.
    virtual void RollbackTransaction() = 0;
    // True from BeginTransaction until the transaction's end, also after the engine ended it.
    virtual bool InTransaction() const = 0;
};

// What the connection string's "Mode" asks for: kRead opens the database so that the engine
// itself refuses every change, and the open writes nothing (ReadWrite, the default, when
// absent). Throws ProviderError(kBadConnectionString) for any other value.
enum class AccessMode { kReadWrite, kRead };
AccessMode AccessModeOf(const ConnectionString& settings);

// Opens a connection with the provider that the connection string names (SQLite when it
// names none). `userID` and `password` may be null; when given they take precedence over
// the string's own.
std::unique_ptr<ProviderConnection> OpenProviderConnection(const ConnectionString& settings,
                                                           const char* userID,
                                                           const char* password);

}  // namespace ztd::ado
