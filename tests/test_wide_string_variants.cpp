// The BSTR twins seen from the caller's side: each one behaves as its narrow twin with its
// BSTR arguments converted between UTF-16 and narrow text (UTF-8 on Linux, the ANSI code page
// on Windows), and its BSTR outputs always receive a new BSTR that the caller frees.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "support/api_fixture.h"
#include "support/code_page.h"
#include "support/temp_dir.h"
#include "ztdatabase.h"

namespace {

using api_test::BstrText;
using api_test::ConnectionString;
using api_test::CreateFingerprintFile;
using api_test::ExecuteSql;
using api_test::FileRow;
using api_test::MakeBstr;
using api_test::ReadRows;
using api_test::ReportCapture;
using api_test::StatusOrThrew;
using api_test::StoreOnFile;
using api_test::UniqueBstr;

// Names a parameterized case by its `name` field.
struct CaseName {
    // The call operator is a template so that one functor serves each suite whose case type has a
    // `name` that converts to std::string. GoogleTest wants these names unique within a suite and
    // made of letters, digits and underscores, so a new table row needs a name that follows this.
    template <typename Case>
    std::string operator()(const testing::TestParamInfo<Case>& param) const {
        return param.param.name;
    }
};

// `text` (ASCII only) as UTF-16.
OleString WidenAscii(const std::string& text) {
    // Each char becomes one UTF-16 unit, which is right just for values below 0x80. A higher byte
    // records a failure but is still appended, because EXPECT does not stop the function. Paths of
    // the temporary folder pass through here too, so that folder must have an ASCII path.
    OleString wide;
    for (char c : text) {
        EXPECT_EQ(static_cast<unsigned char>(c) & 0x80, 0) << "not ASCII: " << text;
        wide.push_back(static_cast<OLECHAR>(c));
    }
    return wide;
}

// The count is in pieces, not in UTF-16 units: a piece that is a surrogate pair, repeated 12
// times, gives 24 units. Zero or negative `times` gives an empty string.
OleString Repeat(const OleString& piece, int times) {
    OleString result;
    for (int i = 0; i < times; ++i) {
        result += piece;
    }
    return result;
}

// The narrow user ID and memo of the record at `index`.
struct NarrowTexts {
    // Handed back unchecked by TextsAt, which makes no assertion of its own.
    int32_t status;
    std::string userID;
    std::string memo;
};
// The buffers hold the longest texts the library accepts, 50 bytes of user ID and 100 of memo,
// plus the closing NUL. They start empty, so a getter that fails without writing yields empty
// strings instead of stray bytes, and a comparison with expected text then fails.
NarrowTexts TextsAt(ZTD_HANDLE handle, int32_t index) {
    char userID[51] = "";
    char memo[101] = "";
    int32_t status = ZTD_GetDataByIndex(handle, index, nullptr, userID, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, memo);
    return {status, userID, memo};
}

// Starts from -1 and records a failure when the getter does not succeed, yet still returns, so a
// test that compares two serials goes on and reports both problems.
int32_t SerialAt(ZTD_HANDLE handle, int32_t index) {
    int32_t serial = -1;
    EXPECT_EQ(ZTD_GetDataByIndex(handle, index, &serial, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr),
              ZTD_STATUS_OK);
    return serial;
}

// Shared template content. The calls pass it with sizes from 1 to 4 to get templates of different
// length; a size above 4 would read past the array.
const unsigned char kBytes[] = {0x10, 0x20, 0x30, 0x40};

// ---- ZTD_Open_B ----

struct OpenCase {
    const char* name;
    const char* prefix;    // text before the path
    const char* fileName;  // file in the folder (created with the table when `create`); null: none
    bool create;
    const char* suffix;  // text after the path
    const OLECHAR* userID;
    const OLECHAR* password;
    std::optional<int32_t> expected;  // when known; the narrow twin decides otherwise
};
// GoogleTest finds PrintTo by argument-dependent lookup and uses it in failure messages. Without
// it a struct such as this one is printed as raw bytes. The other case types have the same
// overload for the same reason.
void PrintTo(const OpenCase& c, std::ostream* out) {
    *out << c.name;
}

class OpenBTest : public testing::TestWithParam<OpenCase> {};

struct OpenResult {
    int32_t status;
    // Stays -1 unless the open succeeded, so a refused open cannot be mistaken for an empty store,
    // whose count is 0.
    int32_t count;
    std::vector<std::string> reports;
};

// The reverse of WidenAscii, again for ASCII text, since each unit is cut to one char. A null
// pointer gives an empty string, so the caller has to test for null itself when null and empty
// must stay different arguments.
std::string Narrow(const OLECHAR* text) {
    std::string narrow;
    for (; text != nullptr && *text != OLECHAR('\0'); ++text) {
        narrow.push_back(static_cast<char>(*text));
    }
    return narrow;
}

// Opens with `open`, records status, record count and reports, and closes again.
template <typename Open>
OpenResult OpenAndClose(Open&& open) {
    // The capture is created before the open and read after the close, so its texts can cover the
    // open, the count and the close together.
    ReportCapture reports;
    ZTD_HANDLE handle = nullptr;
    // The braces run the open first and keep its status; by the time the handle is tested below,
    // the call has had its chance to fill it in.
    OpenResult result{open(&handle), -1, {}};
    // The handle is tested apart from the status: a failing open that still handed out a handle
    // gets it closed here too, while the record count is asked for after a success and not
    // otherwise.
    if (handle != nullptr) {
        if (result.status == ZTD_STATUS_OK) {
            EXPECT_EQ(ZTD_GetDataNumber(handle, &result.count), ZTD_STATUS_OK);
        }
        EXPECT_EQ(ZTD_Close(handle), ZTD_STATUS_OK);
    }
    result.reports = reports.texts();
    return result;
}

// Builds one connection string from prefix, path and suffix, opens the same file first through the
// narrow function and then through the BSTR one, and compares status, record count and reports.
// OpenAndClose closes the first handle before the second open starts, so the two never hold the
// file at the same time.
TEST_P(OpenBTest, OpensAsNarrowTwin) {
    const OpenCase& c = GetParam();
    TempDir dir;
    std::string connection = c.prefix;
    // Without a file name the string is just prefix plus suffix, which for EmptyString is "" and
    // gives both functions an empty but non-null connection string.
    if (c.fileName != nullptr) {
        std::string path = dir.File(c.fileName);
        // With `create` false the path is still put in the string but no file is made there, as in
        // MissingFile.
        if (c.create) {
            CreateFingerprintFile(path);
            // One row goes in, so a successful open must count exactly 1. An open that quietly
            // made a new, empty database would count 0 and be noticed.
            ExecuteSql(path, "INSERT INTO Fingerprints VALUES (1, 'u1', 1, X'01', NULL, NULL)");
        }
        connection += path;
    }
    connection += c.suffix;

    OpenResult narrow = OpenAndClose([&](ZTD_HANDLE* handle) {
        // The narrow copies are locals of the lambda because their c_str() pointers must stay
        // valid until ZTD_Open returns. Null is passed on as null and not as "", since the two are
        // separate cases in the table.
        std::string userID = Narrow(c.userID);
        std::string password = Narrow(c.password);
        return ZTD_Open(connection.c_str(), c.userID != nullptr ? userID.c_str() : nullptr,
                        c.password != nullptr ? password.c_str() : nullptr, handle);
    });
    OpenResult wide = OpenAndClose([&](ZTD_HANDLE* handle) {
        // The three owners free their BSTRs when the lambda ends, after ZTD_Open_B has returned. A
        // null user or password becomes an empty owner, whose get() is null.
        UniqueBstr bConnection = MakeBstr(WidenAscii(connection));
        UniqueBstr bUser = c.userID != nullptr ? MakeBstr(c.userID) : nullptr;
        UniqueBstr bPassword = c.password != nullptr ? MakeBstr(c.password) : nullptr;
        return ZTD_Open_B(bConnection.get(), bUser.get(), bPassword.get(), handle);
    });

    EXPECT_EQ(wide.status, narrow.status);
    EXPECT_EQ(wide.count, narrow.count);
    EXPECT_EQ(wide.reports, narrow.reports);
    // Agreement with the narrow twin would also hold if both were wrong in the same way, so cases
    // with a known outcome are pinned down as well. DataSource expects 0: count 1 and no report.
    // MissingFile expects -1: count still -1 and at least one report.
    if (c.expected) {
        EXPECT_EQ(wide.status, *c.expected);
        EXPECT_EQ(wide.count, *c.expected == ZTD_STATUS_OK ? 1 : -1);
        EXPECT_EQ(wide.reports.empty(), *c.expected == ZTD_STATUS_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ConnectionStrings, OpenBTest,
    testing::Values(
        OpenCase{"DataSource", "Data Source=", "store.db", true, "", nullptr, nullptr, 0},
        OpenCase{"ProviderAndDataSource", "Provider=SQLite;Data Source=", "store.db", true, "",
                 nullptr, nullptr, 0},
        OpenCase{"QuotedPathWithSemicolon", "Data Source=\"", "a;b.db", true, "\";", nullptr,
                 nullptr, 0},
        OpenCase{"EmptyUserAndPassword", "Data Source=", "store.db", true, "", OLESTR(""),
                 OLESTR(""), std::nullopt},
        OpenCase{"UserAndPassword", "Data Source=", "store.db", true, "", OLESTR("admin"),
                 OLESTR("secret"), std::nullopt},
        OpenCase{"UserOverridesString", "Data Source=", "store.db", true, ";User ID=other",
                 OLESTR("admin"), nullptr, std::nullopt},
        OpenCase{"MissingFile", "Data Source=", "missing.db", false, "", nullptr, nullptr, -1},
        OpenCase{"UnknownProvider", "Provider=Nonsense;Data Source=", "store.db", true, "", nullptr,
                 nullptr, std::nullopt},
        OpenCase{"EmptyString", "", nullptr, false, "", nullptr, nullptr, std::nullopt}),
    CaseName());

TEST(OpenB, NullConnectionStringIsRefusedAndHandleLeftAlone) {
    ReportCapture reports;
    int marker = 0;
    // The address of a local serves as a recognizable, non-null handle value. Starting from null
    // would hide a call that writes null on failure; here any write shows in the comparison below.
    ZTD_HANDLE handle = reinterpret_cast<ZTD_HANDLE>(&marker);
    UniqueBstr user = MakeBstr(OLESTR("admin"));
    EXPECT_EQ(ZTD_Open_B(nullptr, nullptr, nullptr, &handle), ZTD_STATUS_INVALID_PARAMETERS);
    // A null connection string is refused whether or not a user and password come with it, so good
    // credentials do not change the answer.
    EXPECT_EQ(ZTD_Open_B(nullptr, user.get(), user.get(), &handle), ZTD_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(handle, reinterpret_cast<ZTD_HANDLE>(&marker));
    // A refused parameter is told through the status alone and makes no report, unlike the missing
    // file in the table above.
    EXPECT_TRUE(reports.texts().empty());
}

TEST(OpenB, NullHandlePointerIsRefused) {
    TempDir dir;
    // The file exists and the connection string is good, which leaves the null handle pointer as
    // the one reason for the refusal.
    CreateFingerprintFile(dir.File("store.db"));
    UniqueBstr connection = MakeBstr(WidenAscii(ConnectionString(dir.File("store.db"))));
    EXPECT_EQ(ZTD_Open_B(connection.get(), nullptr, nullptr, nullptr),
              ZTD_STATUS_INVALID_PARAMETERS);
}

// Opens the file at `path` (UTF-8) through a connection string of `widePath` (UTF-16), and
// checks that it is that file: its row is loaded and a new record is written to it.
void ExpectOpensFile(const std::string& path, const OleString& widePath) {
    // The file is made through the narrow UTF-8 path and opened through the UTF-16 one. If the
    // conversion went wrong, the open would miss the file or reach another one, and the row
    // 'there' would not be found.
    CreateFingerprintFile(path);
    ExecuteSql(path, "INSERT INTO Fingerprints VALUES (1, 'there', 1, X'01', NULL, NULL)");
    ReportCapture reports;
    UniqueBstr connection = MakeBstr(OLESTR("Data Source=") + widePath);
    ZTD_HANDLE handle = nullptr;
    // A fatal assertion leaves just this helper, not the test that called it. Both callers call it
    // as their last step, so nothing after it relies on a success.
    ASSERT_EQ(ZTD_Open_B(connection.get(), nullptr, nullptr, &handle), ZTD_STATUS_OK)
        << (reports.texts().empty() ? "" : reports.texts()[0]);
    EXPECT_EQ(TextsAt(handle, 0).userID, "there");
    EXPECT_EQ(ZTD_AddData(handle, "new", 2, nullptr, 0, nullptr, 0, nullptr), ZTD_STATUS_OK);
    // The rows are read back after the close, so the check is on what reached the file and not on
    // the list held in memory.
    EXPECT_EQ(ZTD_Close(handle), ZTD_STATUS_OK);
    std::vector<FileRow> rows = ReadRows(path);
    // The size must be certain before rows[1] is touched: one seeded row plus the one added here.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].userID, "new");
    EXPECT_TRUE(reports.texts().empty());
}

TEST(OpenB, LongConnectionStringIsNotCutShort) {
    TempDir dir;
    std::string folder = dir.path();
    OleString wideFolder = WidenAscii(folder);
    // One name of 400 letters would exceed the 255-byte limit that common file systems put on a
    // single name, so the length comes from two nested folders of 200 letters each. The loop makes
    // the outer one first because create_directory makes a single level.
    for (char letter : {'d', 'e'}) {
        std::string name(200, letter);
        folder += "/" + name;
        wideFolder += OLESTR("/") + WidenAscii(name);
        ASSERT_TRUE(std::filesystem::create_directory(std::filesystem::u8path(folder))) << folder;
    }
    // Proves that the string under test really is long. The two folder names and their slashes
    // already come to 402 characters, so a conversion through a fixed buffer of 300 or fewer would
    // cut off the file name.
    ASSERT_GT(folder.size() + std::strlen("Data Source=/store.db"), 300u);
    ExpectOpensFile(folder + "/store.db", wideFolder + OLESTR("/store.db"));
}

TEST(OpenB, LongUserAndPasswordOpenAsNarrowTwin) {
    TempDir dir;
    std::string path = dir.File("store.db");
    CreateFingerprintFile(path);
    // The outcome of a user ID and password of this length is not fixed here; both functions just
    // have to agree on status, count and reports. A BSTR twin that cut the text or refused it by
    // itself would show as a difference if the narrow function treats the full text otherwise.
    std::string longText(400, 'x');
    OpenResult narrow = OpenAndClose([&](ZTD_HANDLE* handle) {
        return ZTD_Open(ConnectionString(path).c_str(), longText.c_str(), longText.c_str(), handle);
    });
    OpenResult wide = OpenAndClose([&](ZTD_HANDLE* handle) {
        UniqueBstr connection = MakeBstr(WidenAscii(ConnectionString(path)));
        UniqueBstr text = MakeBstr(WidenAscii(longText));
        return ZTD_Open_B(connection.get(), text.get(), text.get(), handle);
    });
    EXPECT_EQ(wide.status, narrow.status);
    EXPECT_EQ(wide.count, narrow.count);
    EXPECT_EQ(wide.reports, narrow.reports);
}

struct PathCase {
    const char* name;
    const char* folder;  // UTF-8; empty: none
    const OLECHAR* wideFolder;
    const char* file;
    const OLECHAR* wideFile;
};
void PrintTo(const PathCase& c, std::ostream* out) {
    *out << c.name;
}

class OpenBPathTest : public testing::TestWithParam<PathCase> {};

TEST_P(OpenBPathTest, NonAsciiPathOpensThatFile) {
#if defined(_WIN32)
    // The expected file names hold for code page 1252; under another ANSI code page letters such
    // as the euro sign could turn into something else and the file would not be found.
    ZTD_SKIP_UNLESS_CODE_PAGE_1252();
#endif
    const PathCase& c = GetParam();
    TempDir dir;
    std::string path = dir.path();
    OleString widePath = WidenAscii(path);
    // The narrow and wide spellings of the path grow side by side and must keep naming the same
    // place. An empty folder puts the file straight into the temporary folder.
    if (*c.folder != '\0') {
        path += std::string("/") + c.folder;
        widePath += OleString(OLESTR("/")) + c.wideFolder;
        ASSERT_TRUE(std::filesystem::create_directory(std::filesystem::u8path(path))) << path;
    }
    ExpectOpensFile(path + "/" + c.file, widePath + OLESTR("/") + c.wideFile);
}

#if !defined(_WIN32)
// Both literals of a case must spell the same name, one in UTF-8 and one in UTF-16. The emoji
// U+1F600 is four bytes in UTF-8 (F0 9F 98 80) and the surrogate pair D83D DE00 in UTF-16, so a
// conversion that handled units one at a time would name another file.
INSTANTIATE_TEST_SUITE_P(Paths, OpenBPathTest,
                         testing::Values(PathCase{"NonAsciiFile", "", OLESTR(""),
                                                  u8"Zürich-指纹.db", OLESTR("Zürich-指纹.db")},
                                         PathCase{"NonAsciiFolderAndAstralFile", u8"Ordner-ü",
                                                  OLESTR("Ordner-ü"), u8"😀.db", OLESTR("😀.db")}),
                         CaseName());
#else
// The path goes through the narrow ZTD_Open, so only what the ANSI code page holds can name
// a file; beyond it the letters become '?'.
INSTANTIATE_TEST_SUITE_P(Paths, OpenBPathTest,
                         testing::Values(PathCase{"NonAsciiFile", "", OLESTR(""), u8"Zürich-€.db",
                                                  OLESTR("Zürich-€.db")},
                                         PathCase{"NonAsciiFolderAndFile", u8"Ordner-ü",
                                                  OLESTR("Ordner-ü"), u8"café.db",
                                                  OLESTR("café.db")}),
                         CaseName());
#endif

// ---- Mutating twins give what their narrow twins give ----

// The rows every store of the equivalence table starts with.
constexpr char kSeedRows[] =
    "INSERT INTO Fingerprints VALUES (7, 'ab', 1, X'0102', NULL, 'seven');"
    "INSERT INTO Fingerprints VALUES (8, 'ab', 2, X'', X'0304', NULL);"
    "INSERT INTO Fingerprints VALUES (9, 'cd', 1, X'05', X'06', '');";

struct MutationCase {
    const char* name;
    // Both pointers must make the same change, one through each interface. They are plain function
    // pointers, so the lambdas in the table cannot capture anything and take the handle as their
    // argument.
    int32_t (*narrow)(ZTD_HANDLE);
    int32_t (*wide)(ZTD_HANDLE);
    int32_t expected;
};
void PrintTo(const MutationCase& c, std::ostream* out) {
    *out << c.name;
}

class MutationTest : public testing::TestWithParam<MutationCase> {};

// Runs the two twins on two separate stores with the same seed rows and then compares the files
// and the lists. Separate stores are needed because the calls change their data: on a shared one
// the second call would find what the first had left, for example a finger already added.
TEST_P(MutationTest, TwinChangesListAndFileAsNarrowTwin) {
    const MutationCase& c = GetParam();
    ReportCapture reports;
    StoreOnFile narrowStore(kSeedRows);
    StoreOnFile wideStore(kSeedRows);
    EXPECT_EQ(StatusOrThrew([&] { return c.narrow(narrowStore.handle()); }), c.expected);
    EXPECT_EQ(StatusOrThrew([&] { return c.wide(wideStore.handle()); }), c.expected);
    EXPECT_EQ(wideStore.rows(), narrowStore.rows());
    // Fatal, because the loop below uses one index for both stores and would run past the end of
    // the shorter list.
    ASSERT_EQ(wideStore.count(), narrowStore.count());
    for (int32_t i = 0; i < wideStore.count(); ++i) {
        NarrowTexts wideTexts = TextsAt(wideStore.handle(), i);
        NarrowTexts narrowTexts = TextsAt(narrowStore.handle(), i);
        EXPECT_EQ(wideTexts.userID, narrowTexts.userID) << i;
        EXPECT_EQ(wideTexts.memo, narrowTexts.memo) << i;
        // Both stores start from the same rows, so a record added by the twin must also get the
        // same serial as the one added by the narrow call.
        EXPECT_EQ(SerialAt(wideStore.handle(), i), SerialAt(narrowStore.handle(), i)) << i;
    }
    EXPECT_TRUE(reports.texts().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Twins, MutationTest,
    testing::Values(
        MutationCase{
            "AddNew",
            [](ZTD_HANDLE h) { return ZTD_AddData(h, "ef", 3, kBytes, 4, kBytes, 2, "memo"); },
            [](ZTD_HANDLE h) {
                // MakeBstr returns a temporary owner that lives to the end of the full expression,
                // so the BSTR stays valid during the call and is freed right after it. Storing the
                // result of get() in a variable first would leave a dangling pointer.
                return ZTD_AddData_B(h, MakeBstr(OLESTR("ef")).get(), 3, kBytes, 4, kBytes, 2,
                                     MakeBstr(OLESTR("memo")).get());
            },
            ZTD_STATUS_OK},
        MutationCase{
            "AddSameFinger",
            [](ZTD_HANDLE h) { return ZTD_AddData(h, "ab", 2, kBytes, 1, nullptr, 0, "x"); },
            [](ZTD_HANDLE h) {
                // The seed already has user "ab" with finger 2, as serial 8, so the add is
                // refused, and the comparison of both files shows that the refusals left the same
                // rows behind.
                return ZTD_AddData_B(h, MakeBstr(OLESTR("ab")).get(), 2, kBytes, 1, nullptr, 0,
                                     MakeBstr(OLESTR("x")).get());
            },
            ZTD_STATUS_SAME_FINGER_EXISTS},
        MutationCase{
            "AddOtherCase",
            [](ZTD_HANDLE h) { return ZTD_AddData(h, "AB", 1, nullptr, 0, nullptr, 0, nullptr); },
            [](ZTD_HANDLE h) {
                // User IDs differ by case: "AB" with finger 1 is a new record although "ab" with
                // finger 1 is in the seed. The null memo is passed on by both twins.
                return ZTD_AddData_B(h, MakeBstr(OLESTR("AB")).get(), 1, nullptr, 0, nullptr, 0,
                                     nullptr);
            },
            ZTD_STATUS_OK},
        MutationCase{"UpdateByUserInfo",
                     [](ZTD_HANDLE h) {
                         return ZTD_UpdateDataByUserInfo(h, "ab", 2, kBytes, 3, nullptr, 0, "new");
                     },
                     [](ZTD_HANDLE h) {
                         // Changes serial 8, the seed row of "ab" with finger 2: three bytes of
                         // first template, no second template, and a new memo.
                         return ZTD_UpdateDataByUserInfo_B(h, MakeBstr(OLESTR("ab")).get(), 2,
                                                           kBytes, 3, nullptr, 0,
                                                           MakeBstr(OLESTR("new")).get());
                     },
                     ZTD_STATUS_OK},
        MutationCase{"UpdateByUserInfoNullMemo",
                     [](ZTD_HANDLE h) {
                         return ZTD_UpdateDataByUserInfo(h, "ab", 1, nullptr, 0, kBytes, 4,
                                                         nullptr);
                     },
                     [](ZTD_HANDLE h) {
                         // Changes serial 7 and passes no memo; UpdateMemoTest shows that a null
                         // memo keeps the stored one.
                         return ZTD_UpdateDataByUserInfo_B(h, MakeBstr(OLESTR("ab")).get(), 1,
                                                           nullptr, 0, kBytes, 4, nullptr);
                     },
                     ZTD_STATUS_OK},
        MutationCase{"UpdateByUserInfoMissing",
                     [](ZTD_HANDLE h) {
                         return ZTD_UpdateDataByUserInfo(h, "ab", 3, kBytes, 3, nullptr, 0, "new");
                     },
                     [](ZTD_HANDLE h) {
                         // User "ab" has fingers 1 and 2 in the seed, so finger 3 finds nothing.
                         // The update then fails and does not add a record.
                         return ZTD_UpdateDataByUserInfo_B(h, MakeBstr(OLESTR("ab")).get(), 3,
                                                           kBytes, 3, nullptr, 0,
                                                           MakeBstr(OLESTR("new")).get());
                     },
                     ZTD_STATUS_ERROR},
        MutationCase{"UpdateBySerial",
                     [](ZTD_HANDLE h) {
                         return ZTD_UpdateDataBySerial(h, 9, nullptr, 0, kBytes, 1, "nine");
                     },
                     [](ZTD_HANDLE h) {
                         return ZTD_UpdateDataBySerial_B(h, 9, nullptr, 0, kBytes, 1,
                                                         MakeBstr(OLESTR("nine")).get());
                     },
                     ZTD_STATUS_OK},
        MutationCase{"UpdateBySerialMissing",
                     [](ZTD_HANDLE h) {
                         return ZTD_UpdateDataBySerial(h, 10, nullptr, 0, kBytes, 1, "ten");
                     },
                     [](ZTD_HANDLE h) {
                         // The seed serials are 7, 8 and 9, which makes 10 the first one that is
                         // not there.
                         return ZTD_UpdateDataBySerial_B(h, 10, nullptr, 0, kBytes, 1,
                                                         MakeBstr(OLESTR("ten")).get());
                     },
                     ZTD_STATUS_ERROR},
        MutationCase{
            "RemoveByUserIDEveryFinger",
            [](ZTD_HANDLE h) { return ZTD_RemoveDataByUserID(h, "ab"); },
            [](ZTD_HANDLE h) { return ZTD_RemoveDataByUserID_B(h, MakeBstr(OLESTR("ab")).get()); },
            ZTD_STATUS_OK},
        MutationCase{
            "RemoveByUserIDMissing", [](ZTD_HANDLE h) { return ZTD_RemoveDataByUserID(h, "a"); },
            [](ZTD_HANDLE h) { return ZTD_RemoveDataByUserID_B(h, MakeBstr(OLESTR("a")).get()); },
            ZTD_STATUS_ERROR},
        MutationCase{"RemoveByUserInfo",
                     [](ZTD_HANDLE h) { return ZTD_RemoveDataByUserInfo(h, "ab", 2); },
                     [](ZTD_HANDLE h) {
                         // Removes serial 8 alone; the other finger of "ab", serial 7, has to
                         // stay, whereas removing by user ID takes both.
                         return ZTD_RemoveDataByUserInfo_B(h, MakeBstr(OLESTR("ab")).get(), 2);
                     },
                     ZTD_STATUS_OK},
        MutationCase{"RemoveByUserInfoMissing",
                     [](ZTD_HANDLE h) { return ZTD_RemoveDataByUserInfo(h, "cd", 2); },
                     [](ZTD_HANDLE h) {
                         // User "cd" exists but with finger 1, so a match on the user alone must
                         // not be enough to remove the record.
                         return ZTD_RemoveDataByUserInfo_B(h, MakeBstr(OLESTR("cd")).get(), 2);
                     },
                     ZTD_STATUS_ERROR}),
    CaseName());

// ---- Null and empty BSTR inputs ----

class WideStoreTest : public testing::Test {
protected:
    WideStoreTest() : store_(kSeedRows) {}
    // Runs after the test body, so each test of this fixture also checks that nothing was
    // reported. It uses EXPECT because GoogleTest's fatal assertions cannot be used in a
    // destructor.
    ~WideStoreTest() override { EXPECT_TRUE(reports_.texts().empty()); }
    ZTD_HANDLE handle() const { return store_.handle(); }

    // Declared before the store on purpose: members are built in this order, so the capture
    // already exists while the store opens, and it is destroyed after the store.
    ReportCapture reports_;
    StoreOnFile store_;
};

TEST_F(WideStoreTest, AddWithNullMemoGivesEmptyMemo) {
    UniqueBstr user = MakeBstr(OLESTR("ef"));
    ASSERT_EQ(ZTD_AddData_B(handle(), user.get(), 4, kBytes, 2, nullptr, 0, nullptr),
              ZTD_STATUS_OK);
    // Three seeded records plus the new one.
    ASSERT_EQ(store_.count(), 4);
    char memo[101];
    // The buffer is filled without any NUL, so it can compare equal to "" just when the getter
    // itself writes a terminator at the start.
    std::memset(memo, 'x', sizeof memo);
    unsigned char template1[1024] = {};
    uint32_t size1 = 0;
    ASSERT_EQ(ZTD_GetDataByUserInfo(handle(), "ef", 4, template1, &size1, nullptr, nullptr, memo),
              ZTD_STATUS_OK);
    EXPECT_STREQ(memo, "");
    // Compares the reported size and the content in one step: size1 must be 2 and the bytes 0x10
    // and 0x20.
    EXPECT_EQ(std::vector<unsigned char>(template1, template1 + size1),
              std::vector<unsigned char>(kBytes, kBytes + 2));
    std::vector<FileRow> rows = store_.rows();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[3].userID, "ef");
    EXPECT_EQ(rows[3].fingerIndex, 4);
    EXPECT_EQ(rows[3].memo, "");
    EXPECT_TRUE(rows[3].template2.empty());
}

struct MemoCase {
    const char* name;
    // Chooses which of the two update functions gets the memo.
    bool byUserInfo;
    std::optional<OleString> memo;  // nullopt: a null BSTR
    const char* expected;
};
void PrintTo(const MemoCase& c, std::ostream* out) {
    *out << c.name;
}

class UpdateMemoTest : public testing::TestWithParam<MemoCase> {};

// A null memo means "leave it as it is", an empty one means "make it empty". The twin therefore
// has to keep a null BSTR null when it calls on, although BSTR code often treats null and empty
// alike.
TEST_P(UpdateMemoTest, NullKeepsAndEmptyEmpties) {
    const MemoCase& c = GetParam();
    StoreOnFile store(kSeedRows);
    UniqueBstr memo = c.memo ? MakeBstr(*c.memo) : nullptr;
    UniqueBstr user = MakeBstr(OLESTR("ab"));
    // Both routes reach the same record, because user "ab" with finger 1 is serial 7. The checks
    // below can therefore read serial 7 whichever function was called.
    int32_t status = c.byUserInfo ? ZTD_UpdateDataByUserInfo_B(store.handle(), user.get(), 1,
                                                               kBytes, 3, nullptr, 0, memo.get())
                                  : ZTD_UpdateDataBySerial_B(store.handle(), 7, kBytes, 3, nullptr,
                                                             0, memo.get());
    ASSERT_EQ(status, ZTD_STATUS_OK);
    // Starts as "#" so that a getter which left the buffer alone would not pass the cases that
    // expect an empty memo.
    char text[101] = "#";
    ASSERT_EQ(ZTD_GetDataBySerial(store.handle(), 7, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, text),
              ZTD_STATUS_OK);
    EXPECT_STREQ(text, c.expected);
    std::vector<FileRow> rows = store.rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].serial, 7);
    EXPECT_EQ(rows[0].memo, c.expected);
    // The first template changes in each case, also when the memo is kept. That shows the update
    // took place and was not skipped as a whole.
    EXPECT_EQ(rows[0].template1, std::vector<unsigned char>(kBytes, kBytes + 3));
}

// The memo was "seven" before the call, so the null cases expect "seven". For BySerialCutAtNul the
// explicit length 5 keeps the inner NUL in the string, giving a BSTR of five units of which "ok"
// is stored.
INSTANTIATE_TEST_SUITE_P(Memos, UpdateMemoTest,
                         testing::Values(MemoCase{"BySerialNull", false, std::nullopt, "seven"},
                                         MemoCase{"BySerialEmpty", false, OLESTR(""), ""},
                                         MemoCase{"BySerialText", false, OLESTR("neu"), "neu"},
                                         MemoCase{"BySerialCutAtNul", false,
                                                  OleString(OLESTR("ok\0no"), 5), "ok"},
                                         MemoCase{"ByUserInfoNull", true, std::nullopt, "seven"},
                                         MemoCase{"ByUserInfoEmpty", true, OLESTR(""), ""}),
                         CaseName());

struct UserLookupCase {
    const char* name;
    int32_t (*call)(ZTD_HANDLE, BSTR userID);
    // Whether a successful call deletes the record it finds; the expected counts depend on it.
    bool removes;
};
void PrintTo(const UserLookupCase& c, std::ostream* out) {
    *out << c.name;
}

class UserLookupTest : public testing::TestWithParam<UserLookupCase> {};

// A null user is an invalid parameter, while an empty one is an ordinary ID that may or may not be
// stored. This test and the next two keep the statuses for these cases apart.
TEST_P(UserLookupTest, NullUserIsRefused) {
    StoreOnFile store(kSeedRows);
    EXPECT_EQ(GetParam().call(store.handle(), nullptr), ZTD_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(store.count(), 3);
    EXPECT_EQ(store.rows().size(), 3u);
}

TEST_P(UserLookupTest, EmptyUserIsLookedForAndMissing) {
    StoreOnFile store(kSeedRows);
    UniqueBstr empty = MakeBstr(OLESTR(""));
    EXPECT_EQ(GetParam().call(store.handle(), empty.get()), ZTD_STATUS_ERROR);
    EXPECT_EQ(store.count(), 3);
    EXPECT_EQ(store.rows().size(), 3u);
}

TEST_P(UserLookupTest, EmptyUserIsFoundWhenThere) {
    // Adds a fourth record with an empty ID. It has finger 1 because the GetDataByUserInfo case
    // asks for finger 1.
    StoreOnFile store(std::string(kSeedRows) +
                      "INSERT INTO Fingerprints VALUES (20, '', 1, X'01', NULL, 'nobody');");
    UniqueBstr empty = MakeBstr(OLESTR(""));
    EXPECT_EQ(GetParam().call(store.handle(), empty.get()), ZTD_STATUS_OK);
    // Four records are there before the call, so a removal leaves 3 and a lookup leaves 4.
    int32_t left = GetParam().removes ? 3 : 4;
    EXPECT_EQ(store.count(), left);
    std::vector<FileRow> rows = store.rows();
    ASSERT_EQ(rows.size(), static_cast<size_t>(left));
    // With the empty ID removed, the last row is "cd", serial 9, again; after a lookup it is still
    // the added row.
    EXPECT_EQ(rows.back().userID, GetParam().removes ? "cd" : "");
}

TEST_P(UserLookupTest, UserIsReadUpToFirstNul) {
    StoreOnFile store(kSeedRows);
    // The BSTR has five units, "cd", a NUL and "ab". Read up to the NUL it finds the one record of
    // "cd", so a removal leaves 2 of 3. Matching all five units would find nothing and give an
    // error.
    UniqueBstr user = MakeBstr(OleString(OLESTR("cd\0ab"), 5));
    EXPECT_EQ(GetParam().call(store.handle(), user.get()), ZTD_STATUS_OK);
    EXPECT_EQ(store.count(), GetParam().removes ? 2 : 3);
}

INSTANTIATE_TEST_SUITE_P(Lookups, UserLookupTest,
                         testing::Values(UserLookupCase{"RemoveDataByUserID",
                                                        [](ZTD_HANDLE h, BSTR user) {
                                                            return ZTD_RemoveDataByUserID_B(h,
                                                                                            user);
                                                        },
                                                        true},
                                         UserLookupCase{"GetDataByUserInfo",
                                                        [](ZTD_HANDLE h, BSTR user) {
                                                            BSTR memo = nullptr;
                                                            int32_t status =
                                                                ZTD_GetDataByUserInfo_B(
                                                                    h, user, 1, nullptr, nullptr,
                                                                    nullptr, nullptr, &memo);
                                                            // Checked for failing lookups as well: the null and
                                                            // the missing user must also leave a new BSTR in the
                                                            // output. It is freed here whatever the status is.
                                                            EXPECT_NE(memo, nullptr);
                                                            SysFreeString(memo);
                                                            return status;
                                                        },
                                                        false}),
                         CaseName());

// ---- Texts: NULs, non-ASCII characters, byte limits ----

struct NulCase {
    const char* name;
    bool inUserID;
};
void PrintTo(const NulCase& c, std::ostream* out) {
    *out << c.name;
}

class NulInsideTest : public testing::TestWithParam<NulCase> {};

TEST_P(NulInsideTest, AddUsesTextUpToNul) {
    StoreOnFile store;
    // SysAllocStringLen copies the given number of units, inner NUL included. SysAllocString would
    // stop at the NUL and make a BSTR of length 2, and the test would lose its point; the next
    // line guards against that.
    UniqueBstr cut(SysAllocStringLen(OLESTR("ab\0cd"), 5));
    ASSERT_EQ(SysStringLen(cut.get()), 5u);
    UniqueBstr plain = MakeBstr(OLESTR("xy"));
    // One argument carries the inner NUL and the other is plain "xy", so a cut in the wrong
    // argument would be noticed.
    BSTR user = GetParam().inUserID ? cut.get() : plain.get();
    BSTR memo = GetParam().inUserID ? plain.get() : cut.get();
    ASSERT_EQ(ZTD_AddData_B(store.handle(), user, 1, nullptr, 0, nullptr, 0, memo), ZTD_STATUS_OK);
    const char* expectedUser = GetParam().inUserID ? "ab" : "xy";
    const char* expectedMemo = GetParam().inUserID ? "xy" : "ab";
    NarrowTexts texts = TextsAt(store.handle(), 0);
    EXPECT_EQ(texts.userID, expectedUser);
    EXPECT_EQ(texts.memo, expectedMemo);
    std::vector<FileRow> rows = store.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].userID, expectedUser);
    EXPECT_EQ(rows[0].memo, expectedMemo);
}

INSTANTIATE_TEST_SUITE_P(Inputs, NulInsideTest,
                         testing::Values(NulCase{"UserID", true}, NulCase{"Memo", false}),
                         CaseName());

struct RoundTripCase {
    const char* name;
    const OLECHAR* wide;
    const char* narrow;   // as the narrow functions take and give it
    const char* inFile;   // as the file holds it, in UTF-8; null: `narrow`
    const OLECHAR* back;  // as the BSTR outputs give it; null: `wide`
};
void PrintTo(const RoundTripCase& c, std::ostream* out) {
    *out << c.name;
}

class RoundTripTest : public testing::TestWithParam<RoundTripCase> {};

// Follows one text all the way: added as a BSTR, read from the file, read and looked up through
// the narrow functions, read through the BSTR getters, and finally used to remove the record. Each
// stage has its own expected spelling, since file, narrow interface and BSTR output may differ on
// Windows.
TEST_P(RoundTripTest, UserAndMemoRoundTrip) {
#if defined(_WIN32)
    // The expected bytes in the table, such as 0xFC for ü, are those of code page 1252.
    ZTD_SKIP_UNLESS_CODE_PAGE_1252();
#endif
    const RoundTripCase& c = GetParam();
    const std::string inFile = c.inFile != nullptr ? c.inFile : c.narrow;
    const OleString back = c.back != nullptr ? c.back : c.wide;
    StoreOnFile store;
    UniqueBstr text = MakeBstr(c.wide);
    // The same BSTR is passed as user ID and as memo; the checks compare both fields with the same
    // expected text.
    ASSERT_EQ(ZTD_AddData_B(store.handle(), text.get(), 5, kBytes, 1, nullptr, 0, text.get()),
              ZTD_STATUS_OK);

    std::vector<FileRow> rows = store.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].userID, inFile);
    EXPECT_EQ(rows[0].memo, inFile);
    NarrowTexts narrow = TextsAt(store.handle(), 0);
    EXPECT_EQ(narrow.userID, c.narrow);
    EXPECT_EQ(narrow.memo, c.narrow);
    // With each output null the call is a pure lookup. It shows that narrow callers find a record
    // that was stored through the BSTR function.
    EXPECT_EQ(ZTD_GetDataByUserInfo(store.handle(), c.narrow, 5, nullptr, nullptr, nullptr, nullptr,
                                    nullptr),
              ZTD_STATUS_OK);

    BSTR user = nullptr;
    BSTR memo = nullptr;
    ASSERT_EQ(ZTD_GetDataByIndex_B(store.handle(), 0, nullptr, &user, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, &memo),
              ZTD_STATUS_OK);
    EXPECT_EQ(BstrText(user), back);
    EXPECT_EQ(BstrText(memo), back);
    SysFreeString(user);
    SysFreeString(memo);

    // The previous BSTR has just been freed, so the variable is cleared before it is used as an
    // output again.
    memo = nullptr;
    ASSERT_EQ(ZTD_GetDataByUserInfo_B(store.handle(), text.get(), 5, nullptr, nullptr, nullptr,
                                      nullptr, &memo),
              ZTD_STATUS_OK);
    EXPECT_EQ(BstrText(memo), back);
    SysFreeString(memo);

    EXPECT_EQ(ZTD_RemoveDataByUserInfo_B(store.handle(), text.get(), 5), ZTD_STATUS_OK);
    EXPECT_TRUE(store.rows().empty());
}

