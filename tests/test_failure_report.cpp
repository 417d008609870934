#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "db/failure_report.h"
#include "platform/mfc/exception.h"
#include "support/code_page.h"
#include "support/message_capture.h"
#include "support/system_text.h"

namespace {

// An error carrying error information with the given texts.
_com_error ErrorWithInfo(HRESULT hr, const OLECHAR* source, const OLECHAR* description) {
    ICreateErrorInfo* create = nullptr;
    CreateErrorInfo(&create);
    create->SetSource(const_cast<LPOLESTR>(source));
    create->SetDescription(const_cast<LPOLESTR>(description));
    IErrorInfo* info = nullptr;
    create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
    // QueryInterface took a reference of its own, so this drops just the creator's. The one in
    // info goes to the _com_error, which is why nothing releases it here.
    create->Release();
    return _com_error(hr, info);
}

// The text of E_FAIL, the stand-in's on Linux and the system's on Windows.
std::string FailText() {
    return ExpectedErrorText(E_FAIL, "The operation failed for an unspecified reason.",
                             "Unknown error 0x80004005");
}

// One row of the table below. The expected box is heading followed by the meaning of hr. standIn
// is null for the codes whose expected meaning is the numbered fallback.
struct ReportCase {
    const char* format;
    HRESULT hr;
    const char* heading;  // the text before the code's meaning
    const char* standIn;  // the meaning, as ExpectedErrorText takes it
    const char* fallback;
};

// Printed by name: gtest would print the case's bytes, padding (uninitialized) included.
void PrintTo(const ReportCase& c, std::ostream* out) {
    *out << c.heading << c.fallback;
}

class ReportAndAbortTest : public testing::TestWithParam<ReportCase> {};

TEST_P(ReportAndAbortTest, ShowsTextThenThrowsUserException) {
    const ReportCase& c = GetParam();
    MessageCapture capture;
    // The source and description are filled in although the expected box has neither: an aborting
    // report shows just the heading and the code's meaning.
    EXPECT_THROW(ReportAndAbort(c.format, ErrorWithInfo(c.hr, OLESTR("src"), OLESTR("desc"))),
                 CUserException);
    EXPECT_EQ(capture.texts(),
              std::vector<std::string>{c.heading + ExpectedErrorText(c.hr, c.standIn, c.fallback)});
}

// The numbered meanings come from the distance to 0x80040200: 0x80040E14 lies 0xC14 above it,
// which is 3092, and 0x80040E2F gives 0xC2F, or 3119. 0x80040200 itself has distance 0 and falls
// back to "Unknown error" with the whole code in hex.
INSTANTIATE_TEST_SUITE_P(
    Reports, ReportAndAbortTest,
    testing::Values(ReportCase{kCloseErrorFormat, E_FAIL, "Database Close Error: ",
                               "The operation failed for an unspecified reason.",
                               "Unknown error 0x80004005"},
                    ReportCase{kFindErrorFormat, MakeHResult(0x80040E14u),
                               "Find Record Error: ", nullptr, "IDispatch error #3092"},
                    ReportCase{kUpdateErrorFormat, MakeHResult(0x80040E2Fu),
                               "Database Update Error: ", nullptr, "IDispatch error #3119"},
                    ReportCase{kAddErrorFormat, E_OUTOFMEMORY, "Database Add Error: ",
                               "There is not enough memory to complete the operation.",
                               "Unknown error 0x8007000E"},
                    ReportCase{kRemoveErrorFormat, MakeHResult(0x80040200u),
                               "Database Remove Error: ", nullptr, "Unknown error 0x80040200"},
                    ReportCase{kClearErrorFormat, MakeHResult(0x80040E37u),
                               "Database Clear Error: ", nullptr, "IDispatch error #3127"}));

TEST(FormatReport, InsertsTextAsItStands) {
    // The inserted text holds format sequences of its own. They must come out literally, as
    // reading %s or %n as a format would touch arguments that do not exist.
    EXPECT_EQ(FormatReport(kAddErrorFormat, "100% %s %n done"),
              "Database Add Error: 100% %s %n done");
    EXPECT_EQ(FormatReport(kAddErrorFormat, nullptr), "Database Add Error: (none)");
}

TEST(ReportOpenFailure, ShowsFiveLinesThenCloses) {
    MessageCapture capture;
    int closes = 0;
    ReportOpenFailure(ErrorWithInfo(MakeHResult(0x80040E4Du), OLESTR("ZTDatabase SQLite provider"),
                                    OLESTR("unable to open database file")),
                      [&] { ++closes; });
    // The callback ran exactly once and no exception left the call, so the caller goes on after a
    // failed open whose close worked.
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(capture.texts(),
              std::vector<std::string>{"Database Open Error: \r\nCode = 80040e4d\r\n"
                                       "Code meaning = IDispatch error #3149\r\n"
                                       "Source = ZTDatabase SQLite provider\r\n"
                                       "Description = unable to open database file"});
}

TEST(ReportOpenFailure, ErrorWithoutInfoShowsNoneForItsTexts) {
    MessageCapture capture;
    ReportOpenFailure(_com_error(E_POINTER), [] {});
    EXPECT_EQ(capture.texts(),
              std::vector<std::string>{
                  "Database Open Error: \r\nCode = 80004003\r\nCode meaning = " +
                  ExpectedErrorText(E_POINTER, "A pointer that is not valid was used.",
                                    "Unknown error 0x80004003") +
                  "\r\nSource = (none)\r\nDescription = (none)"});
}

TEST(ReportOpenFailure, FailingCloseShowsThreeBoxesAndThrows) {
    MessageCapture capture;
    // This close reports its own failure, so it shows the second box and throws from inside
    // ReportOpenFailure.
    const auto failingClose = [] { ReportAndAbort(kCloseErrorFormat, _com_error(E_FAIL)); };
    EXPECT_THROW(ReportOpenFailure(_com_error(E_FAIL), failingClose), CUserException);
    ASSERT_EQ(capture.texts().size(), 3u);
    // rfind with position 0 can match just at the start, so this compares the prefix and leaves
    // the remaining lines open.
    EXPECT_EQ(capture.texts()[0].rfind("Database Open Error: \r\nCode = 80004005", 0), 0u);
    EXPECT_EQ(capture.texts()[1], "Database Close Error: " + FailText());
    EXPECT_EQ(capture.texts()[2], "Database Open Error : ");
}

#if !defined(_WIN32)
// UTF-8 turns a lone surrogate into U+FFFD, as Windows does; the ANSI code page turns it
// into '?' (below).
TEST(ReportOpenFailure, LoneSurrogateInDescriptionIsShownAsReplacementCharacter) {
    // 0xDC00 is the second half of a surrogate pair with no first half before it, and 0x00FC is a
    // u with diaeresis. In UTF-8 they become EF BF BD and C3 BC.
    static const OLECHAR kDescription[] = {OLECHAR('x'), 0xDC00, OLECHAR(' '), 0x00FC, 0};
    MessageCapture capture;
    int closes = 0;
    ReportOpenFailure(ErrorWithInfo(E_FAIL, OLESTR("src"), kDescription), [&] { ++closes; });
    EXPECT_EQ(closes, 1);
    const std::string shown =
        "Database Open Error: \r\nCode = 80004005\r\nCode meaning = " + FailText() +
        "\r\nSource = src\r\nDescription = x\xEF\xBF\xBD \xC3\xBC";
    EXPECT_EQ(capture.texts(), std::vector<std::string>{shown});
}
#else
TEST(ReportOpenFailure, DescriptionBeyondTheCodePageIsShownWithQuestionMarks) {
    // The expected bytes below hold for this code page alone: there 0x00FC is the single byte FC.
    ZTD_SKIP_UNLESS_CODE_PAGE_1252();
    static const OLECHAR kDescription[] = {OLECHAR('x'), 0xDC00, OLECHAR(' '), 0x00FC, 0};
    MessageCapture capture;
    int closes = 0;
    ReportOpenFailure(ErrorWithInfo(E_FAIL, OLESTR("src"), kDescription), [&] { ++closes; });
    EXPECT_EQ(closes, 1);
    const std::string shown =
        "Database Open Error: \r\nCode = 80004005\r\nCode meaning = " + FailText() +
        "\r\nSource = src\r\nDescription = x? \xFC";
    EXPECT_EQ(capture.texts(), std::vector<std::string>{shown});
}
#endif

TEST(ReportDataReadingError, ShowsTextThenThrows) {
    MessageCapture capture;
    // The argument names the row, yet the expected box does not contain it.
    EXPECT_THROW(ReportDataReadingError("the row with Serial 1"), CUserException);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"Database Open Error: Data Reading Error"});
}

}  // namespace
