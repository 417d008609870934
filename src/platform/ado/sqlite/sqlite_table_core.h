// SqliteTable::Core: a table's statements and the handle they run on, shared by the table
// and its row streams, and what decides whether an insert stores the values as written.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ado/columns.h"
#include "platform/ado/names.h"
#include "platform/ado/provider.h"
#include "sqlite_connection.h"
#include "sqlite_statement.h"
#include "sqlite_table.h"
#include "sqlite_values.h"

namespace ztd::ado {

struct SqliteTable::Core {
    std::shared_ptr<Database> database;  // first, so that it outlives the statements below
    sqlite3* db = nullptr;
    std::string quotedName;
    std::vector<std::string> columns;
    std::vector<ColumnKind> kinds;  // per column, from its declared type
    std::string rowid;              // a name of the rowid that no column of the table hides
    std::string selectList;         // the rowid, then every column in table order

    Statement scan;  // null while a row stream holds it
    Statement keys;
    Statement fetch;
    Statement exists;
    Statement remove;
    Statement dataVersion;  // of VersionOf
    std::map<int, Statement> lookups;
    // The statements of an insert of one set of columns. Reading back the row that an
    // insert stored costs the engine as much again as a quarter of the insert; it is skipped
    // where the row is known to be the values written with the key in the rowid's column.
    struct InsertStatements {
        Statement plain;
        Statement returning;    // the same insert, handing back the stored row
        int reprepares = -1;    // of `plain` when `exact` was decided; a schema change moves it
        bool exact = false;     // as the table is now: no triggers, no column left to a default
        bool verified = false;  // and one read-back has matched what was written
    };
    std::map<std::vector<int>, InsertStatements> inserts;
    std::map<std::vector<int>, Statement> updates;
    std::string name;              // the table's name as opened
    std::vector<char> affinities;  // per column: 'I'nteger, 'T'ext, 'B'lob, 'R'eal, 'N'umeric
    std::size_t keyColumn = 0;     // 1 + the index of the INTEGER PRIMARY KEY column, or 0
    std::uint64_t lastLookupSteps = 0;

    Row spare;  // a fetch reads here, then swaps, so that a failure leaves the caller's row

    // Prepared on first use and kept: these run on every change and lookup of the store.
    // `sql` makes the text, and only runs when the statement is prepared.
    template <typename MakeSql>
    sqlite3_stmt* Cached(Statement& slot, MakeSql sql) {
        if (!slot) {
            slot = Prepare(db, sql(), SQLITE_PREPARE_PERSISTENT);
        }
        return slot.get();
    }

    std::string ScanSql() const {
        return "SELECT " + selectList + " FROM " + quotedName + " ORDER BY " + rowid;
    }

    const std::string& Column(int ordinal) const { return ColumnAt(columns, ordinal); }

    std::vector<int> OrdinalsOf(const std::vector<ColumnWrite>& values) const {
        return ztd::ado::OrdinalsOf(columns, values);
    }

    void BindValues(sqlite3_stmt* statement, const std::vector<ColumnWrite>& values) const {
        for (std::size_t i = 0; i < values.size(); ++i) {
            Bind(db, statement, static_cast<int>(i + 1), values[i].value);
        }
    }

    // Whether an insert of `ordinals` stores exactly the values written, the rowid taking
    // the key: the one column left out must be an INTEGER PRIMARY KEY (an alias of the
    // rowid; a read-back confirms it once), and no trigger may change the row. Also
    // notes each column's affinity, which decides whether a value keeps its kind.
    bool StoresValuesAsWritten(const std::vector<int>& ordinals) {
        affinities.assign(columns.size(), 'N');
        keyColumn = 0;
        std::vector<bool> written(columns.size(), false);
        for (const int ordinal : ordinals) {
            written[static_cast<std::size_t>(ordinal - 1)] = true;
        }
        const Statement info =
            Prepare(db, "SELECT type, pk, hidden FROM pragma_table_xinfo(?1)", 0);
        const Value table{Value::Kind::Text, 0, name};
        Bind(db, info.get(), 1, table);
        std::size_t column = 0;
        int keyColumns = 0;
        bool leftOutIsKey = true;
        while (Step(db, info.get())) {
            const unsigned char* declared = sqlite3_column_text(info.get(), 0);
            const std::string type =
                declared != nullptr ? reinterpret_cast<const char*>(declared) : "";
            const bool key = sqlite3_column_int(info.get(), 1) > 0;
            const bool generated = sqlite3_column_int(info.get(), 2) != 0;
            keyColumns += key ? 1 : 0;
            if (column < columns.size()) {
                affinities[column] = AffinityOf(type);
                if (key && SameName(type, "INTEGER")) {
                    keyColumn = column + 1;
                }
                if (!written[column] && (generated || !key || !SameName(type, "INTEGER"))) {
                    leftOutIsKey = false;
                }
            }
            ++column;
        }
        if (column != columns.size() || keyColumns > 1) {
            return false;
        }
        const std::size_t leftOut = columns.size() - ordinals.size();
        if (leftOut > 1 || (leftOut == 1 && !leftOutIsKey)) {
            return false;
        }
        const Statement triggers = Prepare(
            db,
            "SELECT 1 FROM sqlite_schema WHERE type = 'trigger' AND tbl_name = ?1 COLLATE NOCASE"
            " UNION ALL SELECT 1 FROM sqlite_temp_schema WHERE type = 'trigger'"
            " AND tbl_name = ?1 COLLATE NOCASE",
            0);
        Bind(db, triggers.get(), 1, table);
        return !Step(db, triggers.get());
    }

