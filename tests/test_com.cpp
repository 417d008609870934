/*
 * Checks the count of COM initializations that a thread keeps and the error information objects,
 * both by themselves and as the current error of a thread. MakeErrorInfo hands its caller one
 * reference to a new object, and Take turns a returned BSTR into a string and frees it. The count
 * that Release returns is the evidence of ownership: 0 shows that nobody else still holds the
 * object. The tests leave the thread as they found it, since CountsPerThread expects to start from
 * 0.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/com/error_info.h"
#include "platform/com/text_conversion.h"
#include "support/com_count.h"

namespace {

TEST(CoInitialize, CountsPerThread) {
    ASSERT_EQ(ComInitializationCount(), 0u);
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    // S_FALSE is a success too: the call counts, so it needs its own CoUninitialize, and two
    // follow below.
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    EXPECT_EQ(ComInitializationCount(), 2u);

    // The main thread holds two initializations meanwhile, so a count shared by the process would
    // show 2 here and answer S_FALSE.
    std::thread other([] {
        EXPECT_EQ(ComInitializationCount(), 0u);
        EXPECT_EQ(CoInitialize(nullptr), S_OK);
        CoUninitialize();
    });
    other.join();

    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(ComInitializationCount(), 0u);
    CoUninitialize();  // one too many does nothing
    EXPECT_EQ(ComInitializationCount(), 0u);
    // S_OK, not S_FALSE, shows that the surplus call did not wrap the unsigned count below 0.
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
}

// Builds error information with the given texts (either may be null).
IErrorInfo* MakeErrorInfo(const OLECHAR* source, const OLECHAR* description) {
    ICreateErrorInfo* create = nullptr;
    EXPECT_EQ(CreateErrorInfo(&create), S_OK);
    EXPECT_EQ(create->SetSource(const_cast<LPOLESTR>(source)), S_OK);
    EXPECT_EQ(create->SetDescription(const_cast<LPOLESTR>(description)), S_OK);
    IErrorInfo* info = nullptr;
    EXPECT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
    // The reference from QueryInterface keeps the object alive, so the caller holds exactly one
    // and its own Release can reach 0.
    create->Release();
    return info;
}

// Frees the text it is given, so a BSTR may be passed once. The copy takes SysStringLen
// characters, and null becomes "<null>" to differ from an empty text.
OleString Take(BSTR text) {
    OleString copy = text != nullptr ? OleString(text, SysStringLen(text)) : OLESTR("<null>");
    SysFreeString(text);
    return copy;
}

TEST(ErrorInfo, HoldsSourceAndDescription) {
    IErrorInfo* info = MakeErrorInfo(OLESTR("Provider"), OLESTR("Table is locked"));
    BSTR text = nullptr;
    ASSERT_EQ(info->GetSource(&text), S_OK);
    EXPECT_EQ(Take(text), OLESTR("Provider"));
    ASSERT_EQ(info->GetDescription(&text), S_OK);
    EXPECT_EQ(Take(text), OLESTR("Table is locked"));
    EXPECT_EQ(info->Release(), 0u);
}

TEST(ErrorInfo, TextNeverSetReadsAsNull) {
    IErrorInfo* info = MakeErrorInfo(nullptr, OLESTR("only a description"));
    // Starts non-null, so the null below must have been written by GetSource.
    BSTR text = reinterpret_cast<BSTR>(&text);
    ASSERT_EQ(info->GetSource(&text), S_OK);
    EXPECT_EQ(text, nullptr);
    info->Release();
}

#if !defined(_WIN32)
// Our own error information; oleaut32's also answers ISupportErrorInfo.
TEST(ErrorInfo, AnswersOnlyItsInterfaces) {
    IErrorInfo* info = MakeErrorInfo(OLESTR("s"), OLESTR("d"));
    void* object = &object;
    EXPECT_EQ(info->QueryInterface(IID_ISupportErrorInfo, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    ASSERT_EQ(info->QueryInterface(IID_IUnknown, &object), S_OK);
    static_cast<IUnknown*>(object)->Release();
    info->Release();
}
#endif

TEST(ThreadErrorInfo, GetHandsOverAndClears) {
    IErrorInfo* info = MakeErrorInfo(OLESTR("s"), OLESTR("d"));
    ASSERT_EQ(SetErrorInfo(0, info), S_OK);
    info->Release();  // the thread holds its own reference

    IErrorInfo* got = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
    EXPECT_EQ(got, info);
    // Preset to a valid pointer for the same reason: the failed get has to overwrite it.
    IErrorInfo* again = info;
    EXPECT_EQ(GetErrorInfo(0, &again), S_FALSE);
    EXPECT_EQ(again, nullptr);
    // The thread's reference moved to got, and info gave up its own above, so this is the last
    // one.
    EXPECT_EQ(got->Release(), 0u);
}

TEST(ThreadErrorInfo, SetReplacesAndNullClears) {
    IErrorInfo* first = MakeErrorInfo(OLESTR("first"), nullptr);
    IErrorInfo* second = MakeErrorInfo(OLESTR("second"), nullptr);
    SetErrorInfo(0, first);
    SetErrorInfo(0, second);
    EXPECT_EQ(first->Release(), 0u);  // the thread let go of it
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(second->Release(), 0u);
    IErrorInfo* got = nullptr;
    EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);
}

TEST(ThreadErrorInfo, EachThreadHasItsOwn) {
    IErrorInfo* info = MakeErrorInfo(OLESTR("main"), nullptr);
    SetErrorInfo(0, info);
    std::thread other([] {
        IErrorInfo* got = nullptr;
        // The main thread's error is still set at this moment, yet this thread sees none.
        EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);
        // Left set when the thread ends: released with the thread.
        IErrorInfo* own = MakeErrorInfo(OLESTR("other"), nullptr);
        SetErrorInfo(0, own);
        own->Release();
    });
    other.join();
    IErrorInfo* got = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
    EXPECT_EQ(got, info);
    got->Release();
    info->Release();
}

}  // namespace
