// The narrow record functions through the exported interface, on a real database of each
// engine: an SQLite file and a PostgreSQL schema. The cases about a PostgreSQL server going
// away are at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/api_calls.h"
#include "support/fingerprint_file.h"
#include "support/message_capture.h"
#include "support/temp_dir.h"
#include "support/test_database.h"
#include "ztdatabase.h"

namespace {

using api_test::Bytes;
using api_test::RecordsOf;
using store_test::Engine;
using store_test::Entry;
using store_test::TestDatabase;

// Opens the store of `db` into *handle.
int32_t OpenOn(TestDatabase& db, ZTD_HANDLE* handle) {
    // The status is handed back unchecked, so each caller decides what it expects. A handle that
    // was opened here belongs to the caller, who ends it with ZTD_Close.
    return ZTD_Open(db.ConnectionString().c_str(), nullptr, db.Password(), handle);
}

// Runs each test against a fresh database with one open store on it. Two views are compared
// throughout: what the store answers from its own list (Count, SerialAt, the ZTD_ calls) and what
// the table holds (FileCount, db_). A change that reaches one and not the other makes a test fail.
class RecordFunctionsTest : public testing::TestWithParam<Engine> {
protected:
    // The engine check comes first, so that no database is made for an engine that cannot run
    // here.
    void SetUp() override {
        ZTD_SKIP_UNLESS_ENGINE_RUNS(GetParam());
        // On SQLite with the limits checked, as the PostgreSQL schema checks them.
        db_ = store_test::NewTestDatabase(GetParam(), dir_, "fingerprints.db",
                                          store_test::kCheckedSchema);
        // handle_ is still null at this point, so Reopen skips its close and makes the first open.
        Reopen();
    }

    // googletest runs TearDown even when SetUp ended early, as on a skip, so the handle may be
    // null here. Tests that close the store themselves set handle_ back to null for the same
    // reason.
    void TearDown() override {
        if (handle_ != nullptr) {
            EXPECT_EQ(ZTD_Close(handle_), ZTD_STATUS_OK);
        }
    }

    // Replaces the store by a new one on the same database, so that its list is loaded from the
    // table again. The handle is cleared between the close and the open: if the open wrote
    // nothing, TearDown would otherwise close the old handle a second time.
    void Reopen() {
        if (handle_ != nullptr) {
            ASSERT_EQ(ZTD_Close(handle_), ZTD_STATUS_OK);
            handle_ = nullptr;
        }
        ASSERT_EQ(OpenOn(*db_, &handle_), ZTD_STATUS_OK);
    }

    // An empty vector goes in as a null pointer with size 0, because data() of an empty vector may
    // or may not be null. The memo is passed as given: null and "" are different inputs. An
    // exception from the call passes through to the test.
    int32_t Add(const char* user, int32_t finger, const std::vector<unsigned char>& t1,
                const std::vector<unsigned char>& t2, const char* memo) {
        return ZTD_AddData(handle_, user, finger, t1.empty() ? nullptr : t1.data(),
                           static_cast<uint32_t>(t1.size()), t2.empty() ? nullptr : t2.data(),
                           static_cast<uint32_t>(t2.size()), memo);
    }

    // The number of records in the store's list, not in the table. It starts at -1 so that a
    // failed call cannot pass for an empty store.
    int32_t Count() {
        int32_t count = -1;
        EXPECT_EQ(ZTD_GetDataNumber(handle_, &count), ZTD_STATUS_OK);
        return count;
    }

    // The index is a position in the list, counted from 0, and it shifts when an earlier record is
    // removed. A failed call gives -1 and marks the test as failed.
    int32_t SerialAt(int32_t index) {
        int32_t serial = -1;
        EXPECT_EQ(ZTD_GetDataByIndex(handle_, index, &serial, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr),
                  ZTD_STATUS_OK);
        return serial;
    }

    // Rows of the table that match `where`, read with the engine's own client.
    int64_t FileCount(const std::string& where = "1=1") { return db_->Count(where); }

    // Declared before db_, so it is destroyed after it: the directory outlives the database made
    // in it.
    TempDir dir_;
    std::unique_ptr<TestDatabase> db_;
    ZTD_HANDLE handle_ = nullptr;
    // Built with the fixture, before SetUp opens the store, so texts() also counts reports made
    // during the open. Tests that expect an exact number of reports rely on the open being quiet.
    MessageCapture capture_;
};

// Each TEST_P of this suite runs once for each engine in the list, and EngineName supplies the
// last part of the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, RecordFunctionsTest, store_test::AllEngines(),
                         store_test::EngineName);

TEST_P(RecordFunctionsTest, DuplicateCheckIsExactAndCaseSensitive) {
    ASSERT_EQ(Add("abc", 1, Bytes(10, 1), {}, "first"), ZTD_STATUS_OK);
    struct Case {
        const char* user;
        int32_t finger;
        int32_t status;
    };
    // The cases build on each other, as every accepted one stays in the store. "ABC" would collide
    // with "abc" under a comparison that ignores case, and "abc " under one that ignores trailing
    // blanks.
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
    // The first add and the four accepted cases make 5; the refused one left nothing in the list
    // or the table.
    EXPECT_EQ(Count(), 5);
    EXPECT_EQ(FileCount(), 5);
    // The refused add carried 4 other bytes and no memo, so finding 'first' here shows that it did
    // not overwrite the existing row either.
    EXPECT_EQ(FileCount("UserID = 'abc' AND FingerIndex = 1 AND Memo = 'first'"), 1);
}

