// The narrow record functions through the exported interface, on a real SQLite file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/message_capture.h"
#include "support/temp_dir.h"
#include "ztdatabase.h"

namespace {

constexpr const char* kSchema =
    "CREATE TABLE Fingerprints (Serial INTEGER PRIMARY KEY AUTOINCREMENT,"
    " UserID TEXT NOT NULL CHECK (length(CAST(UserID AS BLOB)) <= 50),"
    " FingerIndex INTEGER NOT NULL,"
    " Template1 BLOB CHECK (Template1 IS NULL OR length(Template1) <= 1024),"
    " Template2 BLOB CHECK (Template2 IS NULL OR length(Template2) <= 1024),"
    " Memo TEXT CHECK (Memo IS NULL OR length(CAST(Memo AS BLOB)) <= 100),"
    " UNIQUE (UserID, FingerIndex));";

std::vector<unsigned char> Bytes(std::size_t size, unsigned char seed) {
    std::vector<unsigned char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>(seed + i * 7);
    }
    return bytes;
}

class RecordFunctionsTest : public testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.File("fingerprints.db");
        ASSERT_EQ(sqlite3_open(path_.c_str(), &raw_), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw_, kSchema, nullptr, nullptr, nullptr), SQLITE_OK);
        Reopen();
    }

    void TearDown() override {
        if (handle_ != nullptr) {
            EXPECT_EQ(ZTD_Close(handle_), ZTD_STATUS_OK);
        }
        sqlite3_close(raw_);
    }

    void Reopen() {
        if (handle_ != nullptr) {
            ASSERT_EQ(ZTD_Close(handle_), ZTD_STATUS_OK);
        }
        ASSERT_EQ(ZTD_Open(("Data Source=" + path_).c_str(), nullptr, nullptr, &handle_),
                  ZTD_STATUS_OK);
    }

    int32_t Add(const char* user, int32_t finger, const std::vector<unsigned char>& t1,
                const std::vector<unsigned char>& t2, const char* memo) {
        return ZTD_AddData(handle_, user, finger, t1.empty() ? nullptr : t1.data(),
                           static_cast<uint32_t>(t1.size()), t2.empty() ? nullptr : t2.data(),
                           static_cast<uint32_t>(t2.size()), memo);
    }

    int32_t Count() {
        int32_t count = -1;
        EXPECT_EQ(ZTD_GetDataNumber(handle_, &count), ZTD_STATUS_OK);
        return count;
    }

    int32_t SerialAt(int32_t index) {
        int32_t serial = -1;
        EXPECT_EQ(ZTD_GetDataByIndex(handle_, index, &serial, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr),
                  ZTD_STATUS_OK);
        return serial;
    }

    // Rows of the file that match `where`, read with the engine's own API.
    int64_t FileCount(const std::string& where = "1") {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(raw_, ("SELECT COUNT(*) FROM Fingerprints WHERE " + where).c_str(),
                                     -1, &statement, nullptr),
                  SQLITE_OK);
        sqlite3_step(statement);
        const int64_t count = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        return count;
    }

    TempDir dir_;
    std::string path_;
    sqlite3* raw_ = nullptr;
    ZTD_HANDLE handle_ = nullptr;
    MessageCapture capture_;
};

TEST_F(RecordFunctionsTest, DuplicateCheckIsExactAndCaseSensitive) {
    ASSERT_EQ(Add("abc", 1, Bytes(10, 1), {}, "first"), ZTD_STATUS_OK);
    struct Case {
        const char* user;
        int32_t finger;
        int32_t status;
    };
    const Case cases[] = {
        {"abc", 1, ZTD_STATUS_SAME_FINGER_EXISTS},
        {"abc", 2, ZTD_STATUS_OK},   // another finger
        {"ABC", 1, ZTD_STATUS_OK},   // case differs
        {"abc ", 1, ZTD_STATUS_OK},  // no trimming
        {"ab", 1, ZTD_STATUS_OK},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Add(c.user, c.finger, Bytes(4, 2), {}, nullptr), c.status)
            << c.user << "/" << c.finger;
    }
    EXPECT_EQ(Count(), 5);
    EXPECT_EQ(FileCount(), 5);
    EXPECT_EQ(FileCount("UserID = 'abc' AND FingerIndex = 1 AND Memo = 'first'"), 1);
}