#if !defined(_WIN32)
// Narrow text is UTF-8 here: every character goes through and comes back.
INSTANTIATE_TEST_SUITE_P(
    Texts, RoundTripTest,
    testing::Values(RoundTripCase{"Latin", OLESTR("Zürich"), u8"Zürich", nullptr, nullptr},
                    RoundTripCase{"Cjk", OLESTR("指纹"), u8"指纹", nullptr, nullptr},
                    RoundTripCase{"Astral", OLESTR("😀x𝄞"), u8"😀x𝄞", nullptr, nullptr},
                    RoundTripCase{"Mixed", OLESTR("Ωmega-ü-指-€"), u8"Ωmega-ü-指-€", nullptr,
                                  nullptr}),
    CaseName());
#else
// Narrow text is in code page 1252 here, and the file still holds UTF-8. What the code page
// lacks, a lone surrogate included, becomes '?' on the way in, without an error.
INSTANTIATE_TEST_SUITE_P(
    Texts, RoundTripTest,
    testing::Values(RoundTripCase{"Latin", OLESTR("Zürich"), "Z\xFCrich", u8"Zürich", nullptr},
                    RoundTripCase{"CodePage1252", OLESTR("€‰ß"), "\x80\x89\xDF", u8"€‰ß", nullptr},
                    RoundTripCase{"BeyondCodePage", OLESTR("指纹"), "??", nullptr, OLESTR("??")},
                    RoundTripCase{"LoneSurrogate", OLESTR("ab\xDC00"), "ab?", nullptr,
                                  OLESTR("ab?")}),
    CaseName());