TEST_P(RecordFunctionsTest, NullRequiredParametersAreRefused) {
    const unsigned char bytes[4] = {1, 2, 3, 4};
    int32_t number = 0;
    // The single list element is itself null: the calls below must refuse before they reach for a
    // buffer to write into.
    unsigned char* list[1] = {nullptr};
    uint32_t sizes[1];
    int32_t serials[1];
    // Each call has exactly one required argument missing, so a refusal can be put down to that
    // argument. Elements of a braced list are evaluated left to right, and "call N" in a failure
    // message counts them from 0; new calls are best added at the end to keep the numbers stable.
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
    // Checked after all the calls, since a refused add must not leave a record behind in either
    // place.
    EXPECT_EQ(Count(), 0);
    EXPECT_EQ(FileCount(), 0);
}

TEST_P(RecordFunctionsTest, OverlongInputsAreRefusedWithNothingChanged) {
    const std::vector<unsigned char> t1 = Bytes(100, 1);
    ASSERT_EQ(Add("keep", 1, t1, {}, "memo"), ZTD_STATUS_OK);
    const int32_t serial = SerialAt(0);
    // One character over the limit of 50. The memo and the big template are likewise one over
    // their limits of 100 and 1024, so an off-by-one in a length check shows up here or in the add
    // at the limits below.
    const std::string user51(51, 'u');
    const std::string memo101(101, 'm');
    const std::vector<unsigned char> big = Bytes(1025, 3);
    const std::vector<unsigned char> fits = Bytes(1024, 3);
    // The adds of "new" differ from a valid add in one argument only. The updates aim at the
    // record that exists, so they cannot fail for want of a match, and the last two calls show
    // that a user ID used only as a search key is measured too.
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
    // One of the refused updates had a valid first template of 100 bytes, the same length as the
    // stored one, and the memo "x". The memo is what tells the two apart: 'memo' means that no
    // part of that update was applied before its second template was refused.
    EXPECT_EQ(FileCount("UserID = 'keep' AND length(Template1) = 100 AND Memo = 'memo'"), 1);
    // 100 bytes of memo and the terminating NUL.
    char memo[101];
    ASSERT_EQ(ZTD_GetDataBySerial(handle_, serial, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, memo),
              ZTD_STATUS_OK);
    EXPECT_STREQ(memo, "memo");

    // The limits themselves fit.
    EXPECT_EQ(Add(std::string(50, 'u').c_str(), 1, fits, fits, std::string(100, 'm').c_str()),
              ZTD_STATUS_OK);
    // Exactly one row can match, because the other record has a short user ID and no second
    // template.
    EXPECT_EQ(FileCount("length(UserID) = 50 AND length(Template2) = 1024 AND length(Memo) = 100"),
              1);
}

