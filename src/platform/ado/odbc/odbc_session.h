// The session on one ODBC connection: it owns the connection (made again when it was lost),
// knows the engine's dialect, keeps each call's statements together under its lock, and runs
// the changes of a transaction that the caller holds open, each inside a savepoint.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "odbc_api.h"
#include "odbc_dialect.h"
#include "odbc_statement.h"
#include "platform/ado/hresults.h"
#include "platform/ado/provider.h"

namespace ztd::ado {

class OdbcSession {
public:
    // Connects with `connectionString` (for SQLDriverConnect), waiting up to `loginTimeout`
    // seconds (0: the driver's own). `secret` is the password, scrubbed from every text.
    OdbcSession(std::string connectionString, int loginTimeout, bool readOnly, std::string secret);
    OdbcSession(const OdbcSession&) = delete;
    OdbcSession& operator=(const OdbcSession&) = delete;

    std::mutex& mutex() { return mutex_; }
    const std::shared_ptr<OdbcLink>& link() const { return link_; }
    const OdbcDialect& dialect() const { return dialect_; }
    // Connections made again: the statements prepared on an earlier one are gone with it.
    std::uint64_t epoch() const { return epoch_; }
    // A number that is new at each call, for versions that never compare equal.
    std::uint64_t NextNumber() { return ++numbers_; }

    // True when the connection was opened with Mode=Read and neither the engine nor the
    // driver refuses changes itself: the provider then refuses them.
    bool RefusesChanges() const { return readOnly_ && !readOnlyEnforced_; }
    void RequireWritable() const {
        if (RefusesChanges()) {
            throw ProviderError(kPermissionDenied,
                                "The connection was opened to read only (Mode=Read).");
        }
    }

    // Runs `sql` on a statement of its own, its result (if any) dropped.
    void RunPlain(const std::string& sql);
    // Whether the driver says the connection is gone.
    bool Dead() const;
    // Connects again when the connection was lost and no transaction is held
    // (ProviderConnection::Renew).
    bool Renew();

    // The transaction that the caller holds open (ProviderConnection::BeginTransaction).
    bool held() const { return held_; }
    void BeginHeld();
    void CommitHeld();
    void RollbackHeld();

    // Runs one change: as it is, or, while a transaction is held, inside a savepoint of its
    // own that a failure rolls back to, so that the transaction keeps the changes before it.
    // A change is refused once the transaction is gone (a failure that ended it, a lost
    // connection): in autocommit it would commit alone.
    template <typename Change>
    auto RunChange(Change change) -> decltype(change()) {
        if (!held_) {
            return change();
        }
        RequireHeldUsable();
        const std::string savepoint = dialect_.SavepointSql(kSavepoint);
        if (savepoint.empty()) {
            // Without savepoints a single statement fails whole, and the transaction goes on.
            return RunWithoutSavepoint(change);
        }
        RunPlain(savepoint);
        try {
            auto result = change();
            const std::string release = dialect_.ReleaseSql(kSavepoint);
            if (!release.empty()) {
                RunPlain(release);
            }
            return result;
        } catch (...) {
            UndoToSavepoint();
            throw;
        }
    }

    // Runs a change of several statements (`several`) as one: as RunChange does while a
    // transaction is held; otherwise inside a transaction of its own, committed at the end and
    // rolled back whole on a failure. A change of one statement runs as RunChange runs it.
    template <typename Change>
    auto RunChangeOfStatements(bool several, Change change) -> decltype(change()) {
        if (held_) {
            if (several && dialect_.savepoints == OdbcDialect::Savepoints::kNone) {
                return RunSeveralWithoutSavepoint(change);
            }
            return RunChange(change);
        }
        if (!several) {
            return change();
        }
        SetAutocommit(false);
        try {
            auto result = change();
            EndTransaction(true);
            SetAutocommit(true);
            return result;
        } catch (...) {
            SQLEndTran(SQL_HANDLE_DBC, link_->dbc(), SQL_ROLLBACK);
            SQLSetConnectAttr(link_->dbc(), SQL_ATTR_AUTOCOMMIT,
                              reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(SQL_AUTOCOMMIT_ON)),
                              SQL_IS_UINTEGER);
            throw;
        }
    }

    // After a command run outside a held transaction: undoes a transaction that the command
    // left open, and says whether there was one. Engines that cannot be asked say false.
    bool RollBackTransactionLeftOpen();

private:
    static constexpr const char* kSavepoint = "ztd_change";

    void Connect();
    void SetAutocommit(bool on);
    void EndTransaction(bool commit);
    void RequireHeldUsable();
    void UndoToSavepoint() noexcept;
    ProviderError Ended() const;

    template <typename Change>
    auto RunWithoutSavepoint(Change change) -> decltype(change()) {
        try {
            return change();
        } catch (...) {
            NoteLost();
            throw;
        }
    }
    template <typename Change>
    auto RunSeveralWithoutSavepoint(Change change) -> decltype(change()) {
        RequireHeldUsable();
        try {
            return change();
        } catch (...) {
            // What the change wrote before its failure cannot be undone alone: the whole
            // transaction goes, and its end says so.
            SQLEndTran(SQL_HANDLE_DBC, link_->dbc(), SQL_ROLLBACK);
            ended_ = true;
            throw;
        }
    }
    void NoteLost() noexcept;

    const std::string connectionString_;
    const int loginTimeout_;
    const bool readOnly_;
    bool readOnlyEnforced_ = false;
    const std::string secret_;
    std::shared_ptr<OdbcLink> link_;
    OdbcDialect dialect_;
    std::mutex mutex_;
    std::uint64_t epoch_ = 0;
    std::uint64_t numbers_ = 0;
    bool held_ = false;
    bool ended_ = false;  // the engine (or a lost connection) ended the held transaction
};

using OdbcLock = std::lock_guard<std::mutex>;

}  // namespace ztd::ado
