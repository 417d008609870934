#include "watch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "exit_codes.h"
#include "record_diff.h"
#include "stop_signals.h"
#include "store.h"
#include "watch_lines.h"

namespace ztdb {

namespace {

using Clock = std::chrono::steady_clock;

std::string WhereOf(const DatabaseOptions& db) {
    return db.hasDb ? db.dbPath : DescribeConnection(db.connectionString);
}

std::string RecordsText(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " record" : " records");
}

// Messages about the watch itself go to standard error, which keeps standard output to the
// changes for a program that reads it.
void Tell(const std::string& text) {
    std::fprintf(stderr, "ztdb: %s\n", text.c_str());
    std::fflush(stderr);
}

// A line is written as soon as it is known: the one reading it may be a program waiting
// for exactly this change.
void Write(const std::string& text) {
    if (text.empty()) {
        return;
    }
    errno = 0;
    std::cout << text << std::flush;
    if (!std::cout) {
        const int error = errno;
        throw Failure(kExitFile, std::string("cannot write standard output: ") +
                                     (error != 0 ? std::strerror(error) : "unknown error"));
    }
}

// Which file a path names now: nothing when there is none.
std::optional<std::pair<dev_t, ino_t>> FileAt(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return std::make_pair(info.st_dev, info.st_ino);
}

// The store and what was last read from it; nothing while the database does not answer.
class Watched {
public:
    Watched(const DatabaseOptions& db, const WatchOptions& options) : db_(db), options_(options) {}

    // The first opening, whose failure ends the command.
    void Start() {
        Open();
        known_ = BySerial(store_->AllRecords());
        Tell("watching " + RecordsText(known_.size()) + " in " + WhereOf(db_) + " every " +
             std::to_string(options_.intervalMs) + " ms; Ctrl+C to stop");
        Write(WatchHeader(options_.format));
    }

    // One look at the table. Returns whether the asked number of changes has been printed.
    bool Look() {
        std::optional<RecordsBySerial> now;
        try {
            now = Read();
        } catch (const Failure& failure) {
            // A store whose connection is lost stays lost: the next look opens a new one.
            // Told once per outage, so that an unattended terminal does not fill up with one
            // line per interval; --verbose shows the library's report of every try.
            store_.reset();
            if (!failing_) {
                failing_ = true;
                Tell(std::string(failure.what()) + "; still watching, trying again every " +
                     std::to_string(options_.intervalMs) + " ms");
            }
            return false;
        }
        if (failing_) {
            failing_ = false;
            Tell("the database answers again; watching " +
                 RecordsText(now ? now->size() : known_.size()) + " in " + WhereOf(db_));
        }
        if (!now) {
            return false;
        }
        const std::vector<RecordChange> changes = DiffRecords(known_, *now);
        known_ = std::move(*now);
        const std::time_t noticed = std::time(nullptr);
        for (const RecordChange& change : changes) {
            Write(WatchLine(options_.format, change, noticed));
            ++printed_;
            if (options_.changes > 0 && printed_ >= options_.changes) {
                return true;
            }
        }
        return false;
    }

    void Close() {
        if (store_) {
            store_->Close();
        }
    }

private:
    void Open() {
        store_.emplace(Store::Open(db_));
        if (db_.hasDb) {
            file_ = FileAt(db_.dbPath);
        }
    }

    // The records as they are now, or nothing when the library says that none changed: a
    // quiet table costs one short look, and the records are read and compared only after a
    // change. A store opened anew is always read, for what changed while there was none; a
    // failure drops the store (see Look), so a list refreshed but not read is read then.
    std::optional<RecordsBySerial> Read() {
        // An open SQLite file goes on reading as it was after it is removed or replaced (by
        // init --force, or a backup put back): the path is what is watched.
        if (store_ && db_.hasDb && FileAt(db_.dbPath) != file_) {
            store_.reset();
        }
        if (store_) {
            if (store_->Refresh() == 0) {
                return std::nullopt;
            }
        } else {
            Open();
        }
        return BySerial(store_->AllRecords());
    }

    const DatabaseOptions& db_;
    const WatchOptions& options_;
    std::optional<Store> store_;
    std::optional<std::pair<dev_t, ino_t>> file_;  // the SQLite file that store_ has open
    RecordsBySerial known_;
    bool failing_ = false;
    std::int32_t printed_ = 0;
};

}  // namespace

int WatchRecords(const DatabaseOptions& db, const WatchOptions& options) {
    // Taken before the store is opened, so that a signal from then on ends the watch cleanly.
    StopSignals stop;
    Watched watched(db, options);
    watched.Start();
    std::optional<Clock::time_point> end;
    if (options.durationSeconds > 0) {
        end = Clock::now() + std::chrono::seconds(options.durationSeconds);
    }
    const std::chrono::milliseconds interval(options.intervalMs);
    for (;;) {
        std::chrono::milliseconds wait = interval;
        if (end) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*end - Clock::now());
            if (left.count() <= 0) {
                break;
            }
            wait = std::min(wait, left);
        }
        if (stop.Wait(wait) || watched.Look()) {
            break;
        }
    }
    watched.Close();
    return kExitOk;
}

}  // namespace ztdb
