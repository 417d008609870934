#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/com/com_error.h"
#include "platform/heap.h"
#include "platform/win32/last_error.h"
#include "platform/win32/local_memory.h"

namespace {

struct ErrorTextCase {
    HRESULT hr;
    const char* text;
};

class ErrorTextTest : public testing::TestWithParam<ErrorTextCase> {};

TEST_P(ErrorTextTest, MessageOfCode) {
    const ErrorTextCase& c = GetParam();
    _com_error error(c.hr);
    ASSERT_NE(error.ErrorMessage(), nullptr);
    EXPECT_STREQ(error.ErrorMessage(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ErrorTextTest,
    testing::Values(
        // System texts come with CR LF, which is cut.
        ErrorTextCase{E_FAIL, "The operation failed for an unspecified reason."},
        ErrorTextCase{E_OUTOFMEMORY, "There is not enough memory to complete the operation."},
        ErrorTextCase{E_INVALIDARG, "An argument is not valid."},
        ErrorTextCase{E_POINTER, "A pointer that is not valid was used."},
        ErrorTextCase{HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "The file cannot be found."},
        ErrorTextCase{HRESULT_FROM_WIN32(ERROR_CONNECTION_ABORTED),
                      "The connection to the server was lost."},
        // No system text: the dispatch range gives its own number, the rest the code.
        ErrorTextCase{MakeHResult(0x80040E14u), "IDispatch error #3092"},
        ErrorTextCase{MakeHResult(0x80040201u), "IDispatch error #1"},
        ErrorTextCase{MakeHResult(0x8004FFFFu), "IDispatch error #65023"},
        ErrorTextCase{MakeHResult(0x80040200u), "Unknown error 0x80040200"},
        ErrorTextCase{MakeHResult(0x800401FFu), "Unknown error 0x800401FF"},
        ErrorTextCase{MakeHResult(0x80050000u), "Unknown error 0x80050000"},
        ErrorTextCase{MakeHResult(0x800A0E7Au), "Unknown error 0x800A0E7A"},
        ErrorTextCase{0x12345, "Unknown error 0x12345"}));

struct TrimCase {
    const char* raw;
    const char* trimmed;
};

class TrimTest : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, CutsOneLineEnd) {
    char buffer[64];
    std::strcpy(buffer, GetParam().raw);
    TrimSystemText(buffer);
    EXPECT_STREQ(buffer, GetParam().trimmed);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TrimTest,
    testing::Values(TrimCase{"Text.\r\n", "Text."}, TrimCase{"Text.\n", "Text."},
                    TrimCase{"\n", "\n"},  // a single line feed stays
                    TrimCase{"\r\n", ""}, TrimCase{"Text.\r", "Text.\r"},
                    TrimCase{"Two\r\n\r\n", "Two\r\n"}, TrimCase{"No end", "No end"},
                    TrimCase{"", ""}));

TEST(ComError, MessageIsWorkedOutOnceAndKept) {
    _com_error error(E_FAIL);
    const char* first = error.ErrorMessage();
    EXPECT_EQ(error.ErrorMessage(), first);
}

TEST(ComError, FallbackTextNeedsItsThirtyTwoBytes) {
    ztd::heap::FailAfter(0);
    char* text = ComErrorText(MakeHResult(0x80040200u));
    ztd::heap::FailAfter(-1);
    EXPECT_EQ(text, nullptr);
}

// Error information that counts its references.
class CountingErrorInfo final : public IErrorInfo {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
    HRESULT STDMETHODCALLTYPE GetGUID(GUID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSource(BSTR* text) override { return Give(source, text); }
    HRESULT STDMETHODCALLTYPE GetDescription(BSTR* text) override {
        return Give(description, text);
    }
#if defined(_WIN32)
    HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD*) override { return E_NOTIMPL; }
#endif

    ULONG references = 1;
    const OLECHAR* source = nullptr;
    const OLECHAR* description = nullptr;

private:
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
        assigned = copy;
        EXPECT_EQ(info.references, 3u);
        EXPECT_EQ(assigned.Error(), E_FAIL);
        EXPECT_EQ(assigned.ErrorInfo(), &info);
        {
            _com_error shared(E_FAIL, &info, true);
            EXPECT_EQ(info.references, 4u);
        }
        EXPECT_EQ(info.references, 3u);
    }
    EXPECT_EQ(info.references, 0u);
}

TEST(ComError, SourceAndDescriptionAsNarrowText) {
    CountingErrorInfo info;
    info.source = OLESTR("Fingerprint provider");
    info.description = OLESTR("Zeile gesperrt: \u00FCberschreiben");
    _com_error error(E_FAIL, &info, true);
    EXPECT_EQ(error.Source(), std::optional<std::string>("Fingerprint provider"));
    EXPECT_EQ(error.Description(), std::optional<std::string>("Zeile gesperrt: \xC3\xBC" "berschreiben"));
}

TEST(ComError, NoErrorInfoHasNoTexts) {
    _com_error error(E_FAIL);
    EXPECT_FALSE(error.Source().has_value());
    EXPECT_FALSE(error.Description().has_value());
    CountingErrorInfo info;  // error information without texts
    _com_error withInfo(E_FAIL, &info, true);
    EXPECT_FALSE(withInfo.Source().has_value());
}

TEST(ComError, UnconvertibleTextRaisesConversionError) {
    static const OLECHAR kLoneSurrogate[] = {OLECHAR('a'), 0xD800, OLECHAR('b'), 0};
    CountingErrorInfo info;
    info.description = kLoneSurrogate;
    _com_error error(E_FAIL, &info, true);
    try {
        error.Description();
        FAIL() << "no exception";
    } catch (const _com_error& raised) {
        EXPECT_EQ(static_cast<std::uint32_t>(raised.Error()), 0x80070459u);  // no translation
    }
}

TEST(ComError, IssueErrorThrowsWithoutErrorInfo) {
    try {
        _com_issue_error(E_POINTER);
        FAIL() << "no exception";
    } catch (const _com_error& raised) {
        EXPECT_EQ(raised.Error(), E_POINTER);
        EXPECT_EQ(raised.ErrorInfo(), nullptr);
    }
}

}  // namespace
