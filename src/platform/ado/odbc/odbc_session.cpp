/*
 * Keeps one ODBC connection and the single transaction that may be held open on it. Connecting
 * finds the dialect and applies read-only mode; the constructor does it first, and Renew repeats
 * it when the connection has died outside a held transaction. BeginHeld starts a held transaction,
 * and CommitHeld or RollbackHeld must finish it, even after a failure has marked it ended. In
 * between, held_ says that the caller still owes that finish, and ended_ that nothing of the
 * transaction can be committed any more.
 */
#include "odbc_session.h"

#include <climits>
#include <string>
#include <utility>

#include "odbc_errors.h"
#include "platform/ado/odbc/odbc_connection_string.h"

namespace ztd::ado {

namespace {

// A driver that cannot answer yields an empty string, so connecting goes on and DialectFor judges
// by what is left.
std::string InfoText(SQLHDBC dbc, SQLUSMALLINT type) {
    SQLCHAR text[256] = {};
    SQLSMALLINT length = 0;
    if (!Succeeded(SQLGetInfo(dbc, type, text, sizeof text, &length))) {
        return std::string();
    }
    return reinterpret_cast<const char*>(text);
}

// The result is ignored on purpose: in the cleanup after a failed commit, a second failure must
// not replace the first. SetAutocommit is the variant that throws.
void SetAttribute(SQLHDBC dbc, SQLINTEGER attribute, SQLULEN value) {
    SQLSetConnectAttr(dbc, attribute, reinterpret_cast<SQLPOINTER>(value), SQL_IS_UINTEGER);
}

}  // namespace

OdbcSession::OdbcSession(std::string connectionString, int loginTimeout, bool readOnly,
                         std::string secret)
    : connectionString_(std::move(connectionString)),
      loginTimeout_(loginTimeout),
      readOnly_(readOnly),
      secret_(std::move(secret)) {
    Connect();
}

// Works on a local link and fills the members last, so that a login or read-only statement that
// fails during Renew leaves the old link, dialect and epoch as they were.
void OdbcSession::Connect() {
    auto link = std::make_shared<OdbcLink>();
    link->secret = secret_;
    SQLHDBC dbc = link->dbc();
    // A login timeout has to be set before the login it limits.
    if (loginTimeout_ > 0) {
        SetAttribute(dbc, SQL_ATTR_LOGIN_TIMEOUT, static_cast<SQLULEN>(loginTimeout_));
    }
    std::string text = connectionString_;
    // The length is passed as a 16-bit signed number: 40000 would arrive as -25536.
    if (text.size() > static_cast<std::size_t>(SHRT_MAX)) {
        throw ProviderError(kBadConnectionString, "The ODBC connection string is too long.");
    }
    SQLCHAR out[1024] = {};
    SQLSMALLINT outLength = 0;
    const SQLRETURN rc =
        SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()),
                         static_cast<SQLSMALLINT>(text.size()), out,
                         static_cast<SQLSMALLINT>(sizeof out), &outLength, SQL_DRIVER_NOPROMPT);
    if (!Succeeded(rc)) {
        // No driver of ours may echo the string, PWD and all: WithoutPassword scrubs it.
        link->ThrowFailure(rc, "Connecting through ODBC");
    }
    link->MarkConnected();

    const OdbcDialect dialect =
        DialectFor(InfoText(dbc, SQL_DBMS_NAME), InfoText(dbc, SQL_DBMS_VER),
                   InfoText(dbc, SQL_IDENTIFIER_QUOTE_CHAR), InfoText(dbc, SQL_DRIVER_NAME));
    // With this set, OdbcError reads native errors as SQLite result codes: HY000 with native error
    // 19 is mapped as a constraint failure, not as a general error.
    link->sqliteCodes = dialect.engine == OdbcDialect::Engine::kSqlite;
    bool enforced = false;
    if (readOnly_) {
        // The driver's own word first; then the engine's, where it has one.
        const SQLRETURN set = SQLSetConnectAttr(
            dbc, SQL_ATTR_ACCESS_MODE,
            reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(SQL_MODE_READ_ONLY)),
            SQL_IS_UINTEGER);
        SQLULEN mode = SQL_MODE_READ_WRITE;
        // The driver's word counts only if it took the mode without remark and reads it back. For
        // SQLite and PostgreSQL it never suffices; the statement below decides.
        enforced =
            set == SQL_SUCCESS &&
            Succeeded(SQLGetConnectAttr(dbc, SQL_ATTR_ACCESS_MODE, &mode, sizeof mode, nullptr)) &&
            mode == SQL_MODE_READ_ONLY && dialect.engine != OdbcDialect::Engine::kSqlite &&
            dialect.engine != OdbcDialect::Engine::kPostgres;
        const char* engineSql = nullptr;
        switch (dialect.engine) {
            case OdbcDialect::Engine::kSqlite:
                // The engine refuses every write of this connection.
                engineSql = "PRAGMA query_only = 1";
                break;
            case OdbcDialect::Engine::kPostgres:
                // Every transaction of the session is read-only: the server refuses a change.
                engineSql = "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY";
                break;
            default:
                break;
        }
        if (engineSql != nullptr) {
            // Runs on the local link, since link_ is still empty or the old connection. A refusal
            // throws, so no connection is kept that could write there.
            OdbcStatement statement(link);
            statement.RunDirect(engineSql);
            enforced = true;
        }
    }
    link_ = std::move(link);
    dialect_ = dialect;
    readOnlyEnforced_ = enforced;
}

