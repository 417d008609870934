// The connection to a SQLite database: the engine's handle, its owner and its lock, and the
// layer's connection made on it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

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

    // Set when the handle reads a WAL file as it stood (sqlite_snapshot.h).
    std::optional<FileSnapshot> snapshot;

private:
    Handle handle_;
    BusyWait busy_;
    std::uint64_t commandsRun_ = 0;
};

// Opens the database again as it was first opened.
using Reopen = std::function<std::shared_ptr<Database>()>;

// The layer's connection on `database`. With `reopen`, a snapshot that has gone out of date
// is replaced by a new open when the connection is renewed.
std::unique_ptr<ProviderConnection> MakeSqliteConnection(std::shared_ptr<Database> database,
                                                         Reopen reopen = Reopen());

}  // namespace ztd::ado
