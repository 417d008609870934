/*
 * Checks _com_error: the message it finds for a code, its share in the ownership of an IErrorInfo,
 * and the conversion of source and description from wide to narrow text. A message comes from the
 * system where it has one and is otherwise made from the code, so the table of codes holds both
 * texts. CountingErrorInfo stands in for real error information and makes each reference that an
 * error takes or drops visible. Expected bytes differ by platform, code page 1252 on Windows and
 * UTF-8 elsewhere, so several tests exist for one of them only.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "platform/com/com_error.h"
#include "platform/heap.h"
#include "platform/win32/last_error.h"
#include "platform/win32/local_memory.h"
#include "support/code_page.h"
#include "support/system_text.h"

namespace {

struct ErrorTextCase {
    HRESULT hr;
    const char* standIn;   // the stand-in's system text (null: none); see ExpectedErrorText
    const char* fallback;  // the text made from the code when the system has none
};

// Printed by name: gtest would print the case's bytes, padding (uninitialized) included.
void PrintTo(const ErrorTextCase& c, std::ostream* out) {
    *out << c.fallback;
}

class ErrorTextTest : public testing::TestWithParam<ErrorTextCase> {};

TEST_P(ErrorTextTest, MessageOfCode) {
    const ErrorTextCase& c = GetParam();
    _com_error error(c.hr);
    ASSERT_NE(error.ErrorMessage(), nullptr);
    EXPECT_EQ(error.ErrorMessage(), ExpectedErrorText(c.hr, c.standIn, c.fallback));
}

// The dispatch number is the code less 0x80040200: 0x80040E14 leaves 0xC14, which is 3092, and
// 0x8004FFFF leaves 0xFDFF, which is 65023. The range starts at 0x80040201, so 0x80040200 itself
// and 0x80050000 fall just outside and show the whole code. The hexadecimal digits are not padded,
// as 0x12345 shows.
INSTANTIATE_TEST_SUITE_P(
    Codes, ErrorTextTest,
    testing::Values(
        // System texts come with CR LF, which is cut.
        ErrorTextCase{E_FAIL, "The operation failed for an unspecified reason.",
                      "Unknown error 0x80004005"},
        ErrorTextCase{E_OUTOFMEMORY, "There is not enough memory to complete the operation.",
                      "Unknown error 0x8007000E"},
        ErrorTextCase{E_INVALIDARG, "An argument is not valid.", "Unknown error 0x80070057"},
        ErrorTextCase{E_POINTER, "A pointer that is not valid was used.",
                      "Unknown error 0x80004003"},
        ErrorTextCase{HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "The file cannot be found.",
                      "Unknown error 0x80070002"},
        ErrorTextCase{HRESULT_FROM_WIN32(ERROR_CONNECTION_ABORTED),
                      "The connection to the server was lost.", "Unknown error 0x800704D4"},
        // No system text: the dispatch range gives its own number, the rest the code.
        ErrorTextCase{MakeHResult(0x80040E14u), nullptr, "IDispatch error #3092"},
        ErrorTextCase{MakeHResult(0x80040201u), nullptr, "IDispatch error #1"},
        ErrorTextCase{MakeHResult(0x8004FFFFu), nullptr, "IDispatch error #65023"},
        ErrorTextCase{MakeHResult(0x80040200u), nullptr, "Unknown error 0x80040200"},
        ErrorTextCase{MakeHResult(0x800401FFu), nullptr, "Unknown error 0x800401FF"},
        ErrorTextCase{MakeHResult(0x80050000u), nullptr, "Unknown error 0x80050000"},
        ErrorTextCase{MakeHResult(0x800A0E7Au), nullptr, "Unknown error 0x800A0E7A"},
        ErrorTextCase{0x12345, nullptr, "Unknown error 0x12345"}));

struct TrimCase {
    const char* raw;
    const char* trimmed;
};

class TrimTest : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, CutsOneLineEnd) {
    // TrimSystemText edits its text in place, which a literal does not allow. strcpy does not
    // check the size, so a case may have at most 63 characters.
    char buffer[64];
    std::strcpy(buffer, GetParam().raw);
    TrimSystemText(buffer);
    EXPECT_STREQ(buffer, GetParam().trimmed);
}

// A line feed at the end goes together with a carriage return before it, but a carriage return
// alone is no line end. One pair is cut, not all of them: "Two" with two pairs has 7 characters
// and keeps 5.
INSTANTIATE_TEST_SUITE_P(Texts, TrimTest,
                         testing::Values(TrimCase{"Text.\r\n", "Text."},
                                         TrimCase{"Text.\n", "Text."},
                                         TrimCase{"\n", "\n"},  // a single line feed stays
                                         TrimCase{"\r\n", ""}, TrimCase{"Text.\r", "Text.\r"},
                                         TrimCase{"Two\r\n\r\n", "Two\r\n"},
                                         TrimCase{"No end", "No end"}, TrimCase{"", ""}));

TEST(ComError, MessageIsWorkedOutOnceAndKept) {
    _com_error error(E_FAIL);
    const char* first = error.ErrorMessage();
    // EXPECT_EQ compares the addresses of two char pointers, not their characters, so the same
    // text built again in another buffer would fail.
    EXPECT_EQ(error.ErrorMessage(), first);
}

#if !defined(_WIN32)
// Only the stand-in's LocalAlloc draws on the heap that a test can make run out.
TEST(ComError, FallbackTextNeedsItsThirtyTwoBytes) {
    ztd::heap::FailAfter(0);
    // This code has no system text and lies outside the dispatch range, so the call must allocate
    // room for the "Unknown error" text and gives null when it cannot.
    char* text = ComErrorText(MakeHResult(0x80040200u));
    // Lifts the limit before anything else runs, or later allocations from this heap would fail as
    // well.
    ztd::heap::FailAfter(-1);
    EXPECT_EQ(text, nullptr);
}
#endif

// Error information that counts its references.
class CountingErrorInfo final : public IErrorInfo {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    // Does not delete at 0: the tests keep the object on the stack and read the count after the
    // last release.
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
    HRESULT STDMETHODCALLTYPE GetGUID(GUID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSource(BSTR* text) override { return Give(source, text); }
    HRESULT STDMETHODCALLTYPE GetDescription(BSTR* text) override {
        return Give(description, text);
    }
#if defined(_WIN32)
    HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD*) override {
        return E_NOTIMPL;
    }
#endif

    // Starts at 1 for the creator's reference, which an _com_error built without the third
    // argument takes over.
    ULONG references = 1;
    const OLECHAR* source = nullptr;
    const OLECHAR* description = nullptr;

private:
    // SysAllocString gives null for null, so a text that was not set is reported as S_OK with a
    // null BSTR. The receiver has to free what it gets.
    static HRESULT Give(const OLECHAR* from, BSTR* to) {
        *to = SysAllocString(from);
        return S_OK;
    }
};

TEST(ComError, OwnsItsErrorInfo) {
    CountingErrorInfo info;
    {
        _com_error taken(E_FAIL, &info);  // takes the caller's reference
        EXPECT_EQ(info.references, 1u);
        _com_error copy(taken);
        EXPECT_EQ(info.references, 2u);
        _com_error assigned(E_POINTER);
        // Assignment replaces the code as well as the error information: E_POINTER becomes E_FAIL,
        // and info gains a third reference.
        assigned = copy;
        EXPECT_EQ(info.references, 3u);
        EXPECT_EQ(assigned.Error(), E_FAIL);
        EXPECT_EQ(assigned.ErrorInfo(), &info);
        {
            // With true the error adds a reference of its own, 3 to 4, and gives it back at the
            // end of the block. The caller's reference stays untouched.
            _com_error shared(E_FAIL, &info, true);
            EXPECT_EQ(info.references, 4u);
        }
        EXPECT_EQ(info.references, 3u);
    }
    // The three errors dropped one reference each, 3 to 0. The initial one is among them, so the
    // test must not release info itself.
    EXPECT_EQ(info.references, 0u);
}

TEST(ComError, SourceAndDescriptionAsNarrowText) {
#if defined(_WIN32)
    ZTD_SKIP_UNLESS_CODE_PAGE_1252();
    const char* const narrowU = "\xFC";  // code page 1252
#else
    const char* const narrowU = "\xC3\xBC";  // UTF-8
#endif
    CountingErrorInfo info;
    info.source = OLESTR("Fingerprint provider");
    info.description = OLESTR("Zeile gesperrt: \u00FCberschreiben");
    // Declared after info and so destroyed before it, which lets the error's Release reach a live
    // object.
    _com_error error(E_FAIL, &info, true);
    EXPECT_EQ(error.Source(), std::optional<std::string>("Fingerprint provider"));
    // The narrow bytes are joined at run time because a literal could not continue them: the "b"
    // that follows is a hexadecimal digit and would be read as part of the escape.
    EXPECT_EQ(error.Description(), std::optional<std::string>(std::string("Zeile gesperrt: ") +
                                                              narrowU + "berschreiben"));
}

TEST(ComError, NoErrorInfoHasNoTexts) {
    _com_error error(E_FAIL);
    EXPECT_FALSE(error.Source().has_value());
    EXPECT_FALSE(error.Description().has_value());
    CountingErrorInfo info;  // error information without texts
    _com_error withInfo(E_FAIL, &info, true);
    // The call for the text succeeds here but yields null, which must read as no text rather than
    // as an empty one.
    EXPECT_FALSE(withInfo.Source().has_value());
}

#if !defined(_WIN32)
// UTF-8 takes every character and turns a lone surrogate into U+FFFD, as Windows does; the
// ANSI code page turns it into '?' (below).
TEST(ComError, LoneSurrogateInTextBecomesReplacementCharacter) {
    static const OLECHAR kLoneSurrogate[] = {OLECHAR('a'), 0xD800, OLECHAR('b'), 0};
    static const OLECHAR kLoneLowAtEnd[] = {OLECHAR('a'), 0x00E9, 0xDC00, 0};
    // The first narrow text is split before its "b", which would otherwise lengthen the escape
    // "\xBD". The second case puts the surrogate last, where no following unit exists to pair it
    // with.
    const struct {
        const OLECHAR* wide;
        const char* narrow;
    } cases[] = {
        {kLoneSurrogate,
         "a\xEF\xBF\xBD"
         "b"},
        {kLoneLowAtEnd, "a\xC3\xA9\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.narrow);
        CountingErrorInfo info;
        info.source = c.wide;
        info.description = c.wide;
        _com_error error(E_FAIL, &info, true);
        EXPECT_EQ(error.Source(), std::optional<std::string>(c.narrow));
        EXPECT_EQ(error.Description(), std::optional<std::string>(c.narrow));
    }
}
#else
// What the ANSI code page lacks, a lone surrogate included, becomes '?' without an error.
TEST(ComError, TextBeyondTheCodePageBecomesQuestionMarks) {
    ZTD_SKIP_UNLESS_CODE_PAGE_1252();
    static const OLECHAR kLoneSurrogate[] = {OLECHAR('a'), 0xD800, OLECHAR('b'), 0};
    const struct {
        const OLECHAR* wide;
        const char* narrow;
    } cases[] = {
        {OLESTR("\u20AC \u00E9"), "\x80 \xE9"},  // both in code page 1252
        {OLESTR("\u6307\u7EB9 ok"), "?? ok"},
        {kLoneSurrogate, "a?b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.narrow);
        CountingErrorInfo info;
        info.description = c.wide;
        _com_error error(E_FAIL, &info, true);
        EXPECT_EQ(error.Description(), std::optional<std::string>(c.narrow));
    }
}
#endif

TEST(ComError, IssueErrorThrowsWithoutErrorInfo) {
    try {
        // Only a code is passed on, so the exception has no error information to own and ErrorInfo
        // is null.
        _com_issue_error(E_POINTER);
        FAIL() << "no exception";
    } catch (const _com_error& raised) {
        EXPECT_EQ(raised.Error(), E_POINTER);
        EXPECT_EQ(raised.ErrorInfo(), nullptr);
    }
}

}  // namespace