#endif

enum class Call { kAdd, kUpdateByUserInfo, kUpdateBySerial };

struct LimitCase {
    const char* name;
    Call call;
    // Must be false for kUpdateBySerial, which takes no user ID. With kUpdateByUserInfo a true
    // value suits texts that are too long, as the store holds no record under such an ID.
    bool inUserID;  // else in the memo
    OleString text;
    int32_t expected;
};
void PrintTo(const LimitCase& c, std::ostream* out) {
    *out << c.name;
}

class ByteLimitTest : public testing::TestWithParam<LimitCase> {};

// The limits of 50 and 100 bytes count bytes of narrow text: UTF-8 on Linux, the ANSI code
// page on Windows.
TEST_P(ByteLimitTest, LimitCountsNarrowBytes) {
#if defined(_WIN32)
    ZTD_SKIP_UNLESS_CODE_PAGE_1252();
#endif
    const LimitCase& c = GetParam();
    ReportCapture reports;
    StoreOnFile store("INSERT INTO Fingerprints VALUES (7, 'u1', 1, X'01', NULL, 'old');");
    // Taken before the call, so that a refused text can be shown to have left the file unchanged.
    const std::vector<FileRow> before = store.rows();
    UniqueBstr text = MakeBstr(c.text);
    UniqueBstr u1 = MakeBstr(OLESTR("u1"));
    // The text under test goes into one argument. The other is harmless: the stored user "u1"
    // beside a tested memo, or no memo beside a tested user ID.
    BSTR user = c.inUserID ? text.get() : u1.get();
    BSTR memo = c.inUserID ? nullptr : text.get();
    int32_t status = StatusOrThrew([&] {
        switch (c.call) {
            case Call::kAdd:
                // Finger 2 keeps the add clear of the seeded record, which is "u1" with finger 1;
                // otherwise it would be refused as the same finger and not for its length.
                return ZTD_AddData_B(store.handle(), user, 2, nullptr, 0, nullptr, 0, memo);
            case Call::kUpdateByUserInfo:
                return ZTD_UpdateDataByUserInfo_B(store.handle(), user, 1, nullptr, 0, nullptr, 0,
                                                  memo);
            case Call::kUpdateBySerial:
                // Leaves the switch for the return below it, so the lambda returns a value on each
                // path, including a value outside the enumerators.
                break;
        }
        return ZTD_UpdateDataBySerial_B(store.handle(), 7, nullptr, 0, nullptr, 0, memo);
    });
    ASSERT_EQ(status, c.expected);
    EXPECT_TRUE(reports.texts().empty());

    std::vector<FileRow> rows = store.rows();
    // A text over the limit must be refused before anything changes. The list and the file are
    // checked separately, since one could be altered without the other.
    if (c.expected != ZTD_STATUS_OK) {
        EXPECT_EQ(store.count(), 1);
        EXPECT_EQ(rows, before);
        EXPECT_EQ(TextsAt(store.handle(), 0).memo, "old");
        return;
    }
    BSTR userOut = nullptr;
    BSTR memoOut = nullptr;
    // An added record comes after the seeded one, at index 1; an update changes the record at
    // index 0.
    int32_t index = c.call == Call::kAdd ? 1 : 0;
    ASSERT_EQ(ZTD_GetDataByIndex_B(store.handle(), index, nullptr, &userOut, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, &memoOut),
              ZTD_STATUS_OK);
    EXPECT_EQ(BstrText(userOut), c.inUserID ? c.text : OLESTR("u1"));
    // When the user ID is under test the memo argument was null, so an added record has an empty
    // memo.
    EXPECT_EQ(BstrText(memoOut),
              c.inUserID ? (c.call == Call::kAdd ? OLESTR("") : OLESTR("old")) : c.text);
    SysFreeString(userOut);
    SysFreeString(memoOut);
    ASSERT_EQ(rows.size(), c.call == Call::kAdd ? 2u : 1u);
}

