// A C++ caller of the library that knows it through include/ztdatabase.h alone: it creates a
// database file with the sqlite3 C API, opens it through the library, does a whole round of
// record work, and catches the exception that ends a call after a report.
// Exits 0 only when every result is as expected. Usage: api_cpp_program <folder>
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_schemas.h"
#include "ztdatabase.h"

namespace {

using OleString = std::basic_string<OLECHAR>;

// Raised by both check functions and by the early exits below. A failed check does not stop the
// run; main turns the total into the exit code.
int failures = 0;

void Check(bool condition, const char* what, int line) {
    if (!condition) {
        std::fprintf(stderr, "api_cpp_program.cpp:%d: failed: %s\n", line, what);
        ++failures;
    }
}
// A macro, because #condition must see the source text and __LINE__ must expand where the check
// stands, not inside Check.
#define CHECK(condition) Check((condition), #condition, __LINE__)

void CheckStatus(int32_t status, int32_t expected, const char* call, int line) {
    if (status != expected) {
        std::fprintf(stderr, "api_cpp_program.cpp:%d: %s gave %d, expected %d\n", line, call,
                     static_cast<int>(status), static_cast<int>(expected));
        ++failures;
    }
}
// Evaluates the call once and keeps its text for the message.
#define CHECK_STATUS(call, expected) CheckStatus((call), (expected), #call, __LINE__)

const char kSchema[] = ZTD_TEST_WAL_SCHEMA;

// The flags decide whether a missing file is created. main passes SQLITE_OPEN_CREATE for the new
// database; RefusedInsert leaves it out, so a wrong path fails instead of yielding an empty file.
bool RunSql(const std::string& path, const char* sql, int flags) {
    sqlite3* db = nullptr;
    char* error = nullptr;
    bool ok = sqlite3_open_v2(path.c_str(), &db, flags, nullptr) == SQLITE_OK &&
              sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK;
    if (!ok) {
        // sqlite3_exec supplies its own message, but a failed open leaves error null, and the text
        // then comes from the connection.
        std::fprintf(stderr, "SQL on %s failed: %s\n", path.c_str(),
                     error != nullptr ? error : sqlite3_errmsg(db));
    }
    // Freeing a null message does nothing, and a connection has to be closed even when opening it
    // failed.
    sqlite3_free(error);
    sqlite3_close(db);
    return ok;
}

int CountRows(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    // Returned when a step fails; it can equal no real row count, so the comparisons in main and
    // RefusedInsert then fail.
    int rows = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT count(*) FROM Fingerprints", -1, &statement, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        rows = sqlite3_column_int(statement, 0);
    }
    // The statement must go first, or sqlite3_close would refuse to close the connection.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

void RemoveDatabase(const std::string& path) {
    // The empty suffix stands for the database file itself. A file that does not exist is passed
    // over, as the result of remove is not looked at.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::remove((path + suffix).c_str());
    }
}

// Filled by OnReport through the context pointer. It must be empty after RecordWork; RefusedInsert
// then counts the entries.
std::vector<std::string> reports;

void ZTD_CALL OnReport(void* context, const char* text) {
    // The text is copied into a string, so it stays readable after the handler returns.
    static_cast<std::vector<std::string>*>(context)->emplace_back(text);
}

// The defaults are values that a successful read replaces: -1 for the numbers and 0xFFFF for the
// sizes, far above the 1024 bytes that a template can have. The text arrays have one byte more
// than the longest user ID and memo, for the terminator.
struct Record {
    int32_t serial = -1;
    char userID[51] = {};
    int32_t fingerIndex = -1;
    unsigned char template1[1024] = {};
    uint32_t template1Size = 0xFFFF;
    unsigned char template2[1024] = {};
    uint32_t template2Size = 0xFFFF;
    char memo[101] = {};

