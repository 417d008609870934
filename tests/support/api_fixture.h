// Helpers for tests that reach the library through its public header only: a fresh SQLite
// file with the Fingerprints table, a store opened on it, the file's rows read back with the
// sqlite3 C API, owned BSTRs, and the library's reports captured instead of shown.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/text_conversion.h"
#include "support/api_calls.h"
#include "support/temp_dir.h"
#include "ztdatabase.h"

namespace api_test {

// The table that the admin tool's init makes, in WAL mode.
extern const char kSchema[];

// Creates a new SQLite file at `path` holding the empty table; throws on failure.
void CreateFingerprintFile(const std::string& path);
// Runs `sql` on the file at `path`; throws on failure.
void ExecuteSql(const std::string& path, const std::string& sql);

// One row of the table as the file holds it; a NULL column reads as empty with its flag set.
struct FileRow {
    int64_t serial = 0;
    std::string userID;
    int64_t fingerIndex = 0;
    std::vector<unsigned char> template1;
    bool template1Null = false;
    std::vector<unsigned char> template2;
    bool template2Null = false;
    std::string memo;
    bool memoNull = false;
};
bool operator==(const FileRow& a, const FileRow& b);
inline bool operator!=(const FileRow& a, const FileRow& b) {
    return !(a == b);
}
std::ostream& operator<<(std::ostream& out, const FileRow& row);
// Every row of the table in serial order; throws on failure.
std::vector<FileRow> ReadRows(const std::string& path);

// Outside a ReportCapture, every report fails the running test (this handler is installed
// before the first test and after each ReportCapture).
void ZTD_CALL UnexpectedReport(void* context, const char* text);

// Receives every report through ZTD_SetMessageHandler for the life of the object.
class ReportCapture {
public:
    ReportCapture();
    ~ReportCapture();
    ReportCapture(const ReportCapture&) = delete;
    ReportCapture& operator=(const ReportCapture&) = delete;

    const std::vector<std::string>& texts() const { return texts_; }
    void clear() { texts_.clear(); }

private:
    static void ZTD_CALL Receive(void* context, const char* text);

    std::vector<std::string> texts_;
};

// A BSTR that this test owns and frees.
struct BstrFree {
    void operator()(OLECHAR* text) const { SysFreeString(text); }
};
using UniqueBstr = std::unique_ptr<OLECHAR, BstrFree>;
// A new BSTR holding exactly `text` (NULs included).
UniqueBstr MakeBstr(std::basic_string_view<OLECHAR> text);
// The characters of a BSTR by its length prefix; empty for null.
OleString BstrText(BSTR text);

// The connection string that opens the file at `path`.
std::string ConnectionString(const std::string& path);

// A store opened with ZTD_Open on a new file "store.db" in a fresh folder (filled by
// `setupSql` before opening when given); closed on destruction. Reports go wherever the
// test sends them (a ReportCapture made before the store).
class StoreOnFile {
public:
    explicit StoreOnFile(const std::string& setupSql = std::string());
    ~StoreOnFile();
    StoreOnFile(const StoreOnFile&) = delete;
    StoreOnFile& operator=(const StoreOnFile&) = delete;

    ZTD_HANDLE handle() const { return handle_; }
    const std::string& path() const { return path_; }
    const TempDir& dir() const { return dir_; }
    std::vector<FileRow> rows() const { return ReadRows(path_); }
    // The store's record count (-1 when the call fails).
    int32_t count() const;

private:
    TempDir dir_;
    std::string path_;
    ZTD_HANDLE handle_ = nullptr;
};

}  // namespace api_test