// The byte counts of these pieces give the limits their numbers. They are defined before
// kLimitCases because objects in one source file are initialized in order of definition, and the
// table copies them while it is built.
const OleString kLatin = OLESTR("ü");  // two UTF-8 bytes, one in code page 1252
#if !defined(_WIN32)
const OleString kCjk = OLESTR("指");    // three UTF-8 bytes
const OleString kAstral = OLESTR("😀");  // four, two UTF-16 units
#endif

// The numbers in the names are bytes of narrow text. In UTF-8, 16 three-byte letters plus "ab"
// give 48 + 2 = 50 and pass, while 17 give 51 and fail. 12 four-byte characters plus "ab" give 50,
// and 13 give 52. For memos, 33 three-byte letters plus one ASCII letter make exactly 100 and a
// second one makes 101. Counting UTF-16 units would let all the non-ASCII texts through.
const std::vector<LimitCase> kLimitCases = {
    // Within the limits however counted, and plain ASCII beyond them.
    LimitCase{"User50Latin", Call::kAdd, true, Repeat(kLatin, 25), ZTD_STATUS_OK},
    LimitCase{"User51Ascii", Call::kAdd, true, Repeat(OLESTR("a"), 51),
              ZTD_STATUS_INVALID_PARAMETERS},
    LimitCase{"UpdateBySerialMemo100Latin", Call::kUpdateBySerial, false, Repeat(kLatin, 50),
              ZTD_STATUS_OK},
#if !defined(_WIN32)
    LimitCase{"User50Cjk", Call::kAdd, true, Repeat(kCjk, 16) + OLESTR("ab"), ZTD_STATUS_OK},
    LimitCase{"User51Cjk", Call::kAdd, true, Repeat(kCjk, 17), ZTD_STATUS_INVALID_PARAMETERS},
    LimitCase{"User51Latin", Call::kAdd, true, Repeat(kLatin, 25) + OLESTR("a"),
              ZTD_STATUS_INVALID_PARAMETERS},
    LimitCase{"User50Astral", Call::kAdd, true, Repeat(kAstral, 12) + OLESTR("ab"), ZTD_STATUS_OK},
    LimitCase{"User52Astral", Call::kAdd, true, Repeat(kAstral, 13), ZTD_STATUS_INVALID_PARAMETERS},
    LimitCase{"Memo100Cjk", Call::kAdd, false, Repeat(kCjk, 33) + OLESTR("a"), ZTD_STATUS_OK},
    LimitCase{"Memo101Cjk", Call::kAdd, false, Repeat(kCjk, 33) + OLESTR("ab"),
              ZTD_STATUS_INVALID_PARAMETERS},
    LimitCase{"Memo100Astral", Call::kAdd, false, Repeat(kAstral, 25), ZTD_STATUS_OK},
    LimitCase{"UpdateUser51Cjk", Call::kUpdateByUserInfo, true, Repeat(kCjk, 17),
              ZTD_STATUS_INVALID_PARAMETERS},
    LimitCase{"UpdateMemo100Cjk", Call::kUpdateByUserInfo, false, Repeat(kCjk, 33) + OLESTR("a"),
              ZTD_STATUS_OK},
    LimitCase{"UpdateMemo102Cjk", Call::kUpdateByUserInfo, false, Repeat(kCjk, 34),
              ZTD_STATUS_INVALID_PARAMETERS},
    LimitCase{"UpdateBySerialMemo101Latin", Call::kUpdateBySerial, false,
              Repeat(kLatin, 50) + OLESTR("a"), ZTD_STATUS_INVALID_PARAMETERS},
#else
    // One byte a letter in code page 1252. Texts that fit in ANSI bytes but not in the file's
    // UTF-8 bytes are left out: the library lets them through and the file's CHECK refuses them.
    LimitCase{"User51Latin", Call::kAdd, true, Repeat(kLatin, 51), ZTD_STATUS_INVALID_PARAMETERS},
    LimitCase{"Memo101Latin", Call::kAdd, false, Repeat(kLatin, 101),
              ZTD_STATUS_INVALID_PARAMETERS},
    LimitCase{"UpdateUser51Latin", Call::kUpdateByUserInfo, true, Repeat(kLatin, 51),
              ZTD_STATUS_INVALID_PARAMETERS},
    LimitCase{"UpdateBySerialMemo101Latin", Call::kUpdateBySerial, false, Repeat(kLatin, 101),
              ZTD_STATUS_INVALID_PARAMETERS},
#endif
};

