// Two stores on one file, each with its own cache: what one writes the other does not know
// until it refreshes, and the table's constraints decide. Also where reports go.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/api_fixture.h"
#include "support/temp_dir.h"
#include "ztdatabase.h"

namespace {

using api_test::ConnectionString;
using api_test::CreateFingerprintFile;
using api_test::ExecuteSql;
using api_test::FileRow;
using api_test::kThrew;
using api_test::MakeBstr;
using api_test::ReadRows;
using api_test::ReportCapture;
using api_test::StatusOrThrew;
using api_test::UniqueBstr;

// A trigger that refuses the user ID "refused", and the report of its refusal (0x80040E2F, as
// for any constraint).
constexpr char kRefuseUserSql[] =
    "CREATE TRIGGER RefuseUser BEFORE INSERT ON Fingerprints WHEN NEW.UserID = 'refused' "
    "BEGIN SELECT RAISE(ABORT, 'refused by the site'); END;";
// The number is the result code less 0x80040200, as COM's error class forms it: 0x80040E2F -
// 0x80040200 = 0xC2F = 3119.
constexpr char kRefusedAddReport[] = "Database Add Error: IDispatch error #3119";

// Calls pass a length of 1, 2 or 3 to store a prefix of these bytes, so the length argument, not
// the array's size, sets what is stored.
const unsigned char kTemplate[] = {0xA1, 0xA2, 0xA3};

// The caller owns the handle and must close it. A failed open is recorded but does not stop the
// test, since ASSERT_EQ cannot be used in a function that returns a value.
ZTD_HANDLE OpenStore(const std::string& path) {
    ZTD_HANDLE handle = nullptr;
    EXPECT_EQ(ZTD_Open(ConnectionString(path).c_str(), nullptr, nullptr, &handle), ZTD_STATUS_OK);
    return handle;
}

// Asks the store for the size of its own list, which can differ from the rows in the file;
// ReadRows gives those. The start value of -1 keeps a failed call from passing for an empty list.
int32_t Count(ZTD_HANDLE handle) {
    int32_t number = -1;
    EXPECT_EQ(ZTD_GetDataNumber(handle, &number), ZTD_STATUS_OK);
    return number;
}

// Two stores, A and B, opened on one file that `setupSql` fills first.
class TwoStores {
public:
    // The order matters: each store loads its list when it opens, so only rows inserted by
    // `setupSql` beforehand are known to both stores from the start.
    explicit TwoStores(const std::string& setupSql = std::string())
        : path_(dir_.File("shared.db")) {
        CreateFingerprintFile(path_);
        if (!setupSql.empty()) {
            ExecuteSql(path_, setupSql);
        }
        a_ = OpenStore(path_);
        b_ = OpenStore(path_);
    }
    // Runs before any member is destroyed, so both stores are closed while dir_ still exists.
    ~TwoStores() {
        ZTD_Close(b_);
        ZTD_Close(a_);
    }
    // A copy would close the same two handles a second time.
    TwoStores(const TwoStores&) = delete;
    TwoStores& operator=(const TwoStores&) = delete;