void OdbcSession::RunPlain(const std::string& sql) {
    OdbcStatement statement(link_);
    statement.RunDirect(sql);
}

bool OdbcSession::Dead() const {
    return link_->Dead();
}

bool OdbcSession::Renew() {
    // A file's connection is never lost; a held transaction's changes went with the old one.
    if (held_ || dialect_.engine == OdbcDialect::Engine::kSqlite || !Dead()) {
        return false;
    }
    // The epoch moves only once the new link is in place. Holders of old statements compare it: a
    // row stream opened at epoch 1 refuses to read at epoch 2.
    Connect();
    ++epoch_;
    return true;
}

// ODBC has no call that begins a transaction: with autocommit off, the next statement starts one.
void OdbcSession::SetAutocommit(bool on) {
    const SQLRETURN rc = SQLSetConnectAttr(link_->dbc(), SQL_ATTR_AUTOCOMMIT,
                                           reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(
                                               on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF)),
                                           SQL_IS_UINTEGER);
    if (!Succeeded(rc)) {
        link_->ThrowFailure(rc, on ? "Ending a transaction" : "Beginning a transaction");
    }
}

void OdbcSession::EndTransaction(bool commit) {
    const SQLRETURN rc =
        SQLEndTran(SQL_HANDLE_DBC, link_->dbc(), commit ? SQL_COMMIT : SQL_ROLLBACK);
    if (!Succeeded(rc)) {
        link_->ThrowFailure(rc, commit ? "Committing" : "Rolling back");
    }
}

void OdbcSession::BeginHeld() {
    if (held_) {
        throw ProviderError(kTransactionExists, "A transaction is held open already.");
    }
    // Switched first, so that a refusal leaves the session without a held transaction.
    SetAutocommit(false);
    held_ = true;
    ended_ = false;
}

ProviderError OdbcSession::Ended() const {
    return ProviderError(
        kTransactionEnded,
        Dead() ? "The connection was lost, and the transaction with it; nothing of it was "
                 "committed."
               : "The transaction was rolled back after a failure; nothing of it was committed.");
}

// The mark stays until the next BeginHeld, so later changes are refused too instead of running
// outside the lost transaction.
void OdbcSession::RequireHeldUsable() {
    if (ended_ || Dead()) {
        ended_ = true;
        throw Ended();
    }
}

// Records a loss without throwing, so it can be called while another error is being handled.
void OdbcSession::NoteLost() noexcept {
    if (Dead()) {
        ended_ = true;
    }
}

