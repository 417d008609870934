/*
 * Builds SQLite files for tests, opens a store on one through the exported ZTD calls, and reads
 * the table back with sqlite3, so that a test sees what really reached the file.
 * CreateFingerprintFile, ExecuteSql and ReadRows each use a connection of their own that closes on
 * return, so StoreOnFile keeps none beside its store. The message handler is not tied to a store:
 * a static environment first points it at UnexpectedReport, and a ReportCapture takes it over
 * until destroyed.
 */
#include "support/api_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>

#include "support/test_schemas.h"
namespace api_test {

const char kSchema[] = ZTD_TEST_WAL_SCHEMA;

namespace {

struct DatabaseClose {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using UniqueDatabase = std::unique_ptr<sqlite3, DatabaseClose>;

UniqueDatabase OpenFile(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    // Owned before rc is checked, because sqlite3_open_v2 usually hands back a handle even on
    // failure, and that one must be closed too.
    UniqueDatabase owned(db);
    if (rc != SQLITE_OK) {
        throw std::runtime_error("cannot open " + path + ": " + sqlite3_errstr(rc));
    }
    return owned;
}

void Execute(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        // Copied first, since sqlite3_free ends the life of SQLite's message.
        std::string text = error != nullptr ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error("SQL failed: " + text + " in: " + sql);
    }
}

// A zero-length blob also comes back from sqlite3_column_blob as a null pointer, so only the
// column type tells it from NULL: both give an empty vector, but isNull is set just for NULL. The
// type is read first because a later column call may convert the value.
std::vector<unsigned char> BlobColumn(sqlite3_stmt* statement, int column, bool* isNull) {
    *isNull = sqlite3_column_type(statement, column) == SQLITE_NULL;
    const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(statement, column));
    int size = sqlite3_column_bytes(statement, column);
    return bytes == nullptr ? std::vector<unsigned char>()
                            : std::vector<unsigned char>(bytes, bytes + size);
}

std::string TextColumn(sqlite3_stmt* statement, int column, bool* isNull) {
    *isNull = sqlite3_column_type(statement, column) == SQLITE_NULL;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text == nullptr ? std::string()
                           : std::string(text, sqlite3_column_bytes(statement, column));
}

}  // namespace

// The NULL flags count too, so a NULL memo differs from an empty one.
bool operator==(const FileRow& a, const FileRow& b) {
    return a.serial == b.serial && a.userID == b.userID && a.fingerIndex == b.fingerIndex &&
           a.template1 == b.template1 && a.template1Null == b.template1Null &&
           a.template2 == b.template2 && a.template2Null == b.template2Null && a.memo == b.memo &&
           a.memoNull == b.memoNull;
}

namespace {

// Writes an SQL literal: bytes 0x0A 0xFF give X'0AFF', an empty blob gives X'', and a NULL column
// gives NULL.
void PrintBlob(std::ostream& out, const std::vector<unsigned char>& blob, bool isNull) {
    if (isNull) {
        out << "NULL";
        return;
    }
    static const char digits[] = "0123456789ABCDEF";
    out << "X'";
    for (unsigned char byte : blob) {
        out << digits[byte >> 4] << digits[byte & 0xF];
    }
    out << "'";
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const FileRow& row) {
    out << "{" << row.serial << ", '" << row.userID << "', " << row.fingerIndex << ", ";
    PrintBlob(out, row.template1, row.template1Null);
    out << ", ";
    PrintBlob(out, row.template2, row.template2Null);
    out << ", ";
    if (row.memoNull) {
        out << "NULL";
    } else {
        out << "'" << row.memo << "'";
    }
    return out << "}";
}

void CreateFingerprintFile(const std::string& path) {
    UniqueDatabase db = OpenFile(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    Execute(db.get(), kSchema);
}

void ExecuteSql(const std::string& path, const std::string& sql) {
    UniqueDatabase db = OpenFile(path, SQLITE_OPEN_READWRITE);
    Execute(db.get(), sql);
}

std::vector<FileRow> ReadRows(const std::string& path) {
    UniqueDatabase db = OpenFile(path, SQLITE_OPEN_READONLY);
    sqlite3_stmt* statement = nullptr;
    const char sql[] =
        "SELECT Serial, UserID, FingerIndex, Template1, Template2, Memo FROM Fingerprints "
        "ORDER BY Serial";
    if (sqlite3_prepare_v2(db.get(), sql, -1, &statement, nullptr) != SQLITE_OK) {
        throw std::runtime_error(std::string("cannot read rows: ") + sqlite3_errmsg(db.get()));
    }
    std::vector<FileRow> rows;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        FileRow row;
        bool userNull = false;
        row.serial = sqlite3_column_int64(statement, 0);
        row.userID = TextColumn(statement, 1, &userNull);
        row.fingerIndex = sqlite3_column_int64(statement, 2);
        row.template1 = BlobColumn(statement, 3, &row.template1Null);
        row.template2 = BlobColumn(statement, 4, &row.template2Null);
        row.memo = TextColumn(statement, 5, &row.memoNull);
        rows.push_back(row);
    }
    // Finalized before rc is checked, so the throwing path releases the statement too;
    // sqlite3_close refuses a connection that still has one.
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) {
        throw std::runtime_error(std::string("cannot read rows: ") + sqlite3_errstr(rc));
    }
    return rows;
}