INSTANTIATE_TEST_SUITE_P(Limits, ByteLimitTest, testing::ValuesIn(kLimitCases), CaseName());

#if !defined(_WIN32)
// UTF-8 turns an unpaired surrogate into U+FFFD, as Windows does; the ANSI code page turns it
// into '?' (RoundTripTest).

// Every record of the list as "serial user finger memo", in list order.
std::vector<std::string> ListTexts(ZTD_HANDLE handle) {
    // One string per record makes two lists comparable with a single EXPECT_EQ, and a difference
    // prints readably.
    std::vector<std::string> texts;
    int32_t count = 0;
    EXPECT_EQ(ZTD_GetDataNumber(handle, &count), ZTD_STATUS_OK);
    for (int32_t i = 0; i < count; ++i) {
        int32_t serial = 0;
        int32_t finger = 0;
        char userID[51] = "";
        char memo[101] = "";
        EXPECT_EQ(ZTD_GetDataByIndex(handle, i, &serial, userID, &finger, nullptr, nullptr, nullptr,
                                     nullptr, memo),
                  ZTD_STATUS_OK);
        // The first seed row comes out as "7 ab 1 seven". Templates are left out here; they are
        // compared through the rows of the file.
        texts.push_back(std::to_string(serial) + " " + userID + " " + std::to_string(finger) + " " +
                        memo);
    }
    return texts;
}

// A _B call given the text under test, with the narrow call it stands for.
struct SurrogateCall {
    const char* name;
    int32_t (*wide)(ZTD_HANDLE, BSTR text);
    int32_t (*narrow)(ZTD_HANDLE, const char* text);
    int32_t expected;
    bool stores;  // whether the text ends up in a record (else the list and file stay)
};
void PrintTo(const SurrogateCall& c, std::ostream* out) {
    *out << c.name;
}

struct SurrogateText {
    const char* name;
    // Kept as an OleString because it holds units that do not form valid UTF-16.
    OleString text;
    std::string replaced;  // the text in UTF-8, each unpaired surrogate U+FFFD
};
void PrintTo(const SurrogateText& c, std::ostream* out) {
    *out << c.name;
}

// Each call is combined with each text: 8 calls and 4 texts give 32 tests, all run by the one body
// below.
class UnpairedSurrogateTest
    : public testing::TestWithParam<std::tuple<SurrogateCall, SurrogateText>> {};

// The narrow twin gets the text with the replacement already made, the BSTR twin gets the raw one.
// If the conversion replaces as expected, both stores end with equal lists and files.
TEST_P(UnpairedSurrogateTest, CallGoesAsNarrowTwinWithReplacement) {
    const SurrogateCall& call = std::get<0>(GetParam());
    const SurrogateText& text = std::get<1>(GetParam());
    ReportCapture reports;
    StoreOnFile narrowStore(kSeedRows);
    StoreOnFile wideStore(kSeedRows);
    // Snapshots for the calls that store nothing: these must leave both the file and the list
    // exactly as they were.
    const std::vector<FileRow> fileBefore = wideStore.rows();
    const std::vector<std::string> listBefore = ListTexts(wideStore.handle());
    UniqueBstr wideText = MakeBstr(text.text);

    EXPECT_EQ(
        StatusOrThrew([&] { return call.narrow(narrowStore.handle(), text.replaced.c_str()); }),
        call.expected);
    EXPECT_EQ(StatusOrThrew([&] { return call.wide(wideStore.handle(), wideText.get()); }),
              call.expected);
    const std::vector<std::string> list = ListTexts(wideStore.handle());
    const std::vector<FileRow> file = wideStore.rows();
    EXPECT_EQ(list, ListTexts(narrowStore.handle()));
    EXPECT_EQ(file, narrowStore.rows());
    // Equal stores would not prove that the text was written, so the replaced text is looked for
    // as well. It may sit in the user ID or in the memo, depending on the call.
    if (call.stores) {
        bool inFile = false;
        for (const FileRow& row : file) {
            inFile = inFile || row.userID == text.replaced || row.memo == text.replaced;
        }
        EXPECT_TRUE(inFile) << "no record holds the replaced text";
        EXPECT_NE(list, listBefore);
    } else {
        EXPECT_EQ(list, listBefore);
        EXPECT_EQ(file, fileBefore);
    }
    EXPECT_TRUE(reports.texts().empty());
}