    std::vector<unsigned char> First() const {
        // The remainder keeps the length within the array while leaving 0 to 1024 as they are. An
        // unwritten size of 0xFFFF becomes 960, so the result is 960 bytes that match no expected
        // template, and not a read past the end.
        return std::vector<unsigned char>(template1, template1 + template1Size % 1025);
    }
    std::vector<unsigned char> Second() const {
        return std::vector<unsigned char>(template2, template2 + template2Size % 1025);
    }
};

const std::vector<unsigned char> kAlice1 = {1, 2, 3};
const std::vector<unsigned char> kAlice2 = {4, 5};
const std::vector<unsigned char> kBob1 = {6};
const std::vector<unsigned char> kNew1 = {7, 7};

OleString Text(BSTR text) {
    // Uses the stored length instead of looking for a terminator. A null BSTR compares as empty,
    // so a missing output fails against a text that is not empty.
    return text == nullptr ? OleString() : OleString(text, SysStringLen(text));
}

// Gives -1 when the call does not write the count, besides recording a failed status.
int32_t Count(ZTD_HANDLE store) {
    int32_t count = -1;
    CHECK_STATUS(ZTD_GetDataNumber(store, &count), ZTD_STATUS_OK);
    return count;
}

// Needs an empty table, since it expects exact counts and positions. It leaves alice as the one
// record, which main confirms in the file.
void RecordWork(const std::string& connection) {
    ZTD_HANDLE store = nullptr;
    CHECK_STATUS(ZTD_Open(connection.c_str(), nullptr, nullptr, &store), ZTD_STATUS_OK);
    // Without a store no later call makes sense, so the failure is counted and the function ends.
    if (store == nullptr) {
        ++failures;
        return;
    }
    CHECK_STATUS(ZTD_AddData(store, "alice", 1, kAlice1.data(), 3, kAlice2.data(), 2, "first"),
                 ZTD_STATUS_OK);
    CHECK_STATUS(ZTD_AddData(store, "bob", 2, kBob1.data(), 1, nullptr, 0, nullptr), ZTD_STATUS_OK);
    CHECK(Count(store) == 2);

    Record byIndex[2];
    int32_t aliceSerial = -1;
    int32_t bobSerial = -1;
    for (int32_t i = 0; i < 2; ++i) {
        Record& r = byIndex[i];
        CHECK_STATUS(ZTD_GetDataByIndex(store, i, &r.serial, r.userID, &r.fingerIndex, r.template1,
                                        &r.template1Size, r.template2, &r.template2Size, r.memo),
                     ZTD_STATUS_OK);
        // Either list order is accepted. Anything that is not alice is taken for bob, and the
        // checks in that branch then reject a wrong user.
        if (std::strcmp(r.userID, "alice") == 0) {
            aliceSerial = r.serial;
            CHECK(r.fingerIndex == 1 && r.First() == kAlice1 && r.Second() == kAlice2);
            CHECK(std::strcmp(r.memo, "first") == 0);
        } else {
            bobSerial = r.serial;
            CHECK(std::strcmp(r.userID, "bob") == 0);
            // A size of 0 also shows that the call wrote it, because the field started at 0xFFFF.
            CHECK(r.fingerIndex == 2 && r.First() == kBob1 && r.template2Size == 0);
            CHECK(std::strcmp(r.memo, "") == 0);
        }
    }

    Record record;
    CHECK_STATUS(ZTD_GetDataBySerial(store, bobSerial, record.userID, &record.fingerIndex,
                                     record.template1, &record.template1Size, record.template2,
                                     &record.template2Size, record.memo),
                 ZTD_STATUS_OK);
    CHECK(std::strcmp(record.userID, "bob") == 0 && record.fingerIndex == 2);
    CHECK(record.First() == kBob1 && record.template2Size == 0);
    // A fresh record, so that nothing from bob's lookup can stand in for a missing output.
    Record byUser;
    CHECK_STATUS(ZTD_GetDataByUserInfo(store, "alice", 1, byUser.template1, &byUser.template1Size,
                                       byUser.template2, &byUser.template2Size, byUser.memo),
                 ZTD_STATUS_OK);
    CHECK(byUser.First() == kAlice1 && byUser.Second() == kAlice2);
    CHECK(std::strcmp(byUser.memo, "first") == 0);

    int32_t templates = -1;
    CHECK_STATUS(ZTD_GetTemplateNumber(store, &templates), ZTD_STATUS_OK);
    CHECK(templates == 3);
    // Exactly three buffers are passed, so the call is made only when the library announces three
    // templates.
    if (templates == 3) {
        // Each buffer has the largest template size. The list holds pointers into these vectors,
        // so they must not be resized before the call.
        std::vector<std::vector<unsigned char>> buffers(3, std::vector<unsigned char>(1024));
        std::vector<unsigned char*> list;
        for (auto& buffer : buffers) {
            list.push_back(buffer.data());
        }
        std::vector<uint32_t> sizes(3);
        std::vector<int32_t> serials(3);
        CHECK_STATUS(
            ZTD_GetTemplateListWithSerial(store, list.data(), sizes.data(), serials.data()),
            ZTD_STATUS_OK);
        // Pairing each template with its serial lets one comparison cover content, owner and
        // order. With alice first, the expected list is her {1, 2, 3}, her {4, 5}, then bob's {6}.
        std::vector<std::pair<int32_t, std::vector<unsigned char>>> expected, actual;
        for (const Record& r : byIndex) {
            expected.emplace_back(r.serial, r.First());
            if (r.template2Size > 0) {
                expected.emplace_back(r.serial, r.Second());
            }
        }
        for (size_t i = 0; i < 3; ++i) {
            // Cuts each 1024-byte buffer down to the size reported for it.
            actual.emplace_back(serials[i], std::vector<unsigned char>(
                                                buffers[i].begin(), buffers[i].begin() + sizes[i]));
        }
        CHECK(actual == expected);
    }

    // Update by serial: new template 1 and an empty memo; template 2 kept.
    CHECK_STATUS(ZTD_UpdateDataBySerial(store, aliceSerial, kNew1.data(), 2, nullptr, 0, ""),
                 ZTD_STATUS_OK);
    Record updated;
    CHECK_STATUS(ZTD_GetDataBySerial(store, aliceSerial, nullptr, nullptr, updated.template1,
                                     &updated.template1Size, updated.template2,
                                     &updated.template2Size, updated.memo),
                 ZTD_STATUS_OK);
    CHECK(updated.First() == kNew1 && updated.Second() == kAlice2);
    CHECK(std::strcmp(updated.memo, "") == 0);

    // BSTR twins: inputs from SysAllocString, outputs freed with SysFreeString.
    BSTR carol = SysAllocString(OLESTR("carol"));
    // The ü lies outside ASCII, so this memo tests the text conversion in both directions, which
    // "carol" alone would not.
    BSTR memoIn = SysAllocString(OLESTR("Zürich"));
    CHECK_STATUS(ZTD_AddData_B(store, carol, 3, kBob1.data(), 1, nullptr, 0, memoIn),
                 ZTD_STATUS_OK);
    BSTR userOut = nullptr;
    BSTR memoOut = nullptr;
    int32_t serial = -1;
    // alice and bob hold positions 0 and 1, so the new record is at 2. Its serial is fetched here
    // for the lookup by serial that follows.
    CHECK_STATUS(ZTD_GetDataByIndex_B(store, 2, &serial, &userOut, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, &memoOut),
                 ZTD_STATUS_OK);
    CHECK(Text(userOut) == OLESTR("carol") && Text(memoOut) == OLESTR("Zürich"));
    SysFreeString(userOut);
    SysFreeString(memoOut);
    // Cleared after the free, so that an output the next call fails to set reads as empty instead
    // of pointing to freed memory.
    userOut = nullptr;
    memoOut = nullptr;
    CHECK_STATUS(ZTD_GetDataBySerial_B(store, serial, &userOut, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, &memoOut),
                 ZTD_STATUS_OK);
    CHECK(Text(userOut) == OLESTR("carol") && Text(memoOut) == OLESTR("Zürich"));
    SysFreeString(userOut);
    SysFreeString(memoOut);
    CHECK_STATUS(ZTD_RemoveDataByUserInfo_B(store, carol, 3), ZTD_STATUS_OK);
    // The library does not take over its inputs; the caller frees them after their last use.
    SysFreeString(carol);
    SysFreeString(memoIn);

    // Remove one.
    CHECK_STATUS(ZTD_RemoveDataByUserID(store, "bob"), ZTD_STATUS_OK);
    CHECK(Count(store) == 1);
    // Closed before main counts the rows through a connection of its own.
    CHECK_STATUS(ZTD_Close(store), ZTD_STATUS_OK);
}

