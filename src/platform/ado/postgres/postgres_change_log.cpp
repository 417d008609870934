// Answering from a PostgreSQL table's change log: whether rows changed since a snapshot, and
// which.
#include "postgres_change_log.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/ado/hresults.h"
#include "postgres_session.h"
#include "postgres_table_core.h"
#include "postgres_values.h"

namespace ztd::ado {

namespace {

// The entries of transactions that the snapshot $1 did not see; each has ended since, or
// runs still (its entries are then not seen now either). The range is closed above, so that
// the planner takes it for a narrow one and walks the index even before the log has
// statistics (right after a large import, say), instead of reading the whole log.
std::string UnseenSince(const char* parameter) {
    const std::string snapshot = std::string(parameter) + "::pg_catalog.txid_snapshot";
    return " xact >= pg_catalog.txid_snapshot_xmin(" + snapshot +
           ") AND xact <= 9223372036854775807 AND NOT pg_catalog.txid_visible_in_snapshot(xact, " +
           snapshot + ")";
}

// The triggers' state as a version notes it when all four fire always.
bool Whole(const std::string& triggers) {
    return triggers.rfind("4:", 0) == 0;
}

// Splits "gen snapshot triggers" into its parts.
bool SplitVersion(const std::string& version, std::string& generation, std::string& snapshot,
                  std::string& triggers) {
    const std::size_t first = version.find(' ');
    const std::size_t second = first == std::string::npos ? first : version.find(' ', first + 1);
    if (second == std::string::npos || version.find(' ', second + 1) != std::string::npos) {
        return false;
    }
    generation = version.substr(0, first);
    snapshot = version.substr(first + 1, second - first - 1);
    triggers = version.substr(second + 1);
    return true;
}

// Whether a version (gen snapshot [trigger state]) was taken with the log's triggers whole,
// and its snapshot then; false for a version taken without the log.
bool LoggedSnapshotOf(const TableFacts& table, const std::string& version, std::string& snapshot,
                      std::string& triggers) {
    std::string generation;
    return !table.changeLog.empty() && SplitVersion(version, generation, snapshot, triggers) &&
           generation == std::to_string(table.generation) && Whole(triggers);
}

}  // namespace

std::string TriggerStateSql(const TableFacts& table) {
    // The name is a plain identifier, folded: it needs no escaping inside the literals.
    const std::string& name = table.name;
    return "(SELECT pg_catalog.count(*)::text || ':' || COALESCE("
           "pg_catalog.string_agg(g.xmin::text, '.' ORDER BY g.tgname), '')"
           " FROM pg_catalog.pg_trigger g WHERE g.tgrelid = " +
           table.oid + "::pg_catalog.oid AND g.tgenabled = 'A' AND g.tgname IN ('" + name +
           "_added', '" + name + "_changed', '" + name + "_removed', '" + name + "_emptied'))";
}

ChangeLogReader::ChangeLogReader(PostgresTable::Core& core)
    : core_(core), session_(*core.session), table_(core.table()) {}

bool ChangeLogReader::ChangedSince(const std::string& version, bool& changed) {
    std::string snapshot;
    std::string triggers;
    if (!LoggedSnapshotOf(table_, version, snapshot, triggers)) {
        return false;
    }
    // Asked before every refresh of a station: prepared, so that the server plans it once.
    const std::string& name = core_.Prepared(core_.changeCheck, [&] {
        return StatementText{"SELECT CASE WHEN " + TriggerStateSql(table_) +
                                 " IS DISTINCT FROM $2 OR EXISTS (SELECT 1 FROM " +
                                 table_.changeLog + " WHERE" + UnseenSince("$1") +
                                 ") THEN 1 ELSE 0 END",
                             {kTextOid, kTextOid}};
    });
    const Value snapshotText{Value::Kind::Text, 0, snapshot};
    const Value triggersText{Value::Kind::Text, 0, triggers};
    Parameters parameters;
    parameters.Add(snapshotText);
    parameters.Add(triggersText);
    const Result result = core_.Run(name, parameters, PGRES_TUPLES_OK);
    if (PQntuples(result.get()) != 1) {
        throw ProviderError(E_UNEXPECTED, "The server did not say whether the table changed.");
    }
    changed = ReadBinary(result.get(), 0, 0).integer != 0;
    return true;
}

bool ChangeLogReader::ChangesSince(const std::string& version, std::vector<ChangedRow>& changes,
                                   std::string& now) {
    std::string snapshot;
    std::string triggers;
    if (!LoggedSnapshotOf(table_, version, snapshot, triggers)) {
        return false;
    }
    const char* values[] = {snapshot.c_str()};
    struct Transaction {
        Session& session;
        bool open = false;
        ~Transaction() {
            if (open) {
                session.RollBackLeftovers();
            }
        }
    } transaction{session_};
    session_.Exec("BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY", PGRES_COMMAND_OK);
    transaction.open = true;
    // The transaction's snapshot, the triggers' state in it, and whether an entry says that
    // every row may have changed (the table was emptied, or old entries were dropped).
    const std::string state = "SELECT " + session_.snapshotExpression() + ", " +
                              TriggerStateSql(table_) + ", EXISTS (SELECT 1 FROM " +
                              table_.changeLog + " WHERE serial IS NULL AND" + UnseenSince("$1") +
                              ")";
    const Result facts = session_.Expect(PQexecParams(session_.get(), state.c_str(), 1, nullptr,
                                                      values, nullptr, nullptr, kTextFormat),
                                         PGRES_TUPLES_OK);
    if (PQntuples(facts.get()) != 1) {
        throw ProviderError(E_UNEXPECTED, "The server did not say how the table stands.");
    }
    const std::string nowTriggers = PQgetvalue(facts.get(), 0, 1);
    if (nowTriggers != triggers || std::strcmp(PQgetvalue(facts.get(), 0, 2), "f") != 0) {
        return false;
    }
    const std::string nowSnapshot = PQgetvalue(facts.get(), 0, 0);
    const std::string rows =
        "SELECT " + table_.selectList +
        ", c.ztd_key FROM (SELECT DISTINCT serial AS ztd_key FROM " + table_.changeLog +
        " WHERE serial IS NOT NULL AND" + UnseenSince("$1") + ") c LEFT JOIN " + table_.quotedName +
        " ON " + table_.quotedName + "." + table_.quotedKey + " = c.ztd_key ORDER BY c.ztd_key";
    const Result read = session_.Expect(PQexecParams(session_.get(), rows.c_str(), 1, nullptr,
                                                     values, nullptr, nullptr, kBinaryFormat),
                                        PGRES_TUPLES_OK);
    std::vector<ChangedRow> found(static_cast<std::size_t>(PQntuples(read.get())));
    const int keyColumn = PQnfields(read.get()) - 1;
    for (int i = 0; i < PQntuples(read.get()); ++i) {
        ChangedRow& change = found[static_cast<std::size_t>(i)];
        change.key = ReadBinary(read.get(), i, keyColumn).integer;
        change.present = !PQgetisnull(read.get(), i, static_cast<int>(table_.keyIndex));
        if (change.present) {
            ReadBinaryRowInto(read.get(), i, change.row);
            change.row.pop_back();  // the log's key, read above
        }
    }
    session_.NoteRowsRead(found.size());
    session_.Exec("COMMIT", PGRES_COMMAND_OK);
    transaction.open = false;
    changes.swap(found);
    now = VersionOf(table_, nowSnapshot + ' ' + nowTriggers);
    return true;
}

}  // namespace ztd::ado