void OdbcSession::UndoToSavepoint() noexcept {
    const std::string rollback = dialect_.RollbackToSql(kSavepoint);
    try {
        RunPlain(rollback);
        // Rolling back to a savepoint leaves it defined, hence the release; the text is empty for
        // engines with nothing to release.
        const std::string release = dialect_.ReleaseSql(kSavepoint);
        if (!release.empty()) {
            RunPlain(release);
        }
    } catch (...) {
        // The savepoint is gone with the transaction: the engine ended it (SQLite rolls a
        // whole transaction back on some failures), or the connection was lost.
        ended_ = true;
    }
}

void OdbcSession::CommitHeld() {
    if (!held_) {
        throw ProviderError(kTransactionEnded, "No transaction is held open.");
    }
    // Cleared before anything can fail: however the commit ends, the caller has nothing left to
    // finish.
    held_ = false;
    if (ended_ || Dead()) {
        const ProviderError error = Ended();
        // The rollback comes before autocommit, because turning autocommit on commits a
        // transaction that is still open.
        SQLEndTran(SQL_HANDLE_DBC, link_->dbc(), SQL_ROLLBACK);
        SetAttribute(link_->dbc(), SQL_ATTR_AUTOCOMMIT, SQL_AUTOCOMMIT_ON);
        throw error;
    }
    const SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, link_->dbc(), SQL_COMMIT);
    if (!Succeeded(rc)) {
        // Built before the rollback, as the next call on the handle discards its diagnostic
        // records.
        const ProviderError error = OdbcError(SQL_HANDLE_DBC, link_->dbc(), rc, link_->sqliteCodes,
                                              secret_.c_str(), "Committing");
        // A commit that failed must not leave the transaction open for the next change.
        SQLEndTran(SQL_HANDLE_DBC, link_->dbc(), SQL_ROLLBACK);
        SetAttribute(link_->dbc(), SQL_ATTR_AUTOCOMMIT, SQL_AUTOCOMMIT_ON);
        throw error;
    }
    SetAutocommit(true);
}

void OdbcSession::RollbackHeld() {
    if (!held_) {
        throw ProviderError(kTransactionEnded, "No transaction is held open.");
    }
    held_ = false;
    if (Dead()) {
        return;  // the engine has discarded it
    }
    const SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, link_->dbc(), SQL_ROLLBACK);
    SetAttribute(link_->dbc(), SQL_ATTR_AUTOCOMMIT, SQL_AUTOCOMMIT_ON);
    if (!Succeeded(rc)) {
        link_->ThrowFailure(rc, "Rolling back");
    }
}

// Finds a transaction that a command's own text began and did not end, rolls it back and says
// whether there was one.
bool OdbcSession::RollBackTransactionLeftOpen() {
    bool open = false;
    switch (dialect_.engine) {
        case OdbcDialect::Engine::kPostgres: {
            // The first statement of a transaction starts it: a statement that sees an older
            // start runs inside one that an earlier statement began. A statement that fails
            // here fails for a transaction aborted by an error.
            try {
                OdbcStatement statement(link_);
                // now() stands still at the transaction's start: after a BEGIN at 10:00:00, a
                // probe at 10:00:05 gives 1, while a probe in its own transaction gives 0.
                statement.RunDirect(
                    "SELECT CASE WHEN now() = statement_timestamp() THEN 0 ELSE 1 END");
                Value value;
                open = statement.Fetch() && (statement.Read(1, value), value.integer != 0);
            } catch (const ProviderError&) {
                // On a lost connection there is nothing to roll back and no way to send it, so the
                // error goes on to the caller.
                if (Dead()) {
                    throw;
                }
                open = true;
            }
            if (open) {
                RunPlain("ROLLBACK");
            }
            return open;
        }
        case OdbcDialect::Engine::kSqlite:
            // BEGIN is refused inside a transaction; one begun here ends at once.
            try {
                RunPlain("BEGIN");
            } catch (const ProviderError&) {
                open = true;
            }
            // Needed on both paths: it ends either the transaction found or the one that the probe
            // just began.
            RunPlain("ROLLBACK");
            return open;
        // For other engines false means that nothing was asked, not that no transaction is open.
        default:
            return false;
    }
}

}  // namespace ztd::ado