TEST_P(RecordFunctionsTest, GetDataByIndexWritesOnlyTheOutputsGiven) {
    const std::vector<unsigned char> t1 = Bytes(300, 9);
    ASSERT_EQ(Add("alice", 3, t1, {}, ""), ZTD_STATUS_OK);

    // Range: -1 and the count are refused, writing nothing.
    int32_t serial = 77;
    // The store holds one record, so 0 is the only valid index; 1 equals the count and is the
    // first one past the end.
    EXPECT_EQ(ZTD_GetDataByIndex(handle_, -1, &serial, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr),
              ZTD_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(ZTD_GetDataByIndex(handle_, 1, &serial, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr),
              ZTD_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(serial, 77);
    EXPECT_TRUE(capture_.texts().empty());  // the range check shows no report
    // With no output asked for, the call still checks the index and succeeds, so it can be used to
    // test whether a position exists.
    EXPECT_EQ(ZTD_GetDataByIndex(handle_, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr),
              ZTD_STATUS_OK);

    char user[51];
    // Buffers and sizes are filled with values that the record does not contain, so a write in the
    // wrong place, or a missing one, is visible afterwards.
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
    // The first serial that the fresh table gives.
    EXPECT_EQ(serial, 1);
    EXPECT_STREQ(user, "alice");
    // "alice" takes indexes 0 to 4 and its NUL index 5, so index 6 is the first that should be
    // left alone if the rest of the buffer is not padded.
    EXPECT_EQ(user[6], '#');  // nothing past the NUL
    EXPECT_EQ(finger, 3);
    EXPECT_EQ(size1, 300u);
    EXPECT_EQ(std::memcmp(template1, t1.data(), 300), 0);
    // Bytes 0 to 299 are the template; index 300 is the first one after it.
    EXPECT_EQ(template1[300], 0xEE);
    EXPECT_EQ(size2, 0u);           // no second template: size 0 ...
    EXPECT_EQ(template2[0], 0xDD);  // ... and the buffer left alone
    EXPECT_STREQ(memo, "");         // an empty memo is an empty text

    // A buffer without its size pointer, or a size without its buffer: neither is written.
    std::memset(template1, 0xEE, sizeof template1);
    // A size of 300 would be written if the buffer alone were enough; 999 cannot be mistaken for
    // it.
    size1 = 999;
    ASSERT_EQ(ZTD_GetDataByIndex(handle_, 0, nullptr, nullptr, nullptr, template1, nullptr, nullptr,
                                 &size2, nullptr),
              ZTD_STATUS_OK);
    EXPECT_EQ(template1[0], 0xEE);
    // Set again because the call above left it 0 or 999 depending on earlier writes, and a stored
    // size of 0 would look the same as no write.
    size2 = 999;
    ASSERT_EQ(ZTD_GetDataByIndex(handle_, 0, nullptr, nullptr, nullptr, nullptr, &size1, nullptr,
                                 &size2, nullptr),
              ZTD_STATUS_OK);
    EXPECT_EQ(size1, 999u);
    EXPECT_EQ(size2, 999u);
}

TEST_P(RecordFunctionsTest, LookupsByKeyReturnZeroAndWriteTheirOutputs) {
    for (int i = 0; i < 6; ++i) {
        // Finger, template size and memo all depend on i, so an answer taken from a neighbouring
        // record is recognised: record 5 has finger 5, 25 bytes and "memo 5".
        ASSERT_EQ(Add(("user" + std::to_string(i)).c_str(), i, Bytes(20 + i, 1), Bytes(5, 2),
                      ("memo " + std::to_string(i)).c_str()),
                  ZTD_STATUS_OK);
    }
    // Asked from the store and not assumed, so the lookup by serial does not depend on how the
    // engine numbers its rows.
    const int32_t serial5 = SerialAt(5);
    unsigned char template1[1024];
    uint32_t size1 = 0;
    char memo[101] = "";
    // Found at position 5: the result is still 0.
    EXPECT_EQ(ZTD_GetDataByUserInfo(handle_, "user5", 5, template1, &size1, nullptr, nullptr, memo),
              ZTD_STATUS_OK);
    // 20 + 5 bytes. The null second-template outputs were skipped although the record has one.
    EXPECT_EQ(size1, 25u);
    EXPECT_STREQ(memo, "memo 5");

    char user[51] = "";
    int32_t finger = -1;
    EXPECT_EQ(ZTD_GetDataBySerial(handle_, serial5, user, &finger, nullptr, nullptr, nullptr,
                                  nullptr, nullptr),
              ZTD_STATUS_OK);
    EXPECT_STREQ(user, "user5");
    EXPECT_EQ(finger, 5);

    // Marks the buffer for the two misses below. The first names a user that exists with a finger
    // that does not belong to it, so both halves of the key must match. A miss returns
    // ZTD_STATUS_ERROR, unlike an index out of range, which counts as an invalid parameter.
    std::strcpy(memo, "untouched");
    EXPECT_EQ(ZTD_GetDataByUserInfo(handle_, "user5", 4, nullptr, nullptr, nullptr, nullptr, memo),
              ZTD_STATUS_ERROR);
    EXPECT_EQ(ZTD_GetDataBySerial(handle_, 4242, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, memo),
              ZTD_STATUS_ERROR);
    EXPECT_STREQ(memo, "untouched");
}

TEST_P(RecordFunctionsTest, TemplateCountAndListPairTemplatesWithSerials) {
    // Serials 7, 8 and 9, with templates of (400, 0), (0, 0) and (380, 512) bytes.
    db_->SetNextSerial(7);
    Reopen();
    const std::vector<unsigned char> a = Bytes(400, 1);
    const std::vector<unsigned char> b = Bytes(380, 2);
    const std::vector<unsigned char> c = Bytes(512, 3);
    ASSERT_EQ(Add("a", 1, a, {}, nullptr), ZTD_STATUS_OK);
    // Takes serial 8 but has no template, so it must add nothing to the count or the list and
    // leave a gap in the serials returned.
    ASSERT_EQ(Add("b", 1, {}, {}, nullptr), ZTD_STATUS_OK);
    ASSERT_EQ(Add("c", 1, b, c, nullptr), ZTD_STATUS_OK);
    // The expected serials below are written out as numbers, so the test stops here if the table
    // did not start at 7.
    ASSERT_EQ(SerialAt(0), 7);
    ASSERT_EQ(SerialAt(2), 9);
    // A second template without a first still counts.
    const std::vector<unsigned char> d = Bytes(64, 4);
    ASSERT_EQ(ZTD_AddData(handle_, "d", 1, nullptr, 0, d.data(), 64, nullptr), ZTD_STATUS_OK);

    int32_t number = -1;
    ASSERT_EQ(ZTD_GetTemplateNumber(handle_, &number), ZTD_STATUS_OK);
    // One template from a, none from b, two from c and one from d.
    ASSERT_EQ(number, 4);

    // Five buffers for four templates, the last being a guard. Each has 1024 bytes, the largest
    // template a record can hold, because the call is told no buffer size.
    std::vector<std::vector<unsigned char>> buffers(5, std::vector<unsigned char>(1024, 0xAB));
    unsigned char* list[5];
    for (int i = 0; i < 5; ++i) {
        list[i] = buffers[i].data();
    }
    // The fifth element of sizes and of serials is a guard like the fifth buffer.
    uint32_t sizes[5] = {0, 0, 0, 0, 4444};
    int32_t serials[5] = {0, 0, 0, 0, 5555};
    ASSERT_EQ(ZTD_GetTemplateListWithSerial(handle_, list, sizes, serials), ZTD_STATUS_OK);
    // Templates come in list order, a record's first before its second: a's 400, c's 380 and 512,
    // then d's 64.
    EXPECT_EQ(std::vector<uint32_t>(sizes, sizes + 5),
              (std::vector<uint32_t>{400, 380, 512, 64, 4444}));
    // Serial 9 appears twice because both of c's templates carry their record's serial; 8 is
    // absent because b has none.
    EXPECT_EQ(std::vector<int32_t>(serials, serials + 5),
              (std::vector<int32_t>{7, 9, 9, 10, 5555}));
    EXPECT_EQ(std::memcmp(list[0], a.data(), 400), 0);
    EXPECT_EQ(std::memcmp(list[1], b.data(), 380), 0);
    EXPECT_EQ(std::memcmp(list[2], c.data(), 512), 0);
    EXPECT_EQ(std::memcmp(list[3], d.data(), 64), 0);
    EXPECT_EQ(buffers[4][0], 0xAB);  // elements past the count are not touched
}

TEST_P(RecordFunctionsTest, EmptyStoreHasNoTemplates) {
    int32_t number = -1;
    ASSERT_EQ(ZTD_GetTemplateNumber(handle_, &number), ZTD_STATUS_OK);
    EXPECT_EQ(number, 0);
    unsigned char buffer[4] = {9, 9, 9, 9};
    unsigned char* list[1] = {buffer};
    uint32_t sizes[1] = {77};
    int32_t serials[1] = {77};
    // Nothing to return is a success that writes nothing, so the caller has to take the number of
    // valid elements from ZTD_GetTemplateNumber.
    EXPECT_EQ(ZTD_GetTemplateListWithSerial(handle_, list, sizes, serials), ZTD_STATUS_OK);
    EXPECT_EQ(sizes[0], 77u);
    EXPECT_EQ(serials[0], 77);
    // Emptying an empty store succeeds, whereas removing a single user or serial that is not there
    // returns an error.
    EXPECT_EQ(ZTD_RemoveAllData(handle_), ZTD_STATUS_OK);
    int32_t value = 0;
    // Index 0 equals the count of 0, so it is already out of range.
    EXPECT_EQ(ZTD_GetDataByIndex(handle_, 0, &value, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr),
              ZTD_STATUS_INVALID_PARAMETERS);
}

TEST_P(RecordFunctionsTest, RemovalsByUserUserInfoAndSerial) {
    // bob's records end up at positions 0, 1 and 3, with carol between them, so a removal by user
    // has to go through the whole list and not stop at the first match or the first run.
    ASSERT_EQ(Add("bob", 1, Bytes(8, 1), {}, nullptr), ZTD_STATUS_OK);
    ASSERT_EQ(Add("bob", 2, Bytes(8, 1), {}, nullptr), ZTD_STATUS_OK);
    ASSERT_EQ(Add("carol", 1, Bytes(8, 1), {}, nullptr), ZTD_STATUS_OK);
    ASSERT_EQ(Add("bob", 5, Bytes(8, 1), {}, nullptr), ZTD_STATUS_OK);
    ASSERT_EQ(Add("dave", 1, Bytes(8, 1), {}, nullptr), ZTD_STATUS_OK);
    ASSERT_EQ(Add("dave", 2, Bytes(8, 1), {}, nullptr), ZTD_STATUS_OK);

    EXPECT_EQ(ZTD_RemoveDataByUserID(handle_, "bob"), ZTD_STATUS_OK);
    // The same call again finds no record left, which is an error and not a quiet success.
    EXPECT_EQ(ZTD_RemoveDataByUserID(handle_, "bob"), ZTD_STATUS_ERROR);
    EXPECT_EQ(FileCount("UserID = 'bob'"), 0);
    // carol and dave's two fingers remain.
    EXPECT_EQ(Count(), 3);

    // Only the given finger goes; the next check finds dave's other one still in the table.
    EXPECT_EQ(ZTD_RemoveDataByUserInfo(handle_, "dave", 2), ZTD_STATUS_OK);
    EXPECT_EQ(ZTD_RemoveDataByUserInfo(handle_, "dave", 2), ZTD_STATUS_ERROR);
    EXPECT_EQ(FileCount("UserID = 'dave'"), 1);

    // With bob gone, carol has moved from position 2 to position 0.
    const int32_t carol = SerialAt(0);
    EXPECT_EQ(ZTD_RemoveDataBySerial(handle_, carol), ZTD_STATUS_OK);
    EXPECT_EQ(ZTD_RemoveDataBySerial(handle_, carol), ZTD_STATUS_ERROR);
    EXPECT_EQ(FileCount(), 1);

    char user[51];
    ASSERT_EQ(ZTD_GetDataByIndex(handle_, 0, nullptr, user, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr),
              ZTD_STATUS_OK);
    // Confirms that the one record left is the right one, which the counts alone do not show.
    EXPECT_STREQ(user, "dave");

    EXPECT_EQ(ZTD_RemoveAllData(handle_), ZTD_STATUS_OK);
    EXPECT_EQ(Count(), 0);
    EXPECT_EQ(FileCount(), 0);
    // An emptied store still accepts adds, and they reach the table.
    EXPECT_EQ(Add("after", 1, Bytes(3, 1), {}, nullptr), ZTD_STATUS_OK);
    EXPECT_EQ(FileCount("UserID = 'after'"), 1);
}

TEST_P(RecordFunctionsTest, UpdatesReplaceTemplatesAndMemoOnly) {
    const std::vector<unsigned char> t1 = Bytes(200, 1);
    const std::vector<unsigned char> t2 = Bytes(150, 2);
    ASSERT_EQ(Add("erin", 4, t1, t2, "desk"), ZTD_STATUS_OK);
    const int32_t serial = SerialAt(0);
    const std::vector<unsigned char> n1 = Bytes(90, 5);

    // Size 0 keeps a template, a null memo keeps the memo.
    ASSERT_EQ(ZTD_UpdateDataByUserInfo(handle_, "erin", 4, n1.data(), 90, n1.data(), 0, nullptr),
              ZTD_STATUS_OK);
    // The second template was passed as a valid pointer with size 0 and kept its 150 bytes: the
    // size decides whether a template is replaced, not the pointer.
    EXPECT_EQ(FileCount("length(Template1) = 90 AND length(Template2) = 150 AND Memo = 'desk'"), 1);

    // An empty memo empties it; the user, finger and serial never change.
    ASSERT_EQ(ZTD_UpdateDataBySerial(handle_, serial, nullptr, 0, nullptr, 0, ""), ZTD_STATUS_OK);
    // Looking for the old serial, user and finger together with the new memo shows that the row
    // was changed in place and not replaced by another.
    EXPECT_EQ(FileCount("Serial = " + std::to_string(serial) +
                        " AND UserID = 'erin' AND FingerIndex = 4 AND Memo = ''"),
              1);

    // erin exists, but only with finger 4, and serial + 100 belongs to no record. An update does
    // not add what it cannot find.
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
    // Starts as "?" so that the empty memo expected below must have been written by the call.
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

// A table made by another program may hold a memo longer than the record's 100 bytes (a
// varchar(100) counts characters): it loads cut between characters, so that writing it
// back is no text the engine refuses.
TEST_P(RecordFunctionsTest, OverlongMemoLoadsCutBetweenCharacters) {
    // The store is closed while the table is replaced, and handle_ is cleared so that the Reopen
    // below does not close it again.
    ASSERT_EQ(ZTD_Close(handle_), ZTD_STATUS_OK);
    handle_ = nullptr;
    db_->Exec("DROP TABLE Fingerprints");
    // The fixture's table checks the limits, so a table without that check takes its place. In
    // PostgreSQL, varchar(100) counts characters, so 100 characters in 101 bytes fit.
    db_->Exec(store_test::EngineBehind(GetParam()) == Engine::kSqlite
                  ? store_test::kSchema
                  : "CREATE TABLE Fingerprints (Serial integer GENERATED BY DEFAULT AS IDENTITY"
                    " PRIMARY KEY, UserID varchar(50) NOT NULL, FingerIndex integer NOT NULL,"
                    " Template1 bytea, Template2 bytea, Memo varchar(100))");
    // 100 characters in 101 bytes: the 100-byte cut falls inside the last one.
    const std::string memo = std::string(99, 'a') + "\xC3\xA9";
    // Inserted directly into the table, past the length checks that ZTD_AddData makes on its
    // input.
    const std::int64_t serial = db_->Insert(Entry{0, "gail", 1, std::string(8, 'x'), "", memo});
    Reopen();
    char loaded[101];
    ASSERT_EQ(ZTD_GetDataBySerial(handle_, static_cast<int32_t>(serial), nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, loaded),
              ZTD_STATUS_OK);
#if defined(_WIN32)
    // In the single-byte ANSI code page these 100 characters are 100 bytes: nothing is cut.
    const std::string kept = std::string(99, 'a') + "\xE9";
    // The text goes back to two bytes for its last character on the way to the table, so the row
    // is unchanged.
    const std::string keptInFile = memo;
#else
    // Cutting at exactly 100 bytes would keep the first byte of the two-byte last character, which
    // is not valid UTF-8. The whole character is dropped instead, leaving 99 bytes.
    const std::string kept(99, 'a');
    const std::string keptInFile = kept;
#endif
    EXPECT_EQ(std::string(loaded), kept);
    // An update that keeps the memo writes it back as loaded.
    const std::vector<unsigned char> t1 = Bytes(16, 3);
    EXPECT_EQ(ZTD_UpdateDataBySerial(handle_, static_cast<int32_t>(serial), t1.data(), 16, nullptr,
                                     0, loaded),
              ZTD_STATUS_OK);
    // The template length shows that the update reached this row, and the memo that the loaded
    // text was accepted and stored.
    EXPECT_EQ(FileCount("Memo = '" + keptInFile + "' AND length(Template1) = 16"), 1);
}

TEST_P(RecordFunctionsTest, UpdateOfRowGoneFromTableKeepsPreviousValues) {
    ASSERT_EQ(Add("frank", 1, Bytes(10, 1), {}, "before"), ZTD_STATUS_OK);
    // Removes the row behind the store's back; the store's list still holds frank.
    db_->Exec("DELETE FROM Fingerprints");
    EXPECT_EQ(ZTD_UpdateDataByUserInfo(handle_, "frank", 1, nullptr, 0, nullptr, 0, "after"),
              ZTD_STATUS_ERROR);
    char memo[101];
    // The table is empty by now, so this answer can only come from the list. It shows that the new
    // memo was not left there when the update found no row.
    ASSERT_EQ(ZTD_GetDataByUserInfo(handle_, "frank", 1, nullptr, nullptr, nullptr, nullptr, memo),
              ZTD_STATUS_OK);
    EXPECT_STREQ(memo, "before");
    // Removing it then takes it out of the list; there is no row to delete.
    EXPECT_EQ(ZTD_RemoveDataByUserInfo(handle_, "frank", 1), ZTD_STATUS_OK);
    // A removal asks for the record to be gone, so a missing row is no error for it, unlike for
    // the update above.
    EXPECT_EQ(Count(), 0);
}

// Two stations on one database. What one removes, the other's changes find gone: its
// updates leave the record as it was and its removal takes the record out of its list, with
// no report either way; its changes of the other records still reach the table.
TEST_P(RecordFunctionsTest, ChangesOfARecordThatAnotherStationRemovedFindItGoneQuietly) {
    ASSERT_EQ(Add("ann", 1, Bytes(10, 1), {}, "ann"), ZTD_STATUS_OK);
    ASSERT_EQ(Add("ben", 1, Bytes(10, 2), {}, "ben"), ZTD_STATUS_OK);
    ASSERT_EQ(Add("cat", 1, Bytes(10, 3), {}, "cat"), ZTD_STATUS_OK);
    const int32_t ann = SerialAt(0);
    const int32_t ben = SerialAt(1);
    ZTD_HANDLE other = nullptr;
    // Opened after the three adds, so that the other store loads all of them and can change ann
    // and ben.
    ASSERT_EQ(OpenOn(*db_, &other), ZTD_STATUS_OK);
    const std::vector<unsigned char> theirs = Bytes(20, 4);
    ASSERT_EQ(ZTD_RemoveDataBySerial(other, ann), ZTD_STATUS_OK);
    ASSERT_EQ(ZTD_UpdateDataBySerial(other, ben, theirs.data(), 20, nullptr, 0, "by the other"),
              ZTD_STATUS_OK);
    ASSERT_EQ(FileCount("Serial = " + std::to_string(ann)), 0);

    // handle_ has not been told of the other station's changes: this list still has ann, and ben
    // with his old values.
    const std::vector<Entry> before = RecordsOf(handle_);
    const std::vector<unsigned char> ours = Bytes(30, 5);
    EXPECT_EQ(ZTD_UpdateDataBySerial(handle_, ann, ours.data(), 30, nullptr, 0, "ours"),
              ZTD_STATUS_ERROR);
    EXPECT_EQ(ZTD_UpdateDataByUserInfo(handle_, "ann", 1, ours.data(), 30, nullptr, 0, "ours"),
              ZTD_STATUS_ERROR);
    // Neither update may touch the list, even though both found ann in it.
    EXPECT_EQ(RecordsOf(handle_), before);
    EXPECT_EQ(ZTD_RemoveDataBySerial(handle_, ann), ZTD_STATUS_OK);
    // ann was the first record, so the expected list is the earlier one without its first element.
    EXPECT_EQ(RecordsOf(handle_), std::vector<Entry>(before.begin() + 1, before.end()));
    EXPECT_EQ(capture_.texts(), std::vector<std::string>());

    // The record that the other station changed: this one's update writes over it.
    EXPECT_EQ(ZTD_UpdateDataBySerial(handle_, ben, ours.data(), 30, nullptr, 0, "ours"),
              ZTD_STATUS_OK);
    EXPECT_EQ(ZTD_RemoveDataByUserInfo(handle_, "cat", 1), ZTD_STATUS_OK);
    // 30 bytes and 'ours' in place of the other station's 20 bytes and its memo: the last update
    // to arrive stands, with no check for a change in between.
    EXPECT_EQ(FileCount("Serial = " + std::to_string(ben) +
                        " AND length(Template1) = 30 AND Memo = 'ours'"),
              1);
    // With ann and cat gone and ben overwritten, the list and the table agree again, although the
    // store was not reopened.
    EXPECT_EQ(db_->Rows(), RecordsOf(handle_));
    EXPECT_EQ(capture_.texts(), std::vector<std::string>());
    EXPECT_EQ(ZTD_Close(other), ZTD_STATUS_OK);
}

TEST_P(RecordFunctionsTest, StoreWhoseOpenFailedWorksOnItsListAlone) {
    ZTD_HANDLE closed = nullptr;
    ASSERT_EQ(
        ZTD_Open(db_->MissingDatabaseConnectionString().c_str(), nullptr, db_->Password(), &closed),
        ZTD_STATUS_ERROR);
    // A failed open still gives a handle. It works as a store without a database, and the caller
    // has to close it like any other.
    ASSERT_NE(closed, nullptr);
    ASSERT_EQ(capture_.texts().size(), 1u);
    // rfind with position 0 matches only at the start of the text, so this checks the beginning of
    // the report and leaves what follows open.
    EXPECT_EQ(capture_.texts()[0].rfind("Database Open Error: \r\nCode = 80070002\r\n", 0), 0u);
    const unsigned char bytes[3] = {1, 2, 3};
    // Adds succeed without a table. There is nothing to give serials, so both records keep 0,
    // which makes a lookup by serial ambiguous here.
    EXPECT_EQ(ZTD_AddData(closed, "x", 1, bytes, 3, nullptr, 0, nullptr), ZTD_STATUS_OK);
    EXPECT_EQ(ZTD_AddData(closed, "y", 1, bytes, 3, nullptr, 0, nullptr), ZTD_STATUS_OK);
    char user[51];
    EXPECT_EQ(
        ZTD_GetDataBySerial(closed, 0, user, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        ZTD_STATUS_OK);
    EXPECT_STREQ(user, "x");  // both have serial 0: the first is found
    EXPECT_EQ(ZTD_RemoveAllData(closed), ZTD_STATUS_OK);
    EXPECT_EQ(ZTD_Close(closed), ZTD_STATUS_OK);
    // The fixture's own database was not touched by the other store's changes.
    EXPECT_EQ(FileCount(), 0);
    // The failed open must not have created the database it was looking for.
    EXPECT_FALSE(db_->MissingDatabaseExists());
}

TEST_P(RecordFunctionsTest, ReportLeavesTheCallAsAnException) {
    db_->RefuseChanges("INSERT", "", "enrollment closed");
    bool thrown = false;
    // The status is not looked at, because the call is expected to leave by an exception. Any type
    // is caught: the test depends on there being one, not on what it is.
    try {
        Add("gina", 1, Bytes(5, 1), {}, nullptr);
    } catch (...) {
        thrown = true;
    }
    EXPECT_TRUE(thrown);
    // The handler received the report as well, once, so a caller sees both the text and the
    // exception.
    ASSERT_EQ(capture_.texts().size(), 1u);
    EXPECT_EQ(capture_.texts()[0], "Database Add Error: IDispatch error #3119");
    EXPECT_EQ(Count(), 0);  // the record did not stay in the list
    EXPECT_EQ(FileCount(), 0);
}

// Reports from any thread, kept under a lock.
class SharedReports {
public:
    // The handler is given this object's address, so the object must stay where it is while
    // registered; that is why copying is deleted below.
    SharedReports() { ZTD_SetMessageHandler(&SharedReports::Receive, this); }
    // Unregisters before the mutex and the texts are destroyed, so that no later report reaches a
    // dead object.
    ~SharedReports() { ZTD_SetMessageHandler(nullptr, nullptr); }
    SharedReports(const SharedReports&) = delete;
    SharedReports& operator=(const SharedReports&) = delete;

    // Returns a copy made under the lock, so the caller can go through it while other threads go
    // on reporting.
    std::vector<std::string> texts() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }

private:
    // Has to be static to fit a plain function pointer; the object comes back through context. The
    // text is copied at once, so nothing here depends on how long the pointer stays valid.
    static void ZTD_CALL Receive(void* context, const char* text) {
        auto* self = static_cast<SharedReports*>(context);
        const std::lock_guard<std::mutex> lock(self->mutex_);
        self->texts_.emplace_back(text);
    }

    std::mutex mutex_;
    std::vector<std::string> texts_;
};

TEST_P(RecordFunctionsTest, TwoStoresAddingAtOnceGetDistinctSerialsAndSeeEveryRowAfterReopening) {
    constexpr int kStores = 2;
    constexpr int kAddsEach = 50;
    SharedReports reports;
    // Opened here, one after the other: opens are never made at the same time.
    ZTD_HANDLE stores[kStores] = {};
    for (ZTD_HANDLE& store : stores) {
        ASSERT_EQ(OpenOn(*db_, &store), ZTD_STATUS_OK);
    }
    // Each thread writes only its own element of statuses and threw, and the main thread reads
    // them after the joins, so they need no lock. A plain bool array matters here: elements of
    // std::vector<bool> can share a byte.
    std::vector<int32_t> statuses[kStores];
    bool threw[kStores] = {};
    // Counts the writers that have started; each waits below until it reaches kStores.
    std::atomic<int> ready{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kStores; ++w) {
        // w is captured by value because the loop goes on changing it while the thread runs. The
        // rest is taken by reference and outlives the threads, which are joined below.
        writers.emplace_back([&, w] {
            const std::string user = "writer" + std::to_string(w);
            const std::vector<unsigned char> bytes = Bytes(64, static_cast<unsigned char>(w));
            // Start together, so that the adds interleave.
            ++ready;
            while (ready.load() < kStores) {
                std::this_thread::yield();
            }
            // The finger changes with each add, so a writer's 50 records never count as duplicates
            // of each other, and the two writers use different user IDs.
            for (int i = 0; i < kAddsEach; ++i) {
                try {
                    statuses[w].push_back(ZTD_AddData(stores[w], user.c_str(), i, bytes.data(), 64,
                                                      nullptr, 0, "concurrent"));
                } catch (...) {
                    // An exception that left the thread's function would end the whole process, so
                    // it is noted here and checked after the join.
                    threw[w] = true;
                    return;
                }
            }
        });
    }
    // Must come before any result is read: the join is what makes the threads' writes visible
    // here.
    for (std::thread& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(reports.texts(), std::vector<std::string>());

    // Each store lists its own adds, with the serials the database gave: none given twice.
    std::set<int64_t> serials;
    for (int w = 0; w < kStores; ++w) {
        SCOPED_TRACE("store " + std::to_string(w));
        EXPECT_FALSE(threw[w]);
        EXPECT_EQ(statuses[w], std::vector<int32_t>(kAddsEach, ZTD_STATUS_OK));
        const std::vector<Entry> own = RecordsOf(stores[w]);
        // 50, not 100: an open store does not pick up what the other one adds.
        EXPECT_EQ(own.size(), static_cast<std::size_t>(kAddsEach));
        for (const Entry& entry : own) {
            EXPECT_EQ(entry.userID, "writer" + std::to_string(w));
            serials.insert(entry.serial);
        }
    }
    // A set drops repeated values, so 100 distinct serials from 2 * 50 adds means that none was
    // given twice, within a store or across the two.
    EXPECT_EQ(serials.size(), static_cast<std::size_t>(kStores * kAddsEach));
    const std::vector<Entry> rows = db_->Rows();
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(kStores * kAddsEach));

    // Opened again, both stores hold every row of the table.
    for (ZTD_HANDLE& store : stores) {
        ASSERT_EQ(ZTD_Close(store), ZTD_STATUS_OK);
        store = nullptr;
    }
    for (ZTD_HANDLE& store : stores) {
        ASSERT_EQ(OpenOn(*db_, &store), ZTD_STATUS_OK);
        // Compares order as well as content: a newly opened store lists the records in the same
        // order in which Rows reads them.
        EXPECT_EQ(RecordsOf(store), rows);
    }
    for (ZTD_HANDLE store : stores) {
        EXPECT_EQ(ZTD_Close(store), ZTD_STATUS_OK);
    }
    std::set<int64_t> stored;
    for (const Entry& row : rows) {
        stored.insert(row.serial);
    }
    // The serials that the stores reported at the time of the adds are the ones in the table, so
    // no store had kept a number of its own.
    EXPECT_EQ(stored, serials);
}

// ---- PostgreSQL only: the server goes away between two calls ----

// Runs `call`; true when it ended with the library's exception.
template <typename Call>
bool Throws(Call call) {
    // The status that the call returns is dropped: a call that reports an error by its status,
    // without an exception, counts as not having thrown.
    try {
        call();
    } catch (...) {
        return true;
    }
    return false;
}

// A server that restarts under the store: PostgreSQL only.
#if defined(ZTD_HAVE_POSTGRES)
TEST(RecordFunctionsServerLoss, RestartFailsOneChangeAndTheNextReconnects) {
    // A plain TEST without the fixture, so it opens and closes its own handle and makes the engine
    // check itself.
    ZTD_SKIP_UNLESS_ENGINE_RUNS(Engine::kPostgres);
    // A server for this test alone, so that restarting it does not cut off databases that other
    // tests use. It is declared before db and therefore stopped after db is gone.
    store_test::PrivatePgServer own;
    ASSERT_TRUE(own.server()) << "scripts/pg_server.sh could not start a server";
    store_test::PostgresDatabase db(*own.server());
    MessageCapture capture;

    ZTD_HANDLE handle = nullptr;
    ASSERT_EQ(OpenOn(db, &handle), ZTD_STATUS_OK);
    const std::vector<unsigned char> t1 = Bytes(300, 1);
    const std::vector<unsigned char> t2 = Bytes(20, 2);
    ASSERT_EQ(ZTD_AddData(handle, "ann", 1, t1.data(), 300, nullptr, 0, "first"), ZTD_STATUS_OK);
    ASSERT_EQ(ZTD_AddData(handle, "ann", 2, t1.data(), 300, t2.data(), 20, ""), ZTD_STATUS_OK);
    ASSERT_EQ(ZTD_AddData(handle, "ben", 1, nullptr, 0, t2.data(), 20, "gone"), ZTD_STATUS_OK);
    ASSERT_EQ(ZTD_UpdateDataByUserInfo(handle, "ann", 1, nullptr, 0, t2.data(), 20, "updated"),
              ZTD_STATUS_OK);
    ASSERT_EQ(ZTD_RemoveDataByUserID(handle, "ben"), ZTD_STATUS_OK);
    // What the calls acknowledged.
    const std::vector<Entry> acknowledged = RecordsOf(handle);
    // ann's two fingers; ben was added and removed again.
    ASSERT_EQ(acknowledged.size(), 2u);
    ASSERT_EQ(db.Rows(), acknowledged);
    // ann's finger 2, kept for the calls by serial further down.
    const int32_t serial = static_cast<int32_t>(acknowledged[1].serial);

    ASSERT_TRUE(own.Restart());
    // The restart also cut the test's own connection, which Rows and Count need from here on.
    db.Reconnect();

    // The call that meets the lost connection fails, with one report naming what failed.
    EXPECT_TRUE(
        Throws([&] { return ZTD_AddData(handle, "cat", 1, t1.data(), 300, nullptr, 0, "lost"); }));
    // An ASSERT, since the lines below read the first report and the last check calls back(),
    // which needs at least one.
    ASSERT_EQ(capture.texts().size(), 1u);
    const std::string start = "Database Add Error: ";
    // Only the start is fixed text. What follows must be there but may differ, so just its
    // presence is checked.
    EXPECT_EQ(capture.texts()[0].substr(0, start.size()), start) << capture.texts()[0];
    EXPECT_GT(capture.texts()[0].size(), start.size());
    // The record that could not be stored was not left in the list either, so the same key can be
    // added again below.
    EXPECT_EQ(RecordsOf(handle), acknowledged);

    // Each call after it connects again (the first of them) and goes on: the list is the
    // table after every one.
    struct Change {
        // The call is stored and not made yet, so each one runs inside the loop, between two
        // comparisons of list and table.
        const char* name;
        std::function<int32_t()> call;
        int32_t status;
    };
    // The order matters, as each change relies on those before it. cat is added, which shows that
    // the lost add left no trace. ann 1 and ann 2 are updated, then removed. The second add of cat
    // meets the first and is refused. Removing cat leaves the store empty, so ZTD_RemoveAllData
    // succeeds with nothing to remove.
    const std::vector<Change> changes = {
        {"ZTD_AddData",
         [&] { return ZTD_AddData(handle, "cat", 1, t1.data(), 300, nullptr, 0, "new"); },
         ZTD_STATUS_OK},
        {"ZTD_UpdateDataByUserInfo",
         [&] {
             return ZTD_UpdateDataByUserInfo(handle, "ann", 1, t1.data(), 300, nullptr, 0, "x");
         },
         ZTD_STATUS_OK},
        {"ZTD_UpdateDataBySerial",
         [&] { return ZTD_UpdateDataBySerial(handle, serial, nullptr, 0, nullptr, 0, "x"); },
         ZTD_STATUS_OK},
        {"ZTD_RemoveDataBySerial", [&] { return ZTD_RemoveDataBySerial(handle, serial); },
         ZTD_STATUS_OK},
        {"ZTD_RemoveDataByUserInfo", [&] { return ZTD_RemoveDataByUserInfo(handle, "ann", 1); },
         ZTD_STATUS_OK},
        {"ZTD_AddData again",
         [&] { return ZTD_AddData(handle, "cat", 1, nullptr, 0, nullptr, 0, ""); },
         ZTD_STATUS_SAME_FINGER_EXISTS},
        {"ZTD_RemoveDataByUserID", [&] { return ZTD_RemoveDataByUserID(handle, "cat"); },
         ZTD_STATUS_OK},
        {"ZTD_RemoveAllData", [&] { return ZTD_RemoveAllData(handle); }, ZTD_STATUS_OK},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        EXPECT_EQ(change.call(), change.status);
        EXPECT_EQ(RecordsOf(handle), db.Rows());
    }
    // Still the one report from the failed add: connecting again is not reported, and neither is
    // the refused duplicate.
    EXPECT_EQ(capture.texts().size(), 1u) << capture.texts().back();
    // The store was emptied by the changes above, so dan is its only record when it is opened
    // again.
    EXPECT_EQ(ZTD_AddData(handle, "dan", 1, t1.data(), 300, nullptr, 0, "after"), ZTD_STATUS_OK);
    EXPECT_EQ(ZTD_Close(handle), ZTD_STATUS_OK);

    // A store opened again holds exactly the table.
    ZTD_HANDLE again = nullptr;
    ASSERT_EQ(OpenOn(db, &again), ZTD_STATUS_OK);
    EXPECT_EQ(RecordsOf(again), db.Rows());
    EXPECT_EQ(db.Count("UserID = 'dan' AND Memo = 'after'"), 1);
    EXPECT_EQ(ZTD_Close(again), ZTD_STATUS_OK);
}
#endif  // ZTD_HAVE_POSTGRES

}  // namespace