// A high surrogate before "a" is unpaired, so it becomes U+FFFD and the letter stays. A low one
// before a high one is the wrong order and gives two replacements. U+FFFD is EF BF BD in UTF-8.
// The literals are split before "a" because it is a hexadecimal digit and would otherwise become
// part of the escape.
INSTANTIATE_TEST_SUITE_P(
    Inputs, UnpairedSurrogateTest,
    testing::Combine(
        testing::Values(
            SurrogateCall{"AddUser",
                          [](ZTD_HANDLE h, BSTR text) {
                              // Finger 5 is used by no seed row, so the add cannot be refused as a
                              // duplicate.
                              return ZTD_AddData_B(h, text, 5, nullptr, 0, nullptr, 0, nullptr);
                          },
                          [](ZTD_HANDLE h, const char* text) {
                              return ZTD_AddData(h, text, 5, nullptr, 0, nullptr, 0, nullptr);
                          },
                          ZTD_STATUS_OK, true},
            SurrogateCall{"AddMemo",
                          [](ZTD_HANDLE h, BSTR text) {
                              return ZTD_AddData_B(h, MakeBstr(OLESTR("ef")).get(), 5, nullptr, 0,
                                                   nullptr, 0, text);
                          },
                          [](ZTD_HANDLE h, const char* text) {
                              return ZTD_AddData(h, "ef", 5, nullptr, 0, nullptr, 0, text);
                          },
                          ZTD_STATUS_OK, true},
            SurrogateCall{"UpdateByUserInfoMemo",
                          [](ZTD_HANDLE h, BSTR text) {
                              // User "ab" with finger 1 is serial 7, the same record that the
                              // UpdateBySerialMemo case reaches by its serial.
                              return ZTD_UpdateDataByUserInfo_B(h, MakeBstr(OLESTR("ab")).get(), 1,
                                                                kBytes, 1, nullptr, 0, text);
                          },
                          [](ZTD_HANDLE h, const char* text) {
                              return ZTD_UpdateDataByUserInfo(h, "ab", 1, kBytes, 1, nullptr, 0,
                                                              text);
                          },
                          ZTD_STATUS_OK, true},
            SurrogateCall{"UpdateBySerialMemo",
                          [](ZTD_HANDLE h, BSTR text) {
                              return ZTD_UpdateDataBySerial_B(h, 7, kBytes, 1, nullptr, 0, text);
                          },
                          [](ZTD_HANDLE h, const char* text) {
                              return ZTD_UpdateDataBySerial(h, 7, kBytes, 1, nullptr, 0, text);
                          },
                          ZTD_STATUS_OK, true},
            SurrogateCall{"UpdateByUserInfoUser",
                          [](ZTD_HANDLE h, BSTR text) {
                              // The text is the key of the lookup here. No seed record has such an
                              // ID, so the expected result is an error and the memo "x" must not
                              // be written anywhere.
                              return ZTD_UpdateDataByUserInfo_B(h, text, 1, kBytes, 1, nullptr, 0,
                                                                MakeBstr(OLESTR("x")).get());
                          },
                          [](ZTD_HANDLE h, const char* text) {
                              return ZTD_UpdateDataByUserInfo(h, text, 1, kBytes, 1, nullptr, 0,
                                                              "x");
                          },
                          ZTD_STATUS_ERROR, false},
            SurrogateCall{
                "RemoveByUserID",
                [](ZTD_HANDLE h, BSTR text) { return ZTD_RemoveDataByUserID_B(h, text); },
                [](ZTD_HANDLE h, const char* text) { return ZTD_RemoveDataByUserID(h, text); },
                ZTD_STATUS_ERROR, false},
            SurrogateCall{
                "RemoveByUserInfo",
                [](ZTD_HANDLE h, BSTR text) { return ZTD_RemoveDataByUserInfo_B(h, text, 1); },
                [](ZTD_HANDLE h, const char* text) { return ZTD_RemoveDataByUserInfo(h, text, 1); },
                ZTD_STATUS_ERROR, false},
            SurrogateCall{"GetByUserInfo",
                          [](ZTD_HANDLE h, BSTR text) {
                              return ZTD_GetDataByUserInfo_B(h, text, 1, nullptr, nullptr, nullptr,
                                                             nullptr, nullptr);
                          },
                          [](ZTD_HANDLE h, const char* text) {
                              return ZTD_GetDataByUserInfo(h, text, 1, nullptr, nullptr, nullptr,
                                                           nullptr, nullptr);
                          },
                          ZTD_STATUS_ERROR, false}),
        testing::Values(SurrogateText{"LoneHigh", OLESTR("\xD800"), "\xEF\xBF\xBD"},
                        SurrogateText{"LoneLowAfterText", OLESTR("ab\xDC00"), "ab\xEF\xBF\xBD"},
                        SurrogateText{"HighBeforeLetter", OleString(OLESTR("\xD83D")) + OLESTR("a"),
                                      "\xEF\xBF\xBD"
                                      "a"},
                        SurrogateText{"LowBeforeHigh", OLESTR("\xDE00\xD83D"),
                                      "\xEF\xBF\xBD\xEF\xBF\xBD"})),
    [](const testing::TestParamInfo<std::tuple<SurrogateCall, SurrogateText>>& param) {
        // Joins both names into one such as AddUser_LoneHigh. The underscore is used because
        // GoogleTest allows no other punctuation in test names.
        return std::string(std::get<0>(param.param).name) + "_" + std::get<1>(param.param).name;
    });
#endif

// ---- BSTR outputs ----

struct OutputCase {
    const char* name;
    const char* setupSql;
    // Calls the getter with the two output variables; a getter without a user ID output
    // leaves `userID` alone.
    int32_t (*call)(ZTD_HANDLE, BSTR* userID, BSTR* memo);
    int32_t expected;
    std::optional<OleString> userID;  // nullopt: no user ID output
    OleString memo;
};
void PrintTo(const OutputCase& c, std::ostream* out) {
    *out << c.name;
}

class BstrOutputTest : public testing::TestWithParam<OutputCase> {};

// Checks the ownership rule for outputs: the variable is overwritten with a new BSTR, whatever it
// held is neither freed nor reused, and this also holds when the call fails.
TEST_P(BstrOutputTest, EachOutputReceivesNewBstr) {
    const OutputCase& c = GetParam();
    StoreOnFile store(c.setupSql);
    // The variables hold BSTRs of the test's own, which the library must not free.
    UniqueBstr oldUser = MakeBstr(OLESTR("old user"));
    UniqueBstr oldMemo = MakeBstr(OLESTR("old memo"));
    // The variables are copies of pointers that the two owners keep. The call may overwrite the
    // copies, and the owners still free the old BSTRs at the end.
    BSTR user = oldUser.get();
    BSTR memo = oldMemo.get();
    EXPECT_EQ(c.call(store.handle(), &user, &memo), c.expected);

    if (c.userID) {
        // The old BSTR is still allocated, so a new one cannot have the same address; equal
        // pointers would mean that the output was not replaced.
        EXPECT_NE(user, oldUser.get());
        ASSERT_NE(user, nullptr);
        EXPECT_EQ(SysStringLen(user), c.userID->size());
        EXPECT_EQ(BstrText(user), *c.userID);
        // A BSTR has a NUL after its counted units, which the length does not include. Callers
        // that treat it as a plain wide string depend on it.
        EXPECT_EQ(user[SysStringLen(user)], OLECHAR('\0'));
        SysFreeString(user);
    } else {
        // The getter by user info has no user ID output, so the variable must still hold the
        // test's own BSTR.
        EXPECT_EQ(user, oldUser.get());
    }
    EXPECT_NE(memo, oldMemo.get());
    // Non-null is required after failures too: the cases with an error status expect an empty BSTR
    // in place of null.
    ASSERT_NE(memo, nullptr);
    EXPECT_EQ(SysStringLen(memo), c.memo.size());
    EXPECT_EQ(BstrText(memo), c.memo);
    EXPECT_EQ(memo[SysStringLen(memo)], OLECHAR('\0'));
    SysFreeString(memo);
    // The old values are still the test's: intact and freed by their owners.
    EXPECT_EQ(BstrText(oldUser.get()), OLESTR("old user"));
    EXPECT_EQ(BstrText(oldMemo.get()), OLESTR("old memo"));
}

// The three rows differ in the memo alone. An empty and a NULL memo in the file both come out as
// an empty BSTR, so a caller cannot tell them apart.
constexpr char kEmptyMemoRow[] = "INSERT INTO Fingerprints VALUES (7, 'ab', 1, X'01', NULL, '');";
constexpr char kNullMemoRow[] = "INSERT INTO Fingerprints VALUES (7, 'ab', 1, X'01', NULL, NULL);";
constexpr char kMemoRow[] = "INSERT INTO Fingerprints VALUES (7, 'ab', 1, X'01', NULL, 'hi');";

int32_t ByIndex(ZTD_HANDLE h, int32_t index, BSTR* user, BSTR* memo) {
    return ZTD_GetDataByIndex_B(h, index, nullptr, user, nullptr, nullptr, nullptr, nullptr,
                                nullptr, memo);
}
int32_t BySerial(ZTD_HANDLE h, int32_t serial, BSTR* user, BSTR* memo) {
    return ZTD_GetDataBySerial_B(h, serial, user, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 memo);
}
// The temporary BSTR made from `user` lives until the getter has returned. `user` must not be null
// here; the ByUserInfoNullUser case calls the getter directly for that reason.
int32_t ByUserInfo(ZTD_HANDLE h, const OLECHAR* user, int32_t finger, BSTR* memo) {
    return ZTD_GetDataByUserInfo_B(h, MakeBstr(user).get(), finger, nullptr, nullptr, nullptr,
                                   nullptr, memo);
}