    static std::string UpperAscii(const std::string& text) {
        std::string upper;
        for (const char c : text) {
            upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        }
        return upper;
    }

    // SQLite's rules for the affinity of a declared type.
    static char AffinityOf(const std::string& declared) {
        const std::string type = UpperAscii(declared);
        const auto has = [&type](const char* part) { return type.find(part) != std::string::npos; };
        if (has("INT")) {
            return 'I';
        }
        if (has("CHAR") || has("CLOB") || has("TEXT")) {
            return 'T';
        }
        if (has("BLOB") || type.empty()) {
            return 'B';
        }
        if (has("REAL") || has("FLOA") || has("DOUB")) {
            return 'R';
        }
        return 'N';
    }

    // What a declared type holds: SQLite's affinity where it says integer or text, and the
    // names that tables made by other programs declare (LONGBINARY, varbinary, MEMO...),
    // which SQLite reads as numeric. A column without a type holds anything.
    static ColumnKind KindOf(const std::string& declared) {
        switch (AffinityOf(declared)) {
            case 'I':
                return ColumnKind::Integer;
            case 'T':
                return ColumnKind::Text;
            default:
                break;
        }
        const std::string type = UpperAscii(declared);
        const auto has = [&type](const char* part) { return type.find(part) != std::string::npos; };
        if (has("COUNTER")) {
            return ColumnKind::Integer;
        }
        if (has("STRING") || has("MEMO")) {
            return ColumnKind::Text;
        }
        if (has("BLOB") || has("BINARY") || has("BYTEA") || has("IMAGE") || has("OLEOBJECT") ||
            type == "RAW" || type == "LONG RAW") {
            return ColumnKind::Binary;
        }
        return ColumnKind::Other;
    }

    // True when no value is converted by its column's affinity: a text may turn into a
    // number and a number into a text or a real; the rowid's column only keeps an integer.
    bool KindsKept(const std::vector<ColumnWrite>& values) const {
        for (const ColumnWrite& write : values) {
            const auto column = static_cast<std::size_t>(write.ordinal - 1);
            if (column + 1 == keyColumn && write.value.kind != Value::Kind::Integer) {
                return false;
            }
            const char affinity = affinities[column];
            if ((write.value.kind == Value::Kind::Text && affinity != 'T' && affinity != 'B') ||
                (write.value.kind == Value::Kind::Integer && affinity != 'I' && affinity != 'N' &&
                 affinity != 'B')) {
                return false;
            }
        }
        return true;
    }

    // The row as written: each value in its column, the key in the one left out.
    Row WrittenRow(const std::vector<ColumnWrite>& values, std::int64_t key) const {
        Row row(columns.size(), Value{Value::Kind::Integer, key, {}});
        for (const ColumnWrite& write : values) {
            row[static_cast<std::size_t>(write.ordinal - 1)] = write.value;
        }
        return row;
    }

    bool Exists(std::int64_t key) {
        sqlite3_stmt* statement = Cached(
            exists, [&] { return "SELECT 1 FROM " + quotedName + " WHERE " + rowid + " = ?1"; });
        ResetOnExit reset(statement);
        Bind(db, statement, 1, Value{Value::Kind::Integer, key, {}});
        return Step(db, statement);
    }
};

// A table's version: its name as opened, then how far the database has come: this
// connection's row changes, and the counters that move when another connection commits or
// the schema changes.
std::string VersionOf(SqliteTable::Core& core);

}  // namespace ztd::ado
