#include "transfer.h"

#include <unistd.h>

#include <iostream>
#include <string>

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

int ImportRecords(const DatabaseOptions& db, const std::string& file, bool skipBad) {
    // Read as it is imported: the memory of an import does not grow with the file.
    LineReader lines(file, kMaxLineBytes);
    Store store = Store::Open(db);
    // One transaction: all or nothing, and one commit instead of one per record. A failure
    // that ends the import below leaves it open, and the close takes it back.
    store.Begin();
    std::size_t added = 0;
    std::size_t refused = 0;
    Progress progress;
    std::string line;
    bool tooLong = false;
    for (std::size_t number = 1; lines.Next(line, tooLong); ++number) {
        progress.Update(number);
        if (!tooLong && IsBlank(line)) {
            continue;
        }
        Record record;
        std::string problem =
            tooLong ? "longer than " + std::to_string(kMaxLineBytes) + " bytes, which no record is"
                    : RecordFromJsonLine(line, record);
        if (problem.empty()) {
            try {
                const std::int32_t status = store.Add(record);
                if (status == ZTD_STATUS_OK) {
                    ++added;
                } else {
                    problem = StatusText(status);
                }
            } catch (const Failure& failure) {
                // A failure of the database is no bad line: the import stops there, and says
                // which line it was on, as for a refused one.
                progress.Clear();
                if (failure.code() != kExitDatabase) {
                    throw;
                }
                throw Failure(kExitDatabase,
                              "line " + std::to_string(number) + ": " + failure.what());
            }
        }
        if (!problem.empty()) {
            progress.Clear();
            std::cerr << "ztdb: line " << number << ": " << problem << '\n';
            ++refused;
        }
    }
    progress.Clear();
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