    ZTD_HANDLE a() const { return a_; }
    ZTD_HANDLE b() const { return b_; }
    const std::string& path() const { return path_; }

private:
    // Must stay ahead of path_: members are initialised in the order they are declared, and path_
    // is built from dir_.
    TempDir dir_;
    std::string path_;
    ZTD_HANDLE a_ = nullptr;
    ZTD_HANDLE b_ = nullptr;
};

// Adds user "u1" finger 1 through the narrow function or its BSTR twin.
struct AddCall {
    const char* name;
    // A plain function pointer; the lambdas in the table convert to it only as long as they
    // capture nothing.
    int32_t (*add)(ZTD_HANDLE, const char* memo);
};
// GoogleTest finds this by argument-dependent lookup and shows the name for a failed case; without
// it the struct would be printed as raw bytes.
void PrintTo(const AddCall& c, std::ostream* out) {
    *out << c.name;
}

const AddCall kAddCalls[] = {
    {"Narrow",
     [](ZTD_HANDLE h, const char* memo) {
         return ZTD_AddData(h, "u1", 1, kTemplate, 3, nullptr, 0, memo);
     }},
    {"Wide",
     [](ZTD_HANDLE h, const char* memo) {
         // Widens the memo one char at a time, which is right for ASCII text only; the memos used
         // here are ASCII.
         OleString wideMemo(memo, memo + std::char_traits<char>::length(memo));
         // The temporary BSTRs live until the end of the full expression, so both stay valid
         // throughout the call.
         return ZTD_AddData_B(h, MakeBstr(OLESTR("u1")).get(), 1, kTemplate, 3, nullptr, 0,
                              MakeBstr(wideMemo).get());
     }},
};

class DuplicateAddTest : public testing::TestWithParam<AddCall> {};

// A's two adds leave B's list at 0. B's refused add then brings it to 2, so B has learnt "u2"
// finger 4 as well as the pair it collided with. B's own add of "u1" finger 2 makes 3 rows in the
// file, while A still counts 2.
TEST_P(DuplicateAddTest, OtherStoresPairIsADuplicateAndItsRecordIsLearnt) {
    const AddCall& call = GetParam();
    ReportCapture reports;
    TwoStores stores;
    ASSERT_EQ(Count(stores.a()), 0);
    ASSERT_EQ(Count(stores.b()), 0);

    ASSERT_EQ(call.add(stores.a(), "from A"), ZTD_STATUS_OK);
    ASSERT_EQ(ZTD_AddData(stores.a(), "u2", 4, kTemplate, 2, nullptr, 0, "also A"), ZTD_STATUS_OK);
    EXPECT_EQ(Count(stores.b()), 0);

    // B's list lacks the pair, so B tries the insert; the table refuses it, and B learns why.
    EXPECT_EQ(call.add(stores.b(), "from B"), ZTD_STATUS_SAME_FINGER_EXISTS);
    // The streamed operand is evaluated only when the check fails, that is when a first text
    // exists, so the index is in range. A duplicate is an ordinary status and must not be
    // reported.
    EXPECT_TRUE(reports.texts().empty()) << reports.texts()[0];
    EXPECT_EQ(Count(stores.b()), 2);
    char memo[101] = "";
    EXPECT_EQ(ZTD_GetDataByUserInfo(stores.b(), "u1", 1, nullptr, nullptr, nullptr, nullptr, memo),
              ZTD_STATUS_OK);
    // The memo of the row that got in first, not the one B tried to write.
    EXPECT_STREQ(memo, "from A");
    std::vector<FileRow> rows = ReadRows(stores.path());
    // Fatal, because the next line indexes the rows.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].memo, "from A");

    // Now the list knows the pair: a retry is refused without asking the table.
    EXPECT_EQ(call.add(stores.b(), "from B"), ZTD_STATUS_SAME_FINGER_EXISTS);
    EXPECT_EQ(Count(stores.b()), 2);

    // B can still add other records, which A does not know until it refreshes.
    EXPECT_EQ(ZTD_AddData(stores.b(), "u1", 2, kTemplate, 1, nullptr, 0, "other finger"),
              ZTD_STATUS_OK);
    EXPECT_EQ(Count(stores.b()), 3);
    EXPECT_EQ(ReadRows(stores.path()).size(), 3u);
    EXPECT_EQ(Count(stores.a()), 2);
    EXPECT_TRUE(reports.texts().empty());
}

// A constraint that refuses the row for another reason is still a failure, reported as one:
// the list learns nothing it did not hold and keeps no record of the attempt.
TEST(TwoStoresOnOneFile, AddRefusedForAnotherReasonIsReported) {
    ReportCapture reports;
    // The trigger looks at the user ID alone, so the add of "u1" below passes and only "refused"
    // is stopped.
    TwoStores stores(kRefuseUserSql);
    ASSERT_EQ(ZTD_AddData(stores.a(), "u1", 1, kTemplate, 3, nullptr, 0, "a"), ZTD_STATUS_OK);
    EXPECT_EQ(StatusOrThrew([&] {
                  return ZTD_AddData(stores.b(), "refused", 1, kTemplate, 3, nullptr, 0, "b");
              }),
              kThrew);
    // Compares the whole list, so a second report would fail the test as surely as a missing one.
    EXPECT_EQ(reports.texts(), std::vector<std::string>{kRefusedAddReport});
    EXPECT_EQ(ZTD_GetDataByUserInfo(stores.b(), "refused", 1, nullptr, nullptr, nullptr, nullptr,
                                    nullptr),
              ZTD_STATUS_ERROR);
    EXPECT_EQ(ReadRows(stores.path()).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(AddFunctions, DuplicateAddTest, testing::ValuesIn(kAddCalls),
                         [](const testing::TestParamInfo<AddCall>& param) {
                             // The name becomes the end of the test's name, as in
                             // DuplicateAddTest.<test>/Narrow, so it must be unique in the table
                             // and hold only letters, digits and underscores.
                             return std::string(param.param.name);
                         });

TEST(TwoStoresOnOneFile, OtherStoresChangesAreSeenAfterReopen) {
    ReportCapture reports;
    TwoStores stores;
    ASSERT_EQ(ZTD_AddData(stores.a(), "u1", 1, kTemplate, 3, nullptr, 0, "a"), ZTD_STATUS_OK);
    EXPECT_EQ(Count(stores.b()), 0);
    // A third handle, which TwoStores does not own, so the test closes it itself. B stays open
    // with its count of 0, and the new store reads A's row as it opens.
    ZTD_HANDLE reopened = OpenStore(stores.path());
    EXPECT_EQ(Count(reopened), 1);
    char memo[101] = "";
    EXPECT_EQ(ZTD_GetDataByUserInfo(reopened, "u1", 1, nullptr, nullptr, nullptr, nullptr, memo),
              ZTD_STATUS_OK);
    EXPECT_STREQ(memo, "a");
    EXPECT_EQ(ZTD_Close(reopened), ZTD_STATUS_OK);
    EXPECT_TRUE(reports.texts().empty());
}

// An update through B of a record whose row A has removed.
struct StaleUpdateCase {
    const char* name;
    int32_t (*update)(ZTD_HANDLE);
};
void PrintTo(const StaleUpdateCase& c, std::ostream* out) {
    *out << c.name;
}

class StaleUpdateTest : public testing::TestWithParam<StaleUpdateCase> {};

// Serial 7 is in both lists from the open. Once A removes the row, B's update finds nothing to
// change in the file, and B must keep its old record rather than take the new values.
TEST_P(StaleUpdateTest, RowRemovedByOtherStoreGivesErrorAndKeepsRecord) {
    ReportCapture reports;
    TwoStores stores("INSERT INTO Fingerprints VALUES (7, 'u1', 1, X'01', NULL, 'old');");
    ASSERT_EQ(ZTD_RemoveDataBySerial(stores.a(), 7), ZTD_STATUS_OK);
    // Shows the row has left the file; otherwise the update below could succeed for a good reason.
    ASSERT_TRUE(ReadRows(stores.path()).empty());

    // A returned error is expected here, not an exception; a throw would come back as kThrew and
    // fail the comparison.
    EXPECT_EQ(StatusOrThrew([&] { return GetParam().update(stores.b()); }), ZTD_STATUS_ERROR);
    // The update must not put the removed row back.
    EXPECT_TRUE(ReadRows(stores.path()).empty());
    ASSERT_EQ(Count(stores.b()), 1);
    unsigned char template1[1024] = {};
    uint32_t size1 = 0;
    char memo[101] = "";
    ASSERT_EQ(ZTD_GetDataBySerial(stores.b(), 7, nullptr, nullptr, template1, &size1, nullptr,
                                  nullptr, memo),
              ZTD_STATUS_OK);
    // The old record has one byte, 0x01, and the memo "old"; the refused update carried three
    // bytes starting with 0xA1 and the memo "new", so a partly applied update would show.
    EXPECT_EQ(size1, 1u);
    EXPECT_EQ(template1[0], 0x01);
    EXPECT_STREQ(memo, "old");
}

INSTANTIATE_TEST_SUITE_P(Updates, StaleUpdateTest,
                         testing::Values(StaleUpdateCase{"BySerial",
                                                         [](ZTD_HANDLE h) {
                                                             return ZTD_UpdateDataBySerial(
                                                                 h, 7, kTemplate, 3, nullptr, 0,
                                                                 "new");
                                                         }},
                                         StaleUpdateCase{"ByUserInfo",
                                                         [](ZTD_HANDLE h) {
                                                             return ZTD_UpdateDataByUserInfo(
                                                                 h, "u1", 1, kTemplate, 3, nullptr,
                                                                 0, "new");
                                                         }},
                                         StaleUpdateCase{"BySerialWide",
                                                         [](ZTD_HANDLE h) {
                                                             return ZTD_UpdateDataBySerial_B(
                                                                 h, 7, kTemplate, 3, nullptr, 0,
                                                                 MakeBstr(OLESTR("new")).get());
                                                         }}),
                         [](const testing::TestParamInfo<StaleUpdateCase>& param) {
                             return std::string(param.param.name);
                         });

// Rows written by another writer, with a column NULL that the schema allows to be NULL.
struct NullColumnCase {
    const char* name;
    // One SQL value list in column order: serial, user ID, finger, first template, second
    // template, memo. The serial must be 7, because the test looks the record up by it.
    const char* row;
    bool loads;  // a NULL first template fails the load's status check
    // This and the two fields below are compared only when `loads` is true. A NULL second template
    // is expected as size 0 and a NULL memo as "".
    uint32_t template1Size;
    uint32_t template2Size;
    const char* memo;
};
void PrintTo(const NullColumnCase& c, std::ostream* out) {
    *out << c.name;
}

class NullColumnTest : public testing::TestWithParam<NullColumnCase> {};

TEST_P(NullColumnTest, RowLoadsOrStopsTheLoad) {
    const NullColumnCase& c = GetParam();
    ReportCapture reports;
    TempDir dir;
    std::string path = dir.File("other-writer.db");
    CreateFingerprintFile(path);
    ExecuteSql(path, std::string("INSERT INTO Fingerprints VALUES ") + c.row);
    ZTD_HANDLE handle = nullptr;
    int32_t status = StatusOrThrew(
        [&] { return ZTD_Open(ConnectionString(path).c_str(), nullptr, nullptr, &handle); });
    if (!c.loads) {
        EXPECT_EQ(status, kThrew);
        EXPECT_EQ(reports.texts(),
                  std::vector<std::string>{"Database Open Error: Data Reading Error"});
        ASSERT_NE(handle, nullptr);  // handed out before the load
        // The failed load does not release the handle, so it still has to be closed.
        EXPECT_EQ(ZTD_Close(handle), ZTD_STATUS_OK);
        return;
    }
    EXPECT_EQ(status, ZTD_STATUS_OK);
    EXPECT_TRUE(reports.texts().empty()) << reports.texts()[0];
    // The check above is not fatal, so this keeps the reads away from a store that did not open.
    if (status == ZTD_STATUS_OK) {
        unsigned char template1[1024];
        unsigned char template2[1024];
        // Starts at 99, and the memo at "#", so that an expected 0 or "" passes only if the call
        // really wrote it.
        uint32_t size1 = 99;
        uint32_t size2 = 99;
        char memo[101] = "#";
        EXPECT_EQ(Count(handle), 1);
        EXPECT_EQ(ZTD_GetDataBySerial(handle, 7, nullptr, nullptr, template1, &size1, template2,
                                      &size2, memo),
                  ZTD_STATUS_OK);
        EXPECT_EQ(size1, c.template1Size);
        EXPECT_EQ(size2, c.template2Size);
        EXPECT_STREQ(memo, c.memo);
    }
    if (handle != nullptr) {
        ZTD_Close(handle);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Columns, NullColumnTest,
    testing::Values(
        NullColumnCase{"Template1", "(7, 'u1', 1, NULL, X'0102', 'm')", false, 0, 0, ""},
        NullColumnCase{"Template2", "(7, 'u1', 1, X'01', NULL, 'm')", true, 1, 0, "m"},
        NullColumnCase{"Memo", "(7, 'u1', 1, X'01', X'0102', NULL)", true, 1, 2, ""},
        NullColumnCase{"SecondAndMemo", "(7, 'u1', 1, X'01', NULL, NULL)", true, 1, 0, ""},
        NullColumnCase{"AllThree", "(7, 'u1', 1, NULL, NULL, NULL)", false, 0, 0, ""}),
    [](const testing::TestParamInfo<NullColumnCase>& param) {
        return std::string(param.param.name);
    });

// ---- Where reports go ----

struct Received {
    std::vector<std::pair<void*, std::string>> reports;
};

void ZTD_CALL Receive(void* context, const char* text) {
    // `context` must point to a live Received. It is stored beside the text so a test can check
    // which context came back, and the text is copied into a string of its own.
    static_cast<Received*>(context)->reports.emplace_back(context, text);
}

// Makes the store report a refused insert (and catches the exception that follows).
void ProvokeRefusedAddReport(const TwoStores& stores) {
    // Needs stores set up with kRefuseUserSql; without the trigger the add would not be refused
    // and this check would fail.
    EXPECT_EQ(StatusOrThrew([&] {
                  return ZTD_AddData(stores.a(), "refused", 1, nullptr, 0, nullptr, 0, nullptr);
              }),
              kThrew);
}

TEST(MessageHandler, ReceivesReportWithItsContext) {
    // Declared first, so it is destroyed last, after the stores have closed. Its own list must
    // stay empty, since the handler set below takes over the reports.
    ReportCapture restoresTestHandler;
    TwoStores stores(kRefuseUserSql);
    Received received;
    ZTD_SetMessageHandler(&Receive, &received);
    ProvokeRefusedAddReport(stores);
    ASSERT_EQ(received.reports.size(), 1u);
    EXPECT_EQ(received.reports[0].first, &received);
    EXPECT_EQ(received.reports[0].second, kRefusedAddReport);
    EXPECT_TRUE(restoresTestHandler.texts().empty());
}

TEST(MessageHandler, LaterHandlerReplacesEarlierOne) {
    ReportCapture restoresTestHandler;
    TwoStores stores(kRefuseUserSql);
    Received first;
    Received second;
    ZTD_SetMessageHandler(&Receive, &first);
    // Same function, different context: the second call must replace the context too, or the
    // report would land in `first`.
    ZTD_SetMessageHandler(&Receive, &second);
    ProvokeRefusedAddReport(stores);
    EXPECT_TRUE(first.reports.empty());
    ASSERT_EQ(second.reports.size(), 1u);
    EXPECT_EQ(second.reports[0].first, &second);
}

#if !defined(_WIN32)
// Windows' default is a real message box, which a test run must never show.
TEST(MessageHandler, NullRestoresStandardError) {
    ReportCapture restoresTestHandler;
    TwoStores stores(kRefuseUserSql);
    Received received;
    // Set first so that the null below has a handler to undo; `received` staying empty shows that
    // it was removed.
    ZTD_SetMessageHandler(&Receive, &received);
    ZTD_SetMessageHandler(nullptr, nullptr);
    // Starts after the stores are open, so only output from the refused add is captured.
    testing::internal::CaptureStderr();
    ProvokeRefusedAddReport(stores);
    std::string shown = testing::internal::GetCapturedStderr();
    // Searches for the report instead of comparing the whole output, so text around it does not
    // matter.
    EXPECT_NE(shown.find(kRefusedAddReport), std::string::npos) << shown;
    EXPECT_TRUE(received.reports.empty());
}
#endif

}  // namespace