TEST_F(RecordFunctionsTest, NullRequiredParametersAreRefused) {
    const unsigned char bytes[4] = {1, 2, 3, 4};
    int32_t number = 0;
    unsigned char* list[1] = {nullptr};
    uint32_t sizes[1];
    int32_t serials[1];
    const int32_t results[] = {
        ZTD_AddData(nullptr, "u", 1, bytes, 4, nullptr, 0, nullptr),
        ZTD_AddData(handle_, nullptr, 1, bytes, 4, nullptr, 0, nullptr),
        ZTD_UpdateDataByUserInfo(handle_, nullptr, 1, bytes, 4, nullptr, 0, nullptr),
        ZTD_UpdateDataBySerial(nullptr, 1, bytes, 4, nullptr, 0, nullptr),
        ZTD_RemoveDataByUserID(handle_, nullptr),
        ZTD_RemoveDataByUserInfo(handle_, nullptr, 1),
        ZTD_RemoveDataBySerial(nullptr, 1),
        ZTD_RemoveAllData(nullptr),
        ZTD_GetDataNumber(handle_, nullptr),
        ZTD_GetDataNumber(nullptr, &number),
        ZTD_GetDataByUserInfo(handle_, nullptr, 1, nullptr, nullptr, nullptr, nullptr, nullptr),
        ZTD_GetDataBySerial(nullptr, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr),
        ZTD_GetTemplateNumber(handle_, nullptr),
        ZTD_GetTemplateListWithSerial(handle_, nullptr, sizes, serials),
        ZTD_GetTemplateListWithSerial(handle_, list, nullptr, serials),
        ZTD_GetTemplateListWithSerial(handle_, list, sizes, nullptr),
        ZTD_GetTemplateListWithSerial(nullptr, list, sizes, serials),
    };
    for (std::size_t i = 0; i < sizeof results / sizeof results[0]; ++i) {
        EXPECT_EQ(results[i], ZTD_STATUS_INVALID_PARAMETERS) << "call " << i;
    }
    EXPECT_EQ(Count(), 0);
    EXPECT_EQ(FileCount(), 0);
}

TEST_F(RecordFunctionsTest, OverlongInputsAreRefusedWithNothingChanged) {
    const std::vector<unsigned char> t1 = Bytes(100, 1);
    ASSERT_EQ(Add("keep", 1, t1, {}, "memo"), ZTD_STATUS_OK);
    const int32_t serial = SerialAt(0);
    const std::string user51(51, 'u');
    const std::string memo101(101, 'm');
    const std::vector<unsigned char> big = Bytes(1025, 3);
    const std::vector<unsigned char> fits = Bytes(1024, 3);
    const int32_t refused[] = {
        Add(user51.c_str(), 1, t1, {}, nullptr),
        Add("new", 1, t1, {}, memo101.c_str()),
        Add("new", 1, big, {}, nullptr),
        Add("new", 1, t1, big, nullptr),
        ZTD_UpdateDataByUserInfo(handle_, "keep", 1, big.data(), 1025, nullptr, 0, nullptr),
        ZTD_UpdateDataBySerial(handle_, serial, nullptr, 0, nullptr, 0, memo101.c_str()),
        ZTD_UpdateDataBySerial(handle_, serial, t1.data(), 100, big.data(), 1025, "x"),
        ZTD_RemoveDataByUserID(handle_, user51.c_str()),
        ZTD_GetDataByUserInfo(handle_, user51.c_str(), 1, nullptr, nullptr, nullptr, nullptr,
                              nullptr),
    };
    for (std::size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
        EXPECT_EQ(refused[i], ZTD_STATUS_INVALID_PARAMETERS) << "call " << i;
    }
    EXPECT_EQ(Count(), 1);
    EXPECT_EQ(FileCount(), 1);
    EXPECT_EQ(FileCount("UserID = 'keep' AND length(Template1) = 100 AND Memo = 'memo'"), 1);
    char memo[101];
    ASSERT_EQ(ZTD_GetDataBySerial(handle_, serial, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, memo),
              ZTD_STATUS_OK);
    EXPECT_STREQ(memo, "memo");

    // The limits themselves fit.
    EXPECT_EQ(Add(std::string(50, 'u').c_str(), 1, fits, fits, std::string(100, 'm').c_str()),
              ZTD_STATUS_OK);
    EXPECT_EQ(FileCount("length(UserID) = 50 AND length(Template2) = 1024 AND length(Memo) = 100"),
              1);
}

