// A table's change log on PostgreSQL: `<table>_changes`, which the table's triggers (made by
// ztdb init) feed with the serial of every row that a transaction adds, changes or removes,
// and that transaction's ID. Against a reader's last snapshot it tells, in one question,
// whether any row changed, and which rows did: a reader then reads only those.
//
// The log is trusted only while its four triggers are there and fire always (also under
// session_replication_role = replica); the version of a read notes their state, so that a
// trigger dropped, disabled or altered in between sends the reader back to a whole read.
#pragma once

#include <libpq-fe.h>

#include <string>
#include <vector>

#include "platform/ado/provider.h"
#include "postgres_catalog.h"
#include "postgres_table.h"

namespace ztd::ado {

// The SQL expression of the triggers' state: changes whenever one of them does.
std::string TriggerStateSql(const TableFacts& table);

// The statements that answer from the log; each returns false when the log cannot (the
// caller then asks the table's snapshot, or reads every row). They run on the table's
// session, under its lock.
class ChangeLogReader {
public:
    explicit ChangeLogReader(PostgresTable::Core& core);

    // Whether a row may have changed since `version`: one round trip.
    bool ChangedSince(const std::string& version, bool& changed);
    // The rows changed since `version`, read in one repeatable-read transaction.
    bool ChangesSince(const std::string& version, std::vector<ChangedRow>& changes,
                      std::string& now);

private:
    PostgresTable::Core& core_;
    Session& session_;
    const TableFacts& table_;
};

}  // namespace ztd::ado
