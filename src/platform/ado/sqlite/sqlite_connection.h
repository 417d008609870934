// The connection to a SQLite database: the engine's handle, its owner and its lock, and the
// layer's connection made on it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/ado/hresults.h"
#include "platform/ado/provider.h"
#include "platform/ado/sqlite/sqlite_busy_wait.h"
#include "platform/ado/sqlite/sqlite_errors.h"
#include "platform/ado/sqlite/sqlite_snapshot.h"

namespace ztd::ado {

// Keeps other threads off the handle for a whole call, so that the message read after a
// failure is that failure's and a cached statement is never used by two calls at once.
class HandleLock {
public:
    explicit HandleLock(sqlite3* db) : mutex_(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(mutex_); }
    ~HandleLock() { sqlite3_mutex_leave(mutex_); }
    HandleLock(const HandleLock&) = delete;
    HandleLock& operator=(const HandleLock&) = delete;

private:
    sqlite3_mutex* mutex_;
};

struct HandleCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Handle = std::unique_ptr<sqlite3, HandleCloser>;

// Owns the engine's handle. Everything that runs statements on it holds a share of this
// owner, so the handle is closed only after its last statement is finalized.
class Database {
public:
    // Waits up to `busyTimeoutMs` for a lock that another connection holds.
    Database(Handle handle, int busyTimeoutMs)
        : handle_(std::move(handle)),
          busy_(busyTimeoutMs, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(this))) {
        sqlite3_busy_handler(handle_.get(), &BusyWait::Handler, &busy_);
    }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database() {
        ReleaseLogOfMovedFile(handle_.get());
        sqlite3_busy_handler(handle_.get(), nullptr, nullptr);
    }

    sqlite3* get() const { return handle_.get(); }

    // Commands run as given on this connection: any of them may have changed a schema (its
    // own writes to rows count in sqlite3_total_changes64, another connection's in the file's
    // data version).
    std::uint64_t commandsRun() const { return commandsRun_; }
    void NoteCommand() { ++commandsRun_; }

    // The transaction that the caller holds open (ProviderConnection::BeginTransaction).
    bool held() const { return held_; }
    void Hold() {
        held_ = true;
        ended_ = false;
    }
    void Unhold() { held_ = false; }
    // True when the engine has ended the held transaction on its own: SQLite rolls a whole
    // transaction back on some failures (a full disk, an I/O error, a trigger's
    // RAISE(ROLLBACK)), and the connection is then back in autocommit.
    bool HeldTransactionEnded() {
        ended_ = ended_ || sqlite3_get_autocommit(handle_.get()) != 0;
        return ended_;
    }

    // Runs one change, under the handle's lock: as it is, or, while a transaction is held,
    // inside a savepoint of its own that a failure rolls back to, so that the transaction
    // keeps the changes before it. A change is refused once the engine has ended the held
    // transaction: run in autocommit, it would commit alone.
    template <typename Change>
    auto RunChange(Change change) -> decltype(change()) {
        if (!held_) {
            return change();
        }
        sqlite3* db = handle_.get();
        if (HeldTransactionEnded()) {
            throw ProviderError(kTransactionEnded,
                                "The engine rolled the transaction back after an earlier failure; "
                                "nothing more can join it.");
        }
        RunPlain("SAVEPOINT ztd_change");
        try {
            auto result = change();
            RunPlain("RELEASE ztd_change");
            return result;
        } catch (...) {
            if (!HeldTransactionEnded()) {
                sqlite3_exec(db, "ROLLBACK TO ztd_change; RELEASE ztd_change", nullptr, nullptr,
                             nullptr);
            }
            throw;
        }
    }

    // Runs a change of several statements as one: as RunChange does while a transaction is
    // held; otherwise inside a savepoint that, with no transaction open, is the engine's
    // transaction, committed by its release and rolled back whole on a failure.
    template <typename Change>
    auto RunChangeOfStatements(Change change) -> decltype(change()) {
        if (held_) {
            return RunChange(change);
        }
        sqlite3* db = handle_.get();
        RunPlain("SAVEPOINT ztd_change");
        try {
            auto result = change();
            RunPlain("RELEASE ztd_change");
            return result;
        } catch (...) {
            // A release whose commit failed leaves the transaction open too.
            if (sqlite3_get_autocommit(db) == 0) {
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            }
            throw;
        }
    }

    // Runs a statement without results; throws the engine's failure.
    void RunPlain(const char* sql) {
        const int rc = sqlite3_exec(handle_.get(), sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            ThrowEngineError(handle_.get(), rc);
        }
    }

    // Set when the handle reads a WAL file as it stood (sqlite_snapshot.h).
    std::optional<FileSnapshot> snapshot;

private:
    Handle handle_;
    BusyWait busy_;
    std::uint64_t commandsRun_ = 0;
    bool held_ = false;
    bool ended_ = false;
};

// Opens the database again as it was first opened.
using Reopen = std::function<std::shared_ptr<Database>()>;

// The layer's connection on `database`. With `reopen`, a snapshot that has gone out of date
// is replaced by a new open when the connection is renewed.
std::unique_ptr<ProviderConnection> MakeSqliteConnection(std::shared_ptr<Database> database,
                                                         Reopen reopen = Reopen());

}  // namespace ztd::ado