// With one record in the store, index 0 is valid and index 1 is the first past the end. An index
// out of range is an invalid parameter, whereas a serial or user that is not found is an error. In
// each case the outputs are still set, to empty text.
INSTANTIATE_TEST_SUITE_P(
    Getters, BstrOutputTest,
    testing::Values(
        OutputCase{"ByIndexEmptyMemo", kEmptyMemoRow,
                   [](ZTD_HANDLE h, BSTR* u, BSTR* m) { return ByIndex(h, 0, u, m); },
                   ZTD_STATUS_OK, OLESTR("ab"), OLESTR("")},
        OutputCase{"ByIndexNullMemoInFile", kNullMemoRow,
                   [](ZTD_HANDLE h, BSTR* u, BSTR* m) { return ByIndex(h, 0, u, m); },
                   ZTD_STATUS_OK, OLESTR("ab"), OLESTR("")},
        OutputCase{"ByIndexMemo", kMemoRow,
                   [](ZTD_HANDLE h, BSTR* u, BSTR* m) { return ByIndex(h, 0, u, m); },
                   ZTD_STATUS_OK, OLESTR("ab"), OLESTR("hi")},
        OutputCase{"ByIndexPastEnd", kMemoRow,
                   [](ZTD_HANDLE h, BSTR* u, BSTR* m) { return ByIndex(h, 1, u, m); },
                   ZTD_STATUS_INVALID_PARAMETERS, OLESTR(""), OLESTR("")},
        OutputCase{"ByIndexNegative", kMemoRow,
                   [](ZTD_HANDLE h, BSTR* u, BSTR* m) { return ByIndex(h, -1, u, m); },
                   ZTD_STATUS_INVALID_PARAMETERS, OLESTR(""), OLESTR("")},
        OutputCase{"ByIndexEmptyStore", "",
                   [](ZTD_HANDLE h, BSTR* u, BSTR* m) { return ByIndex(h, 0, u, m); },
                   ZTD_STATUS_INVALID_PARAMETERS, OLESTR(""), OLESTR("")},
        OutputCase{"BySerialEmptyMemo", kEmptyMemoRow,
                   [](ZTD_HANDLE h, BSTR* u, BSTR* m) { return BySerial(h, 7, u, m); },
                   ZTD_STATUS_OK, OLESTR("ab"), OLESTR("")},
        OutputCase{"BySerialMemo", kMemoRow,
                   [](ZTD_HANDLE h, BSTR* u, BSTR* m) { return BySerial(h, 7, u, m); },
                   ZTD_STATUS_OK, OLESTR("ab"), OLESTR("hi")},
        OutputCase{"BySerialMissing", kMemoRow,
                   [](ZTD_HANDLE h, BSTR* u, BSTR* m) { return BySerial(h, 8, u, m); },
                   ZTD_STATUS_ERROR, OLESTR(""), OLESTR("")},
        OutputCase{"ByUserInfoEmptyMemo", kEmptyMemoRow,
                   [](ZTD_HANDLE h, BSTR*, BSTR* m) { return ByUserInfo(h, OLESTR("ab"), 1, m); },
                   ZTD_STATUS_OK, std::nullopt, OLESTR("")},
        OutputCase{"ByUserInfoMemo", kMemoRow,
                   [](ZTD_HANDLE h, BSTR*, BSTR* m) { return ByUserInfo(h, OLESTR("ab"), 1, m); },
                   ZTD_STATUS_OK, std::nullopt, OLESTR("hi")},
        OutputCase{"ByUserInfoOtherFinger", kMemoRow,
                   [](ZTD_HANDLE h, BSTR*, BSTR* m) { return ByUserInfo(h, OLESTR("ab"), 2, m); },
                   ZTD_STATUS_ERROR, std::nullopt, OLESTR("")},
        OutputCase{"ByUserInfoOtherCase", kMemoRow,
                   [](ZTD_HANDLE h, BSTR*, BSTR* m) { return ByUserInfo(h, OLESTR("AB"), 1, m); },
                   ZTD_STATUS_ERROR, std::nullopt, OLESTR("")},
        OutputCase{"ByUserInfoNullUser", kMemoRow,
                   [](ZTD_HANDLE h, BSTR*, BSTR* m) {
                       // A refused parameter also has to leave a new empty memo behind.
                       return ZTD_GetDataByUserInfo_B(h, nullptr, 1, nullptr, nullptr, nullptr,
                                                      nullptr, m);
                   },
                   ZTD_STATUS_INVALID_PARAMETERS, std::nullopt, OLESTR("")}),
    CaseName());

#if !defined(_WIN32)
// The narrow functions take any bytes; the BSTR getters hand out U+FFFD for each maximal
// ill-formed subpart, as Windows does, instead of failing the call.
struct IllFormedText {
    const char* name;
    const char* narrow;
    OleString wide;
};
void PrintTo(const IllFormedText& c, std::ostream* out) {
    *out << c.name;
}

struct BstrGetter {
    const char* name;
    int32_t (*call)(ZTD_HANDLE, BSTR* userID, BSTR* memo);  // on the store's only record
};
void PrintTo(const BstrGetter& c, std::ostream* out) {
    *out << c.name;
}

class IllFormedNarrowOutputTest
    : public testing::TestWithParam<std::tuple<BstrGetter, IllFormedText>> {};

// Stores the bytes through the narrow function, which takes them as they are, and reads them
// through a BSTR getter. The replacement belongs to the conversion on the way out, so the stored
// record must not change.
TEST_P(IllFormedNarrowOutputTest, GetterGivesReplacement) {
    const BstrGetter& getter = std::get<0>(GetParam());
    const IllFormedText& text = std::get<1>(GetParam());
    ReportCapture reports;
    StoreOnFile store;
    ASSERT_EQ(ZTD_AddData(store.handle(), text.narrow, 1, kBytes, 1, nullptr, 0, text.narrow),
              ZTD_STATUS_OK);
    BSTR user = nullptr;
    BSTR memo = nullptr;
    EXPECT_EQ(StatusOrThrew([&] { return getter.call(store.handle(), &user, &memo); }),
              ZTD_STATUS_OK);
    EXPECT_EQ(BstrText(user), text.wide);
    EXPECT_EQ(BstrText(memo), text.wide);
    SysFreeString(user);
    SysFreeString(memo);
    EXPECT_EQ(TextsAt(store.handle(), 0).userID, text.narrow);  // the record keeps its bytes
    EXPECT_TRUE(reports.texts().empty());
}

// Each replacement stands for one ill-formed piece. E2 82 begins a three-byte sequence that "x"
// cuts off: one U+FFFD. F0 9F 98 at the end lacks its fourth byte: also one. In ED A0 80 the
// second byte may not follow ED, so the three bytes are replaced separately and give three.
INSTANTIATE_TEST_SUITE_P(
    Getters, IllFormedNarrowOutputTest,
    testing::Combine(
        testing::Values(BstrGetter{"ByIndex", [](ZTD_HANDLE h, BSTR* u,
                                                 BSTR* m) { return ByIndex(h, 0, u, m); }},
                        BstrGetter{"BySerial",
                                   [](ZTD_HANDLE h, BSTR* u, BSTR* m) {
                                       // The library chose the serial when the record was added,
                                       // so it is asked for and not assumed.
                                       return BySerial(h, SerialAt(h, 0), u, m);
                                   }}),
        testing::Values(IllFormedText{"ByteFF", "ab\xFF", OLESTR("ab\uFFFD")},
                        IllFormedText{"CutSequenceBeforeLetter",
                                      "\xE2\x82"
                                      "x",
                                      OLESTR("\uFFFDx")},
                        IllFormedText{"EncodedSurrogate", "\xED\xA0\x80!",
                                      OLESTR("\uFFFD\uFFFD\uFFFD!")},
                        IllFormedText{"CutAtEnd", "ok\xF0\x9F\x98", OLESTR("ok\uFFFD")})),
    [](const testing::TestParamInfo<std::tuple<BstrGetter, IllFormedText>>& param) {
        return std::string(std::get<0>(param.param).name) + "_" + std::get<1>(param.param).name;
    });
#endif

// Every output of a getter, filled with a pattern before the call.
struct Outputs {
    // A pattern that real data does not contain here makes it visible which bytes a getter wrote
    // and which it left alone.
    Outputs() {
        std::memset(template1, 0xEE, sizeof template1);
        std::memset(template2, 0xEE, sizeof template2);
        std::memset(userID, '#', sizeof userID);
        std::memset(memo, '#', sizeof memo);
    }
    // The numbers start at values that no record in these tests has, so an output that was not
    // written can be told from one that was.
    int32_t serial = -7777;
    int32_t fingerIndex = -7777;
    unsigned char template1[1024];
    uint32_t template1Size = 0xDEADBEEF;
    unsigned char template2[1024];
    uint32_t template2Size = 0xDEADBEEF;
    char userID[51];
    char memo[101];
};

// Compares the full 1024 bytes and not just the reported sizes. Both structs start from the same
// pattern, so a twin that wrote beyond the template, or wrote where the other did not, shows up.
// The text buffers are not compared because the BSTR calls deliver their texts elsewhere.
void ExpectSameNumbersAndTemplates(const Outputs& wide, const Outputs& narrow) {
    EXPECT_EQ(wide.serial, narrow.serial);
    EXPECT_EQ(wide.fingerIndex, narrow.fingerIndex);
    EXPECT_EQ(wide.template1Size, narrow.template1Size);
    EXPECT_EQ(wide.template2Size, narrow.template2Size);
    EXPECT_EQ(std::memcmp(wide.template1, narrow.template1, sizeof wide.template1), 0);
    EXPECT_EQ(std::memcmp(wide.template2, narrow.template2, sizeof wide.template2), 0);
}

enum class Getter { kByIndex, kBySerial, kByUserInfo };

struct TemplateCase {
    const char* name;
    Getter getter;
    int32_t key;         // index or serial
    const char* userID;  // with `key` as finger index, for kByUserInfo
    int32_t expected;
};
void PrintTo(const TemplateCase& c, std::ostream* out) {
    *out << c.name;
}

class TemplateOutputTest : public testing::TestWithParam<TemplateCase> {};

