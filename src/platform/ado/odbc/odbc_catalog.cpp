// What a table is, learnt at its open through ODBC: its columns from a query that reads no
// row, and its key from the driver's catalog (SQLPrimaryKeys), or on SQLite the rowid.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "odbc_api.h"
#include "odbc_table.h"
#include "platform/ado/hresults.h"
#include "platform/ado/names.h"
#include "platform/ado/sqlite/sqlite_table_core.h"

namespace ztd::ado {

namespace {

std::string UpperAscii(std::string text) {
    for (char& c : text) {
        c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return text;
}

std::string LowerText(std::string text) {
    for (char& c : text) {
        c = LowerAscii(c);
    }
    return text;
}

int OrdinalOf(const std::vector<std::string>& columns, const std::string& name) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (SameName(columns[i], name)) {
            return static_cast<int>(i + 1);
        }
    }
    return 0;
}

// The first column of every row that `sql` returns with `parameter` bound, as texts.
std::vector<std::string> Texts(OdbcSession& session, const std::string& sql,
                               const std::string& parameter) {
    OdbcStatement statement(session.link());
    statement.Prepare(sql);
    const Value bound{Value::Kind::Text, 0, parameter};
    statement.Run({&bound}, session.dialect().binaryType);
    std::vector<std::string> texts;
    Value value;
    while (statement.Fetch()) {
        statement.Read(1, value);
        texts.push_back(value.kind == Value::Kind::Null ? std::string() : value.bytes);
    }
    return texts;
}

// The columns of the primary key of `table` (in `schema`, any when empty), in key order,
// as the driver's catalog has them. Names are tried as written, then folded as engines
// fold unquoted names.
std::vector<std::string> PrimaryKey(OdbcSession& session, const std::string& schema,
                                    const std::string& table) {
    for (const std::string& name : {table, LowerText(table), UpperAscii(table)}) {
        OdbcStatement statement(session.link());
        std::string schemaText = schema;
        std::string tableText = name;
        const SQLRETURN rc =
            SQLPrimaryKeys(statement.get(), nullptr, 0,
                           schema.empty() ? nullptr : reinterpret_cast<SQLCHAR*>(schemaText.data()),
                           schema.empty() ? 0 : static_cast<SQLSMALLINT>(schemaText.size()),
                           reinterpret_cast<SQLCHAR*>(tableText.data()),
                           static_cast<SQLSMALLINT>(tableText.size()));
        if (!Succeeded(rc)) {
            statement.ThrowFailure(rc, "Reading the table's primary key");
        }
        // COLUMN_NAME is the fourth column, KEY_SEQ the fifth.
        std::vector<std::pair<std::int64_t, std::string>> found;
        Value column;
        Value sequence;
        while (statement.Fetch()) {
            statement.Read(4, column);
            statement.Read(5, sequence);
            found.emplace_back(sequence.kind == Value::Kind::Integer
                                   ? sequence.integer
                                   : std::strtoll(sequence.bytes.c_str(), nullptr, 10),
                               column.bytes);
        }
        if (!found.empty()) {
            std::sort(found.begin(), found.end());
            std::vector<std::string> names;
            for (auto& entry : found) {
                names.push_back(std::move(entry.second));
            }
            return names;
        }
    }
    return {};
}

[[noreturn]] void ThrowNoKey(const std::string& name) {
    throw ProviderError(kFeatureNotAvailable,
                        "\"" + name +
                            "\" is not a table with a primary key of one integer column, which "
                            "the ODBC provider keys rows by.");
}

// SQLite: rows are keyed by rowid, which views, virtual tables and tables WITHOUT ROWID do
// not have; a column stands for it when it is the one column of a primary key without an
// index of its own (an INTEGER PRIMARY KEY).
void KeyBySqliteRowid(OdbcSession& session, OdbcTableCore& core) {
    const std::vector<std::string> types =
        Texts(session, "SELECT type || ' ' || wr FROM pragma_table_list(?)", core.name);
    std::string found;
    for (const std::string& type : types) {
        found = type;  // a temporary table's row comes last and wins, as its name does
    }
    if (found.compare(0, 6, "table ") != 0) {
        throw ProviderError(kFeatureNotAvailable,
                            "\"" + core.name + "\" is not an ordinary table with rowids.");
    }
    if (found != "table 0") {
        throw ProviderError(
            kFeatureNotAvailable,
            "Table \"" + core.name + "\" is WITHOUT ROWID; rows are keyed by rowid.");
    }
    core.key.clear();
    for (const char* candidate : {"rowid", "_rowid_", "oid"}) {
        if (OrdinalOf(core.columns, candidate) == 0) {
            core.key = candidate;
            break;
        }
    }
    if (core.key.empty()) {
        throw ProviderError(
            kFeatureNotAvailable,
            "Table \"" + core.name + "\" has columns named rowid, _rowid_ and oid.");
    }
    const std::vector<std::string> keyColumns =
        Texts(session, "SELECT name FROM pragma_table_xinfo(?) WHERE pk > 0", core.name);
    const std::vector<std::string> keyIndex =
        Texts(session, "SELECT name FROM pragma_index_list(?) WHERE origin = 'pk'", core.name);
    if (keyColumns.size() == 1 && keyIndex.empty()) {
        core.keyOrdinal = OrdinalOf(core.columns, keyColumns.front());
    }
}

}  // namespace

