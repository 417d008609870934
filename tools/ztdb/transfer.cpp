#include "transfer.h"

#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exit_codes.h"
#include "files.h"
#include "record_json.h"
#include "store.h"

namespace ztdb {

namespace {

// Far above the longest line a record makes (two 1,024-byte templates in base64, a user ID and
// a memo, each perhaps escaped), so that a line beyond it is no record.
constexpr std::size_t kMaxLineBytes = 64 * 1024;

bool IsBlank(const std::string& line) {
    return line.find_first_not_of(" \t") == std::string::npos;
}

// A line on standard error that counts the lines of a long import, when someone watches.
class Progress {
public:
    Progress() : shown_(isatty(STDERR_FILENO) != 0) {}
    ~Progress() { Clear(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void Update(std::size_t line) {
        if (shown_ && line >= kLongImport && line % kStep == 0) {
            std::cerr << "\rimporting: line " << line << std::flush;
            dirty_ = true;
        }
    }
    // Clears the line, so that a message can take its place.
    void Clear() {
        if (dirty_) {
            std::cerr << "\r\033[K" << std::flush;
            dirty_ = false;
        }
    }

private:
    static constexpr std::size_t kLongImport = 1000;
    static constexpr std::size_t kStep = 100;
    bool shown_;
    bool dirty_ = false;
};

}  // namespace

int ExportRecords(const DatabaseOptions& db, const std::string& file) {
    Store store = Store::Open(db, Store::Access::kRead);
    const std::vector<Record> records = store.AllRecords();
    store.Close();

    // Line by line, yet whole or not at all: a failure leaves no half-written file.
    FileWriter out(file);
    for (const Record& record : records) {
        out.Write(JsonLine(RecordToJson(record, true), true) + '\n');
    }
    out.Commit();
    if (file == "-") {
        return kExitOk;
    }
    std::cout << "exported " << records.size() << (records.size() == 1 ? " record" : " records")
              << " to " << file << '\n';
    return kExitOk;
}

namespace {

// Records go to the store this many at a time: a server gets them in a few round trips.
constexpr std::size_t kBatchRecords = 1000;

// The lines read since the last batch went to the store: each a record, or why it is refused.
struct PendingLine {
    std::size_t number;
    Record record;
    std::string problem;
};

std::string Refusal(Store::Added added, const Record& record) {
    switch (added) {
        case Store::Added::kYes:
            break;
        case Store::Added::kSameFingerExists:
            return StatusText(ZTD_STATUS_SAME_FINGER_EXISTS);
        case Store::Added::kSerialTaken:
            return "serial " + std::to_string(record.serial) +
                   " is taken in this store (--renumber gives the records new serials)";
        case Store::Added::kInvalid:
            return StatusText(ZTD_STATUS_INVALID_PARAMETERS);
    }
    return std::string();
}

class Importer {
public:
    Importer(Store& store, Progress& progress) : store_(store), progress_(progress) {}

    // Takes a line; the batch goes to the store when it is full, or when this record keeps
    // its serial and those before it do not (or the other way round): a batch is one or the
    // other.
    void Take(PendingLine line) {
        if (line.problem.empty()) {
            const bool keepsSerial = line.record.serial != 0;
            if (records_ > 0 && keepsSerial != keepsSerial_) {
                Flush();
            }
            keepsSerial_ = keepsSerial;
            ++records_;
        }
        pending_.push_back(std::move(line));
        if (records_ >= kBatchRecords) {
            Flush();
        }
    }

    // Adds the records taken, then tells what was refused in line order.
    void Flush() {
        std::vector<Record> records;
        records.reserve(records_);
        for (PendingLine& line : pending_) {
            if (line.problem.empty()) {
                records.push_back(std::move(line.record));
            }
        }
        const std::optional<std::vector<Store::Added>> results = AddTogether(records);
        std::size_t next = 0;
        for (PendingLine& line : pending_) {
            std::string problem = std::move(line.problem);
            if (problem.empty()) {
                const Record& record = records[next];
                const Store::Added result =
                    results ? (*results)[next] : AddAlone(record, line.number);
                ++next;
                problem = Refusal(result, record);
                if (result == Store::Added::kYes) {
                    ++added_;
                }
            }
            if (!problem.empty()) {
                progress_.Clear();
                std::cerr << "ztdb: line " << line.number << ": " << problem << '\n';
                ++refused_;
            }
        }
        pending_.clear();
        records_ = 0;
    }

    std::size_t added() const { return added_; }
    std::size_t refused() const { return refused_; }

private:
    // Nothing when the database failed them: a failed batch leaves nothing behind, so its
    // records are then added one at a time, to find the line that fails. That add reports
    // the failure; the batch does not, lest it be told twice.
    std::optional<std::vector<Store::Added>> AddTogether(const std::vector<Record>& records) {
        if (records.empty()) {
            return std::vector<Store::Added>();
        }
        try {
            const QuietReports quiet;
            return store_.AddAll(records, std::to_string(records.size()) + " records");
        } catch (const Failure& failure) {
            if (failure.code() != kExitDatabase) {
                throw;
            }
        }
        return std::nullopt;
    }

    // A failure of the database is no bad line: the import stops there, and says which line
    // it was on.
    Store::Added AddAlone(const Record& record, std::size_t number) {
        try {
            return store_.AddAll({record}, record.user + "/" + std::to_string(record.finger))
                .front();
        } catch (const Failure& failure) {
            progress_.Clear();
            if (failure.code() != kExitDatabase) {
                throw;
            }
            throw Failure(kExitDatabase, "line " + std::to_string(number) + ": " + failure.what());
        }
    }

    Store& store_;
    Progress& progress_;
    std::vector<PendingLine> pending_;
    std::size_t records_ = 0;
    bool keepsSerial_ = false;
    std::size_t added_ = 0;
    std::size_t refused_ = 0;
};

}  // namespace

int ImportRecords(const DatabaseOptions& db, const std::string& file, bool skipBad, bool renumber) {
    // Read as it is imported: the memory of an import does not grow with the file.
    LineReader lines(file, kMaxLineBytes);
    Store store = Store::Open(db);
    // One transaction: all or nothing, and one commit instead of one per record. A failure
    // that ends the import below leaves it open, and the close takes it back.
    store.Begin();
    Progress progress;
    Importer importer(store, progress);
    std::string line;
    bool tooLong = false;
    for (std::size_t number = 1; lines.Next(line, tooLong); ++number) {
        progress.Update(number);
        if (!tooLong && IsBlank(line)) {
            continue;
        }
        PendingLine pending{number, Record(), std::string()};
        pending.problem =
            tooLong ? "longer than " + std::to_string(kMaxLineBytes) + " bytes, which no record is"
                    : RecordFromJsonLine(line, pending.record);
        if (renumber) {
            pending.record.serial = 0;
        }
        importer.Take(std::move(pending));
    }
    importer.Flush();
    progress.Clear();
    const std::size_t added = importer.added();
    const std::size_t refused = importer.refused();
    const std::string refusedText =
        "refused " + std::to_string(refused) + (refused == 1 ? " line" : " lines");
    if (refused > 0 && !skipBad) {
        store.Rollback();
        store.Close();
        throw Failure(kExitStatus,
                      "imported nothing: " + refusedText + " (--skip-bad imports the others)");
    }
    store.Commit();
    store.Close();
    const std::string summary =
        "imported " + std::to_string(added) + (added == 1 ? " record" : " records");
    if (refused > 0) {
        throw Failure(kExitStatus, summary + "; " + refusedText);
    }
    std::cout << summary << '\n';
    return kExitOk;
}

}  // namespace ztdb