// Both twins may use one store here because getters do not change it. Outputs that a getter does
// not have, such as the serial when asking by serial, keep their starting value in both structs
// and so compare equal.
TEST_P(TemplateOutputTest, TemplatesAsNarrowTwin) {
    const TemplateCase& c = GetParam();
    StoreOnFile store(kSeedRows);
    Outputs narrow;
    Outputs wide;
    BSTR user = nullptr;
    BSTR memo = nullptr;
    int32_t narrowStatus = 0;
    int32_t wideStatus = 0;
    // The index and serial cases have no user ID; the empty string stands in for it and is not
    // passed to those getters.
    std::string userID = c.userID != nullptr ? c.userID : "";
    UniqueBstr wideUser = MakeBstr(WidenAscii(userID));
    switch (c.getter) {
        case Getter::kByIndex:
            narrowStatus =
                ZTD_GetDataByIndex(store.handle(), c.key, &narrow.serial, narrow.userID,
                                   &narrow.fingerIndex, narrow.template1, &narrow.template1Size,
                                   narrow.template2, &narrow.template2Size, narrow.memo);
            wideStatus = ZTD_GetDataByIndex_B(
                store.handle(), c.key, &wide.serial, &user, &wide.fingerIndex, wide.template1,
                &wide.template1Size, wide.template2, &wide.template2Size, &memo);
            break;
        case Getter::kBySerial:
            narrowStatus = ZTD_GetDataBySerial(
                store.handle(), c.key, narrow.userID, &narrow.fingerIndex, narrow.template1,
                &narrow.template1Size, narrow.template2, &narrow.template2Size, narrow.memo);
            wideStatus = ZTD_GetDataBySerial_B(store.handle(), c.key, &user, &wide.fingerIndex,
                                               wide.template1, &wide.template1Size, wide.template2,
                                               &wide.template2Size, &memo);
            break;
        case Getter::kByUserInfo:
            narrowStatus = ZTD_GetDataByUserInfo(
                store.handle(), userID.c_str(), c.key, narrow.template1, &narrow.template1Size,
                narrow.template2, &narrow.template2Size, narrow.memo);
            wideStatus = ZTD_GetDataByUserInfo_B(store.handle(), wideUser.get(), c.key,
                                                 wide.template1, &wide.template1Size,
                                                 wide.template2, &wide.template2Size, &memo);
            break;
    }
    EXPECT_EQ(narrowStatus, c.expected);
    EXPECT_EQ(wideStatus, c.expected);
    ExpectSameNumbersAndTemplates(wide, narrow);
    // The narrow buffers start as '#' without a NUL, so they are read as strings after a success
    // and not after a failure. What the BSTR outputs hold after a failure is checked by
    // BstrOutputTest.
    if (c.expected == ZTD_STATUS_OK) {
        if (c.getter != Getter::kByUserInfo) {
            EXPECT_EQ(BstrText(user), WidenAscii(narrow.userID));
        }
        EXPECT_EQ(BstrText(memo), WidenAscii(narrow.memo));
    }
    // After the getter by user info `user` is still null, which SysFreeString accepts.
    SysFreeString(user);
    SysFreeString(memo);
}

// The seed has three records, so index 3 is the first invalid one. Serials 7, 8 and 9 cover a
// record with a NULL second template, one with an empty first template, and one with both.
INSTANTIATE_TEST_SUITE_P(
    Getters, TemplateOutputTest,
    testing::Values(
        TemplateCase{"ByIndex0", Getter::kByIndex, 0, nullptr, ZTD_STATUS_OK},
        TemplateCase{"ByIndex1", Getter::kByIndex, 1, nullptr, ZTD_STATUS_OK},
        TemplateCase{"ByIndex2", Getter::kByIndex, 2, nullptr, ZTD_STATUS_OK},
        TemplateCase{"ByIndex3", Getter::kByIndex, 3, nullptr, ZTD_STATUS_INVALID_PARAMETERS},
        TemplateCase{"BySerialFirstOnly", Getter::kBySerial, 7, nullptr, ZTD_STATUS_OK},
        TemplateCase{"BySerialSecondOnly", Getter::kBySerial, 8, nullptr, ZTD_STATUS_OK},
        TemplateCase{"BySerialBoth", Getter::kBySerial, 9, nullptr, ZTD_STATUS_OK},
        TemplateCase{"BySerialMissing", Getter::kBySerial, 1, nullptr, ZTD_STATUS_ERROR},
        TemplateCase{"ByUserInfoFirstOnly", Getter::kByUserInfo, 1, "ab", ZTD_STATUS_OK},
        TemplateCase{"ByUserInfoSecondOnly", Getter::kByUserInfo, 2, "ab", ZTD_STATUS_OK},
        TemplateCase{"ByUserInfoMissing", Getter::kByUserInfo, 2, "cd", ZTD_STATUS_ERROR}),
    CaseName());

// Serial 7 has the first template 01 02 and no second one. The first must be written with size 2
// and nothing beyond it, so the third byte keeps the pattern; the second must report size 0 and
// leave its buffer alone.
TEST_F(WideStoreTest, TemplateWrittenWithSizeAndMissingOneLeftAlone) {
    Outputs out;
    BSTR user = nullptr;
    ASSERT_EQ(ZTD_GetDataBySerial_B(handle(), 7, &user, &out.fingerIndex, out.template1,
                                    &out.template1Size, out.template2, &out.template2Size, nullptr),
              ZTD_STATUS_OK);
    EXPECT_EQ(BstrText(user), OLESTR("ab"));
    SysFreeString(user);
    EXPECT_EQ(out.fingerIndex, 1);
    ASSERT_EQ(out.template1Size, 2u);
    EXPECT_EQ(out.template1[0], 0x01);
    EXPECT_EQ(out.template1[1], 0x02);
    EXPECT_EQ(out.template1[2], 0xEE);
    EXPECT_EQ(out.template2Size, 0u);
    EXPECT_EQ(out.template2[0], 0xEE);
}

// Without the size pointer the caller could not know how many bytes are valid, so the template is
// left out and the call still succeeds.
TEST_F(WideStoreTest, TemplateWithoutSizePointerIsNotWritten) {
    Outputs out;
    ASSERT_EQ(ZTD_GetDataByIndex_B(handle(), 0, nullptr, nullptr, nullptr, out.template1, nullptr,
                                   nullptr, &out.template2Size, nullptr),
              ZTD_STATUS_OK);
    EXPECT_EQ(out.template1[0], 0xEE);
}

// Each getter is called with some outputs null, which must not disturb the ones that were asked
// for, and then each is made to fail with no outputs at all.
TEST_F(WideStoreTest, NullOutputPointersAreNotWrittenThrough) {
    Outputs out;
    EXPECT_EQ(ZTD_GetDataByIndex_B(handle(), 0, &out.serial, nullptr, &out.fingerIndex,
                                   out.template1, &out.template1Size, nullptr, nullptr, nullptr),
              ZTD_STATUS_OK);
    EXPECT_EQ(out.serial, SerialAt(handle(), 0));
    // Differing from the starting value is enough here: it shows that the output was written next
    // to the null ones.
    EXPECT_NE(out.fingerIndex, -7777);
    EXPECT_NE(out.template1Size, 0xDEADBEEF);

    Outputs bySerial;
    EXPECT_EQ(ZTD_GetDataBySerial_B(handle(), 9, nullptr, &bySerial.fingerIndex, nullptr, nullptr,
                                    bySerial.template2, &bySerial.template2Size, nullptr),
              ZTD_STATUS_OK);
    EXPECT_EQ(bySerial.fingerIndex, 1);
    // Serial 9 has the one-byte second template 06, which is asked for while both first-template
    // pointers are null.
    ASSERT_EQ(bySerial.template2Size, 1u);
    EXPECT_EQ(bySerial.template2[0], 0x06);

    UniqueBstr user = MakeBstr(OLESTR("ab"));
    Outputs byUser;
    EXPECT_EQ(ZTD_GetDataByUserInfo_B(handle(), user.get(), 2, nullptr, nullptr, byUser.template2,
                                      &byUser.template2Size, nullptr),
              ZTD_STATUS_OK);
    // User "ab" with finger 2 is serial 8, whose second template is 03 04.
    ASSERT_EQ(byUser.template2Size, 2u);
    EXPECT_EQ(byUser.template2[1], 0x04);

    // Failing calls with every output null.
    EXPECT_EQ(ZTD_GetDataByIndex_B(handle(), 3, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr),
              ZTD_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(ZTD_GetDataBySerial_B(handle(), 1, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr),
              ZTD_STATUS_ERROR);
    EXPECT_EQ(ZTD_GetDataByUserInfo_B(handle(), user.get(), 3, nullptr, nullptr, nullptr, nullptr,
                                      nullptr),
              ZTD_STATUS_ERROR);
    // Either status is accepted for a null text pointer; what matters is that nothing is written
    // through it.
    int32_t status = ZTD_GetErrorString_B(ZTD_STATUS_OK, nullptr);
    EXPECT_TRUE(status == ZTD_STATUS_OK || status == ZTD_STATUS_INVALID_PARAMETERS) << status;
}

TEST_F(WideStoreTest, NullHandleFailsWithEmptyOutputs) {
    UniqueBstr oldValue = MakeBstr(OLESTR("old"));
    // Both variables start with the same BSTR, which `oldValue` goes on owning.
    BSTR user = oldValue.get();
    BSTR memo = oldValue.get();
    EXPECT_NE(ZTD_GetDataByIndex_B(nullptr, 0, nullptr, &user, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, &memo),
              ZTD_STATUS_OK);
    // Fatal, because going on with an unchanged variable would free the BSTR of `oldValue` here
    // and a second time when its owner ends.
    ASSERT_NE(user, oldValue.get());
    ASSERT_NE(memo, oldValue.get());
    EXPECT_EQ(BstrText(user), OLESTR(""));
    EXPECT_EQ(BstrText(memo), OLESTR(""));
    // By convention a null BSTR also stands for an empty string, so being non-null is checked
    // separately from being empty.
    EXPECT_NE(user, nullptr);
    EXPECT_NE(memo, nullptr);
    SysFreeString(user);
    SysFreeString(memo);
}

// ---- ZTD_GetErrorString_B ----

struct ErrorTextCase {
    int32_t status;
    // What the function itself returns: 0 for a status it knows, -1 for one it does not. The text
    // is set in both cases.
    int32_t result;
    const OLECHAR* text;
};
void PrintTo(const ErrorTextCase& c, std::ostream* out) {
    *out << c.status;
}

class ErrorStringBTest : public testing::TestWithParam<ErrorTextCase> {};

// An unknown status is answered with -1 but still gives a new BSTR with a fixed text, so the
// caller has one to free on each path.
TEST_P(ErrorStringBTest, ReturnsResultAndNewBstr) {
    const ErrorTextCase& c = GetParam();
    UniqueBstr oldValue = MakeBstr(OLESTR("old"));
    BSTR text = oldValue.get();
    EXPECT_EQ(ZTD_GetErrorString_B(c.status, &text), c.result);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(text, oldValue.get());
    EXPECT_EQ(BstrText(text), c.text);
    SysFreeString(text);
    EXPECT_EQ(BstrText(oldValue.get()), OLESTR("old"));
}

// No name functor is passed because the case type has no `name` field; GoogleTest numbers these
// tests, and PrintTo shows the status. The unknown codes cover a positive value, a negative one
// and the lowest int32_t.
INSTANTIATE_TEST_SUITE_P(Codes, ErrorStringBTest,
                         testing::Values(ErrorTextCase{ZTD_STATUS_OK, 0, OLESTR("OK")},
                                         ErrorTextCase{ZTD_STATUS_ERROR, 0, OLESTR("ERROR")},
                                         ErrorTextCase{ZTD_STATUS_NOT_SUPPORTED, 0,
                                                       OLESTR("ERROR: Not supported")},
                                         ErrorTextCase{ZTD_STATUS_INVALID_PARAMETERS, 0,
                                                       OLESTR("ERROR: Invalid parameters")},
                                         ErrorTextCase{ZTD_STATUS_SAME_FINGER_EXISTS, 0,
                                                       OLESTR("ERROR: Same finger exists")},
                                         ErrorTextCase{7, -1, OLESTR("Undefined status")},
                                         ErrorTextCase{-113, -1, OLESTR("Undefined status")},
                                         ErrorTextCase{INT32_MIN, -1, OLESTR("Undefined status")}));

}  // namespace
