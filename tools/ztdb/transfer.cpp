#include "transfer.h"

#include <unistd.h>

#include <iostream>
#include <vector>

#include "exit_codes.h"
#include "files.h"
#include "record_json.h"
#include "store.h"

namespace ztdb {

namespace {

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

bool IsBlank(const std::string& line) {
    return line.find_first_not_of(" \t") == std::string::npos;
}

// A line on standard error that counts the lines of a long import, when someone watches.
class Progress {
public:
    explicit Progress(std::size_t total)
        : total_(total), shown_(total >= kLongImport && isatty(STDERR_FILENO) != 0) {}
    ~Progress() { Clear(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void Update(std::size_t line) {
        if (shown_ && line % kStep == 0) {
            std::cerr << "\rimporting: line " << line << " of " << total_ << std::flush;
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
    std::size_t total_;
    bool shown_;
    bool dirty_ = false;
};

}  // namespace

int ExportRecords(const DatabaseOptions& db, const std::string& file) {
    Store store = Store::Open(db, Store::Access::kRead);
    const std::vector<Record> records = store.AllRecords();
    store.Close();

    // Built whole first, so that a record JSON cannot carry leaves no half-written file.
    std::string text;
    for (const Record& record : records) {
        text += JsonLine(RecordToJson(record), true);
        text += '\n';
    }
    WriteWholeFile(file, text);
    if (file == "-") {
        return kExitOk;
    }
    std::cout << "exported " << records.size() << (records.size() == 1 ? " record" : " records")
              << " to " << file << '\n';
    return kExitOk;
}

int ImportRecords(const DatabaseOptions& db, const std::string& file) {
    const std::vector<std::string> lines = SplitLines(ReadWholeFile(file));
    Store store = Store::Open(db);
    std::size_t added = 0;
    std::size_t refused = 0;
    Progress progress(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::size_t number = i + 1;
        progress.Update(number);
        if (IsBlank(lines[i])) {
            continue;
        }
        Record record;
        std::string problem = RecordFromJsonLine(lines[i], record);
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
    store.Close();
    const std::string summary =
        "imported " + std::to_string(added) + (added == 1 ? " record" : " records");
    if (refused > 0) {
        throw Failure(kExitStatus, summary + "; refused " + std::to_string(refused) +
                                       (refused == 1 ? " line" : " lines"));
    }
    std::cout << summary << '\n';
    return kExitOk;
}

}  // namespace ztdb
