// Reading SQLite values into the layer's values, and binding the layer's values to
// parameters; text crosses the engine's edge through sqlite_text.
#include "sqlite_values.h"

#include <cstddef>
#include <string_view>

#include "platform/ado/sqlite/sqlite_errors.h"
#include "platform/ado/sqlite/sqlite_text.h"

namespace ztd::ado {

namespace {

// Reads into `value`, reusing the buffer it already has.
void ReadValueInto(sqlite3* db, sqlite3_stmt* statement, int column, Value& value) {
    value.integer = 0;
    switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER:
            value.kind = Value::Kind::Integer;
            value.integer = sqlite3_column_int64(statement, column);
            value.bytes.clear();
            break;
        case SQLITE_BLOB: {
            // A zero-length blob comes back as a null pointer; so does a failed allocation.
            const void* data = sqlite3_column_blob(statement, column);
            const int size = sqlite3_column_bytes(statement, column);
            if (data == nullptr && size == 0 && sqlite3_errcode(db) == SQLITE_NOMEM) {
                ThrowOutOfMemory();
            }
            value.kind = Value::Kind::Binary;
            if (size > 0) {
                value.bytes.assign(static_cast<const char*>(data), static_cast<std::size_t>(size));
            } else {
                value.bytes.clear();
            }
            break;
        }
        case SQLITE_NULL:
            value.kind = Value::Kind::Null;
            value.bytes.clear();
            break;
        default: {
            // Text, and floating point as the engine prints it: the layer has no float kind.
            const unsigned char* text = sqlite3_column_text(statement, column);
            const int size = sqlite3_column_bytes(statement, column);
            if (text == nullptr) {
                ThrowOutOfMemory();
            }
            value.kind = Value::Kind::Text;
            AssignNarrow(value.bytes, std::string_view(reinterpret_cast<const char*>(text),
                                                       static_cast<std::size_t>(size)));
            break;
        }
    }
}

// One value of the current row where the statement holds it. One call that takes the
// handle's lock (sqlite3_column_value) instead of one per question: the value is protected
// by the lock that the caller holds.
void ViewValue(sqlite3_stmt* statement, int column, ValueView& view, std::string& scratch) {
    sqlite3_value* value = sqlite3_column_value(statement, column);
    view.integer = 0;
    view.data = nullptr;
    view.size = 0;
    switch (sqlite3_value_type(value)) {
        case SQLITE_INTEGER:
            view.kind = Value::Kind::Integer;
            view.integer = sqlite3_value_int64(value);
            break;
        case SQLITE_BLOB: {
            // A zero-length blob comes back as a null pointer; a failed allocation leaves
            // the value NULL.
            const void* data = sqlite3_value_blob(value);
            if (data == nullptr && sqlite3_value_type(value) == SQLITE_NULL) {
                ThrowOutOfMemory();
            }
            view.kind = Value::Kind::Binary;
            view.data = static_cast<const char*>(data);
            view.size = static_cast<std::size_t>(sqlite3_value_bytes(value));
            break;
        }
        case SQLITE_NULL:
            view.kind = Value::Kind::Null;
            break;
        default: {
            // Text, and floating point as the engine prints it: the layer has no float kind.
            const unsigned char* text = sqlite3_value_text(value);
            if (text == nullptr) {
                ThrowOutOfMemory();
            }
            const std::string_view narrow = NarrowView(
                scratch, std::string_view(reinterpret_cast<const char*>(text),
                                          static_cast<std::size_t>(sqlite3_value_bytes(value))));
            view.kind = Value::Kind::Text;
            view.data = narrow.data();
            view.size = narrow.size();
            break;
        }
    }
}

}  // namespace

void ViewRow(sqlite3_stmt* statement, int first, int count, std::vector<ValueView>& views,
             std::vector<std::string>& scratch) {
    views.resize(static_cast<std::size_t>(count));
    scratch.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto index = static_cast<std::size_t>(i);
        ViewValue(statement, first + i, views[index], scratch[index]);
    }
}

Value ReadValue(sqlite3* db, sqlite3_stmt* statement, int column) {
    Value value;
    ReadValueInto(db, statement, column, value);
    return value;
}

void ReadRowInto(sqlite3* db, sqlite3_stmt* statement, int first, int count, Row& row) {
    row.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        ReadValueInto(db, statement, first + i, row[static_cast<std::size_t>(i)]);
    }
}

Row ReadRow(sqlite3* db, sqlite3_stmt* statement, int first, int count) {
    Row row;
    ReadRowInto(db, statement, first, count, row);
    return row;
}

void Bind(sqlite3* db, sqlite3_stmt* statement, int index, const Value& value) {
    int rc = SQLITE_OK;
    switch (value.kind) {
        case Value::Kind::Null:
            rc = sqlite3_bind_null(statement, index);
            break;
        case Value::Kind::Integer:
            rc = sqlite3_bind_int64(statement, index, value.integer);
            break;
        case Value::Kind::Text: {
            // The string's buffer is never null, so empty text binds as '' rather than NULL.
            // A converted copy dies here, so the engine copies it; the text itself lives on.
            const EngineText text(value.bytes);
            rc = sqlite3_bind_text64(statement, index, text.utf8().data(), text.utf8().size(),
                                     text.IsNarrowText() ? SQLITE_STATIC : SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
            break;
        }
        case Value::Kind::Binary:
            rc = value.bytes.empty() ? sqlite3_bind_zeroblob(statement, index, 0)
                                     : sqlite3_bind_blob64(statement, index, value.bytes.data(),
                                                           value.bytes.size(), SQLITE_STATIC);
            break;
    }
    if (rc != SQLITE_OK) {
        ThrowEngineError(db, rc);
    }
}

}  // namespace ztd::ado