void ZTD_CALL UnexpectedReport(void*, const char* text) {
    ADD_FAILURE() << "unexpected report: " << (text != nullptr ? text : "(null)");
}

namespace {

class FailOnReports : public testing::Environment {
public:
    void SetUp() override { ZTD_SetMessageHandler(&UnexpectedReport, nullptr); }
    void TearDown() override { ZTD_SetMessageHandler(nullptr, nullptr); }
};

// Registered during static initialisation, before RUN_ALL_TESTS can start; googletest takes
// ownership of the environment.
testing::Environment* const kFailOnReports = testing::AddGlobalTestEnvironment(new FailOnReports);

}  // namespace

ReportCapture::ReportCapture() {
    ZTD_SetMessageHandler(&ReportCapture::Receive, this);
}

// Installs UnexpectedReport rather than the handler found at construction, so captures must not
// overlap: ending an inner one would cut off the outer one.
ReportCapture::~ReportCapture() {
    ZTD_SetMessageHandler(&UnexpectedReport, nullptr);
}

void ZTD_CALL ReportCapture::Receive(void* context, const char* text) {
    static_cast<ReportCapture*>(context)->texts_.emplace_back(text != nullptr ? text : "(null)");
}

UniqueBstr MakeBstr(std::basic_string_view<OLECHAR> text) {
    // The explicit length carries NULs inside the text into the BSTR.
    UniqueBstr owned(SysAllocStringLen(text.data(), static_cast<unsigned int>(text.size())));
    if (!owned) {
        throw std::runtime_error("SysAllocStringLen failed");
    }
    return owned;
}

OleString BstrText(BSTR text) {
    return text == nullptr ? OleString() : OleString(text, SysStringLen(text));
}

std::string ConnectionString(const std::string& path) {
    return "Data Source=" + path;
}

// path_ is built from dir_, so dir_ must stay declared before it; dir_ is also destroyed only
// after the destructor body has closed the store.
StoreOnFile::StoreOnFile(const std::string& setupSql) : path_(dir_.File("store.db")) {
    CreateFingerprintFile(path_);
    if (!setupSql.empty()) {
        ExecuteSql(path_, setupSql);
    }
    if (ZTD_Open(ConnectionString(path_).c_str(), nullptr, nullptr, &handle_) != ZTD_STATUS_OK) {
        // The destructor does not run when a constructor throws, so a handle that came with a
        // failed status is closed here.
        if (handle_ != nullptr) {
            ZTD_Close(handle_);
        }
        throw std::runtime_error("cannot open the store on " + path_);
    }
}

StoreOnFile::~StoreOnFile() {
    ZTD_Close(handle_);
}

int32_t StoreOnFile::count() const {
    int32_t number = -1;
    return ZTD_GetDataNumber(handle_, &number) == ZTD_STATUS_OK ? number : -1;
}

}  // namespace api_test