// With a trigger that refuses every insert, ZTD_AddData reports and then throws.
void RefusedInsert(const std::string& path, const std::string& connection) {
    // RAISE(ABORT) makes the INSERT statement fail and undoes its changes, so the table itself is
    // not altered.
    if (!RunSql(path,
                "CREATE TRIGGER refuse BEFORE INSERT ON Fingerprints "
                "BEGIN SELECT RAISE(ABORT, 'no'); END;",
                SQLITE_OPEN_READWRITE)) {
        ++failures;
        return;
    }
    ZTD_HANDLE store = nullptr;
    CHECK_STATUS(ZTD_Open(connection.c_str(), nullptr, nullptr, &store), ZTD_STATUS_OK);
    if (store == nullptr) {
        ++failures;
        return;
    }
    int32_t before = Count(store);
    // Starts the count afresh, so the sizes 1 and 2 checked below belong to the two refused adds.
    reports.clear();
    bool caught = false;
    try {
        // The record is appended to the list before the table refuses it, then taken out again as
        // the exception passes through. The count check below covers that removal.
        ZTD_AddData(store, "dave", 4, kBob1.data(), 1, nullptr, 0, nullptr);
    } catch (...) {
        caught = true;
    }
    CHECK(caught);
    CHECK(reports.size() == 1);
    const std::string prefix = "Database Add Error: ";
    // Only the start of the text is fixed; some detail must follow it. The test for an empty list
    // comes first because reports[0] would not exist.
    CHECK(!reports.empty() && reports[0].compare(0, prefix.size(), prefix) == 0 &&
          reports[0].size() > prefix.size());
    CHECK(Count(store) == before);

    // Reset, or the first exception would let the second check pass.
    caught = false;
    BSTR dave = SysAllocString(OLESTR("dave"));
    try {
        ZTD_AddData_B(store, dave, 4, kBob1.data(), 1, nullptr, 0, nullptr);
    } catch (...) {
        caught = true;
    }
    // Placed after the try block, so the string is freed whether or not the call throws.
    SysFreeString(dave);
    CHECK(caught);
    // The list was not cleared in between, so this is the first report plus one more.
    CHECK(reports.size() == 2);
    CHECK(Count(store) == before);
    CHECK_STATUS(ZTD_Close(store), ZTD_STATUS_OK);
    // Checks the file itself: neither refused add has left a row there.
    CHECK(CountRows(path) == before);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::string path = std::string(argv[1]) + "/api_cpp_program.db";
    const std::string connection = "Data Source=" + path;
    // Clears what an interrupted run may have left, since the schema has to be applied to a new
    // file.
    RemoveDatabase(path);
    if (!RunSql(path, kSchema, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) {
        return 1;
    }
    // Installed before the first open and kept through both rounds, with the vector as the context
    // that OnReport casts back.
    ZTD_SetMessageHandler(&OnReport, &reports);

    RecordWork(connection);
    CHECK(reports.empty());
    CHECK(CountRows(path) == 1);
    RefusedInsert(path, connection);

    ZTD_SetMessageHandler(nullptr, nullptr);
    RemoveDatabase(path);
    if (failures != 0) {
        // After a failure the collected reports are shown as a help. The two that RefusedInsert
        // provokes on purpose appear among them.
        for (const std::string& text : reports) {
            std::fprintf(stderr, "report: %s\n", text.c_str());
        }
        std::fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    return 0;
}