TEST_F(RecordFunctionsTest, GetDataByIndexWritesOnlyTheOutputsGiven) {
    const std::vector<unsigned char> t1 = Bytes(300, 9);
    ASSERT_EQ(Add("alice", 3, t1, {}, ""), ZTD_STATUS_OK);

    // Range: -1 and the count are refused, writing nothing.
    int32_t serial = 77;
    EXPECT_EQ(ZTD_GetDataByIndex(handle_, -1, &serial, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr),
              ZTD_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(ZTD_GetDataByIndex(handle_, 1, &serial, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr),
              ZTD_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(serial, 77);
    EXPECT_TRUE(capture_.texts().empty());  // the range check shows no report
    EXPECT_EQ(ZTD_GetDataByIndex(handle_, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr),
              ZTD_STATUS_OK);

    char user[51];
    std::memset(user, '#', sizeof user);
    int32_t finger = -5;
    unsigned char template1[1024];
    std::memset(template1, 0xEE, sizeof template1);
    uint32_t size1 = 999;
    unsigned char template2[1024];
    std::memset(template2, 0xDD, sizeof template2);
    uint32_t size2 = 999;
    char memo[101];
    std::memset(memo, '#', sizeof memo);
    ASSERT_EQ(ZTD_GetDataByIndex(handle_, 0, &serial, user, &finger, template1, &size1, template2,
                                 &size2, memo),
              ZTD_STATUS_OK);
    EXPECT_EQ(serial, 1);
    EXPECT_STREQ(user, "alice");
    EXPECT_EQ(user[6], '#');  // nothing past the NUL
    EXPECT_EQ(finger, 3);
    EXPECT_EQ(size1, 300u);
    EXPECT_EQ(std::memcmp(template1, t1.data(), 300), 0);
    EXPECT_EQ(template1[300], 0xEE);
    EXPECT_EQ(size2, 0u);           // no second template: size 0 ...
    EXPECT_EQ(template2[0], 0xDD);  // ... and the buffer left alone
    EXPECT_STREQ(memo, "");         // an empty memo is an empty text

    // A buffer without its size pointer, or a size without its buffer: neither is written.
    std::memset(template1, 0xEE, sizeof template1);
    size1 = 999;
    ASSERT_EQ(ZTD_GetDataByIndex(handle_, 0, nullptr, nullptr, nullptr, template1, nullptr,
                                 nullptr, &size2, nullptr),
              ZTD_STATUS_OK);
    EXPECT_EQ(template1[0], 0xEE);
    size2 = 999;
    ASSERT_EQ(ZTD_GetDataByIndex(handle_, 0, nullptr, nullptr, nullptr, nullptr, &size1, nullptr,
                                 &size2, nullptr),
              ZTD_STATUS_OK);
    EXPECT_EQ(size1, 999u);
    EXPECT_EQ(size2, 999u);
}

TEST_F(RecordFunctionsTest, LookupsByKeyReturnZeroAndWriteTheirOutputs) {
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(Add(("user" + std::to_string(i)).c_str(), i, Bytes(20 + i, 1), Bytes(5, 2),
                      ("memo " + std::to_string(i)).c_str()),
                  ZTD_STATUS_OK);
    }
    const int32_t serial5 = SerialAt(5);
    unsigned char template1[1024];
    uint32_t size1 = 0;
    char memo[101] = "";
    // Found at position 5: the result is still 0.
    EXPECT_EQ(ZTD_GetDataByUserInfo(handle_, "user5", 5, template1, &size1, nullptr, nullptr, memo),
              ZTD_STATUS_OK);
    EXPECT_EQ(size1, 25u);
    EXPECT_STREQ(memo, "memo 5");

    char user[51] = "";
    int32_t finger = -1;
    EXPECT_EQ(ZTD_GetDataBySerial(handle_, serial5, user, &finger, nullptr, nullptr, nullptr,
                                  nullptr, nullptr),
              ZTD_STATUS_OK);
    EXPECT_STREQ(user, "user5");
    EXPECT_EQ(finger, 5);

    std::strcpy(memo, "untouched");
    EXPECT_EQ(ZTD_GetDataByUserInfo(handle_, "user5", 4, nullptr, nullptr, nullptr, nullptr, memo),
              ZTD_STATUS_ERROR);
    EXPECT_EQ(ZTD_GetDataBySerial(handle_, 4242, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, memo),
              ZTD_STATUS_ERROR);
    EXPECT_STREQ(memo, "untouched");
}

TEST_F(RecordFunctionsTest, TemplateCountAndListPairTemplatesWithSerials) {
    // Serials 7, 8 and 9, with templates of (400, 0), (0, 0) and (380, 512) bytes.
    ASSERT_EQ(sqlite3_exec(raw_, "INSERT INTO sqlite_sequence (name, seq) VALUES ('Fingerprints', 6)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    Reopen();
    const std::vector<unsigned char> a = Bytes(400, 1);
    const std::vector<unsigned char> b = Bytes(380, 2);
    const std::vector<unsigned char> c = Bytes(512, 3);
    ASSERT_EQ(Add("a", 1, a, {}, nullptr), ZTD_STATUS_OK);
    ASSERT_EQ(Add("b", 1, {}, {}, nullptr), ZTD_STATUS_OK);
    ASSERT_EQ(Add("c", 1, b, c, nullptr), ZTD_STATUS_OK);
    ASSERT_EQ(SerialAt(0), 7);
    ASSERT_EQ(SerialAt(2), 9);
    // A second template without a first still counts.
    const std::vector<unsigned char> d = Bytes(64, 4);
    ASSERT_EQ(ZTD_AddData(handle_, "d", 1, nullptr, 0, d.data(), 64, nullptr), ZTD_STATUS_OK);

    int32_t number = -1;
    ASSERT_EQ(ZTD_GetTemplateNumber(handle_, &number), ZTD_STATUS_OK);
    ASSERT_EQ(number, 4);

    std::vector<std::vector<unsigned char>> buffers(5, std::vector<unsigned char>(1024, 0xAB));
    unsigned char* list[5];
    for (int i = 0; i < 5; ++i) {
        list[i] = buffers[i].data();
    }
    uint32_t sizes[5] = {0, 0, 0, 0, 4444};
    int32_t serials[5] = {0, 0, 0, 0, 5555};
    ASSERT_EQ(ZTD_GetTemplateListWithSerial(handle_, list, sizes, serials), ZTD_STATUS_OK);
    EXPECT_EQ(std::vector<uint32_t>(sizes, sizes + 5),
              (std::vector<uint32_t>{400, 380, 512, 64, 4444}));
    EXPECT_EQ(std::vector<int32_t>(serials, serials + 5),
              (std::vector<int32_t>{7, 9, 9, 10, 5555}));
    EXPECT_EQ(std::memcmp(list[0], a.data(), 400), 0);
    EXPECT_EQ(std::memcmp(list[1], b.data(), 380), 0);
    EXPECT_EQ(std::memcmp(list[2], c.data(), 512), 0);
    EXPECT_EQ(std::memcmp(list[3], d.data(), 64), 0);
    EXPECT_EQ(buffers[4][0], 0xAB);  // elements past the count are not touched
}

TEST_F(RecordFunctionsTest, EmptyStoreHasNoTemplates) {
    int32_t number = -1;
    ASSERT_EQ(ZTD_GetTemplateNumber(handle_, &number), ZTD_STATUS_OK);
    EXPECT_EQ(number, 0);
    unsigned char buffer[4] = {9, 9, 9, 9};
    unsigned char* list[1] = {buffer};
    uint32_t sizes[1] = {77};
    int32_t serials[1] = {77};
    EXPECT_EQ(ZTD_GetTemplateListWithSerial(handle_, list, sizes, serials), ZTD_STATUS_OK);
    EXPECT_EQ(sizes[0], 77u);
    EXPECT_EQ(serials[0], 77);
    EXPECT_EQ(ZTD_RemoveAllData(handle_), ZTD_STATUS_OK);
    int32_t value = 0;
    EXPECT_EQ(ZTD_GetDataByIndex(handle_, 0, &value, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr),
              ZTD_STATUS_INVALID_PARAMETERS);
}

TEST_F(RecordFunctionsTest, RemovalsByUserUserInfoAndSerial) {
    ASSERT_EQ(Add("bob", 1, Bytes(8, 1), {}, nullptr), ZTD_STATUS_OK);
    ASSERT_EQ(Add("bob", 2, Bytes(8, 1), {}, nullptr), ZTD_STATUS_OK);
    ASSERT_EQ(Add("carol", 1, Bytes(8, 1), {}, nullptr), ZTD_STATUS_OK);
    ASSERT_EQ(Add("bob", 5, Bytes(8, 1), {}, nullptr), ZTD_STATUS_OK);
    ASSERT_EQ(Add("dave", 1, Bytes(8, 1), {}, nullptr), ZTD_STATUS_OK);
    ASSERT_EQ(Add("dave", 2, Bytes(8, 1), {}, nullptr), ZTD_STATUS_OK);

    EXPECT_EQ(ZTD_RemoveDataByUserID(handle_, "bob"), ZTD_STATUS_OK);
    EXPECT_EQ(ZTD_RemoveDataByUserID(handle_, "bob"), ZTD_STATUS_ERROR);
    EXPECT_EQ(FileCount("UserID = 'bob'"), 0);
    EXPECT_EQ(Count(), 3);

    EXPECT_EQ(ZTD_RemoveDataByUserInfo(handle_, "dave", 2), ZTD_STATUS_OK);
    EXPECT_EQ(ZTD_RemoveDataByUserInfo(handle_, "dave", 2), ZTD_STATUS_ERROR);
    EXPECT_EQ(FileCount("UserID = 'dave'"), 1);

    const int32_t carol = SerialAt(0);
    EXPECT_EQ(ZTD_RemoveDataBySerial(handle_, carol), ZTD_STATUS_OK);
    EXPECT_EQ(ZTD_RemoveDataBySerial(handle_, carol), ZTD_STATUS_ERROR);
    EXPECT_EQ(FileCount(), 1);

    char user[51];
    ASSERT_EQ(ZTD_GetDataByIndex(handle_, 0, nullptr, user, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr),
              ZTD_STATUS_OK);
    EXPECT_STREQ(user, "dave");

    EXPECT_EQ(ZTD_RemoveAllData(handle_), ZTD_STATUS_OK);
    EXPECT_EQ(Count(), 0);
    EXPECT_EQ(FileCount(), 0);
    EXPECT_EQ(Add("after", 1, Bytes(3, 1), {}, nullptr), ZTD_STATUS_OK);
    EXPECT_EQ(FileCount("UserID = 'after'"), 1);
}

TEST_F(RecordFunctionsTest, UpdatesReplaceTemplatesAndMemoOnly) {
    const std::vector<unsigned char> t1 = Bytes(200, 1);
    const std::vector<unsigned char> t2 = Bytes(150, 2);
    ASSERT_EQ(Add("erin", 4, t1, t2, "desk"), ZTD_STATUS_OK);
    const int32_t serial = SerialAt(0);
    const std::vector<unsigned char> n1 = Bytes(90, 5);

    // Size 0 keeps a template, a null memo keeps the memo.
    ASSERT_EQ(ZTD_UpdateDataByUserInfo(handle_, "erin", 4, n1.data(), 90, n1.data(), 0, nullptr),
              ZTD_STATUS_OK);
    EXPECT_EQ(FileCount("length(Template1) = 90 AND length(Template2) = 150 AND Memo = 'desk'"), 1);

    // An empty memo empties it; the user, finger and serial never change.
    ASSERT_EQ(ZTD_UpdateDataBySerial(handle_, serial, nullptr, 0, nullptr, 0, ""), ZTD_STATUS_OK);
    EXPECT_EQ(FileCount("Serial = " + std::to_string(serial) +
                        " AND UserID = 'erin' AND FingerIndex = 4 AND Memo = ''"),
              1);

    EXPECT_EQ(ZTD_UpdateDataByUserInfo(handle_, "erin", 5, n1.data(), 90, nullptr, 0, "x"),
              ZTD_STATUS_ERROR);
    EXPECT_EQ(ZTD_UpdateDataBySerial(handle_, serial + 100, n1.data(), 90, nullptr, 0, "x"),
              ZTD_STATUS_ERROR);

    // The file holds what the list holds, after a reopen too.
    Reopen();
    unsigned char template1[1024];
    uint32_t size1 = 0;
    unsigned char template2[1024];
    uint32_t size2 = 0;
    char memo[101] = "?";
    ASSERT_EQ(ZTD_GetDataBySerial(handle_, serial, nullptr, nullptr, template1, &size1, template2,
                                  &size2, memo),
              ZTD_STATUS_OK);
    EXPECT_EQ(size1, 90u);
    EXPECT_EQ(std::memcmp(template1, n1.data(), 90), 0);
    EXPECT_EQ(size2, 150u);
    EXPECT_EQ(std::memcmp(template2, t2.data(), 150), 0);
    EXPECT_STREQ(memo, "");
}

TEST_F(RecordFunctionsTest, UpdateOfRowGoneFromTableKeepsPreviousValues) {
    ASSERT_EQ(Add("frank", 1, Bytes(10, 1), {}, "before"), ZTD_STATUS_OK);
    ASSERT_EQ(sqlite3_exec(raw_, "DELETE FROM Fingerprints", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(ZTD_UpdateDataByUserInfo(handle_, "frank", 1, nullptr, 0, nullptr, 0, "after"),
              ZTD_STATUS_ERROR);
    char memo[101];
    ASSERT_EQ(ZTD_GetDataByUserInfo(handle_, "frank", 1, nullptr, nullptr, nullptr, nullptr, memo),
              ZTD_STATUS_OK);
    EXPECT_STREQ(memo, "before");
    // Removing it then takes it out of the list; there is no row to delete.
    EXPECT_EQ(ZTD_RemoveDataByUserInfo(handle_, "frank", 1), ZTD_STATUS_OK);
    EXPECT_EQ(Count(), 0);
}

TEST_F(RecordFunctionsTest, StoreWhoseOpenFailedWorksOnItsListAlone) {
    ZTD_HANDLE closed = nullptr;
    ASSERT_EQ(ZTD_Open(("Data Source=" + dir_.File("missing.db")).c_str(), nullptr, nullptr,
                       &closed),
              ZTD_STATUS_ERROR);
    ASSERT_NE(closed, nullptr);
    ASSERT_EQ(capture_.texts().size(), 1u);
    EXPECT_EQ(capture_.texts()[0].rfind("Database Open Error: \r\nCode = 80070002\r\n", 0), 0u);
    const unsigned char bytes[3] = {1, 2, 3};
    EXPECT_EQ(ZTD_AddData(closed, "x", 1, bytes, 3, nullptr, 0, nullptr), ZTD_STATUS_OK);
    EXPECT_EQ(ZTD_AddData(closed, "y", 1, bytes, 3, nullptr, 0, nullptr), ZTD_STATUS_OK);
    char user[51];
    EXPECT_EQ(ZTD_GetDataBySerial(closed, 0, user, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr),
              ZTD_STATUS_OK);
    EXPECT_STREQ(user, "x");  // both have serial 0: the first is found
    EXPECT_EQ(ZTD_RemoveAllData(closed), ZTD_STATUS_OK);
    EXPECT_EQ(ZTD_Close(closed), ZTD_STATUS_OK);
    EXPECT_EQ(FileCount(), 0);
}

TEST_F(RecordFunctionsTest, ReportLeavesTheCallAsAnException) {
    ASSERT_EQ(sqlite3_exec(raw_,
                           "CREATE TRIGGER refuse BEFORE INSERT ON Fingerprints BEGIN "
                           "SELECT RAISE(ABORT, 'enrollment closed'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    bool thrown = false;
    try {
        Add("gina", 1, Bytes(5, 1), {}, nullptr);
    } catch (...) {
        thrown = true;
    }
    EXPECT_TRUE(thrown);
    ASSERT_EQ(capture_.texts().size(), 1u);
    EXPECT_EQ(capture_.texts()[0], "Database Add Error: IDispatch error #3119");
    EXPECT_EQ(Count(), 0);  // the record did not stay in the list
    EXPECT_EQ(FileCount(), 0);
}

}  // namespace