std::unique_ptr<TableAccess> OpenOdbcTable(std::shared_ptr<OdbcSession> session,
                                           const std::string& name) {
    if (!IsPlainIdentifier(name)) {
        throw ProviderError(kInvalidArgument, "The table name is not a plain identifier.");
    }
    auto core = std::make_shared<OdbcTableCore>();
    core->session = session;
    core->name = name;
    core->epoch = session->epoch();
    const OdbcDialect& dialect = session->dialect();

    // Fails with the engine's own "no such table" when there is none. The name goes unquoted,
    // so that the engine finds it as it finds it in any statement.
    {
        OdbcStatement probe(session->link());
        probe.RunDirect("SELECT * FROM " + name + " WHERE 1 = 0");
        const int count = probe.ColumnCount();
        for (int i = 1; i <= count; ++i) {
            core->columns.push_back(probe.ColumnName(i));
            const ColumnKind kind = KindOfSqlType(probe.ColumnType(i));
            core->kinds.push_back(kind);
            core->sqlTypes.push_back(kind == ColumnKind::Binary    ? dialect.binaryType
                                     : kind == ColumnKind::Integer ? SQL_BIGINT
                                                                   : SQL_VARCHAR);
        }
    }

    if (dialect.engine == OdbcDialect::Engine::kSqlite) {
        // The driver knows fewer type names than tables made by other programs declare
        // (LONGBINARY, MEMO...): the declared types say, as the SQLite provider reads them.
        const std::vector<std::string> declared = Texts(
            *session, "SELECT type FROM pragma_table_xinfo(?) WHERE hidden IN (0, 2, 3)", name);
        if (declared.size() == core->columns.size()) {
            for (std::size_t i = 0; i < declared.size(); ++i) {
                core->kinds[i] = SqliteTable::Core::KindOf(declared[i]);
                core->sqlTypes[i] = core->kinds[i] == ColumnKind::Binary    ? dialect.binaryType
                                    : core->kinds[i] == ColumnKind::Integer ? SQL_BIGINT
                                                                            : SQL_VARCHAR;
            }
        }
        KeyBySqliteRowid(*session, *core);
    } else {
        std::string schema;
        if (dialect.engine == OdbcDialect::Engine::kPostgres) {
            // The catalog names tables of every schema: the one that the name finds is asked.
            const std::vector<std::string> found = Texts(
                *session,
                "SELECT n.nspname || ' ' || c.relkind::text || ' ' || quote_ident(n.nspname) || "
                "'.' || "
                "quote_ident(c.relname) FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace "
                "n ON n.oid = c.relnamespace WHERE c.oid = pg_catalog.to_regclass(?)",
                name);
            if (found.size() == 1) {
                const std::size_t first = found.front().find(' ');
                schema = found.front().substr(0, first);
                const std::string kind = found.front().substr(first + 1, 1);
                core->qualifiedName = found.front().substr(first + 3);
                if (kind != "r" && kind != "p") {
                    ThrowNoKey(name);
                }
            }
        }
        const std::vector<std::string> key = PrimaryKey(*session, schema, name);
        const int ordinal = key.size() == 1 ? OrdinalOf(core->columns, key.front()) : 0;
        if (ordinal == 0 ||
            core->kinds[static_cast<std::size_t>(ordinal - 1)] != ColumnKind::Integer) {
            ThrowNoKey(name);
        }
        core->keyOrdinal = ordinal;
        core->key = dialect.Quote(core->columns[static_cast<std::size_t>(ordinal - 1)]);
    }
    core->selectList = core->key;
    for (const std::string& column : core->columns) {
        core->selectList += ", " + dialect.Quote(column);
    }
    return std::make_unique<OdbcTable>(std::move(core));
}

}  // namespace ztd::ado
