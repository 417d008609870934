/*
 * Checks the message box and exception functions that the rest of the program reports through.
 * AfxMessageBox hands its text to the handler set by SetMessageHandler, or to a default when that
 * is null. The exception tests throw through the Afx functions and read the text back through the
 * CException base.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/mfc/exception.h"
#include "platform/mfc/message_box.h"
#include "support/message_capture.h"

namespace {

#if !defined(_WIN32)
// Windows' default is a real message box, which a test run must never show.
TEST(MessageBox, DefaultWritesTextAndNewlineToStandardError) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(AfxMessageBox("Database Record Index Error", MB_OK, 0), IDOK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Database Record Index Error\n");
}
#endif

TEST(MessageBox, HandlerReceivesTextsInsteadOfStandardError) {
    testing::internal::CaptureStderr();
    {
        MessageCapture capture;
        EXPECT_EQ(AfxMessageBox("first"), IDOK);
        AfxMessageBox("Code = 80004005\r\nsecond line");
        EXPECT_EQ(capture.texts(),
                  (std::vector<std::string>{"first", "Code = 80004005\r\nsecond line"}));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

#if !defined(_WIN32)
// As above: on Windows the default it restores is the real message box.
TEST(MessageBox, NullHandlerRestoresDefault) {
    { MessageCapture capture; }  // its destructor sets a null handler
    testing::internal::CaptureStderr();
    AfxMessageBox("back to default");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "back to default\n");
}
#endif

// A handler that counts its calls. The handler is a plain function, so the object to count in
// arrives as the context pointer.
struct Counter {
    std::atomic<int> calls{0};
    static void Count(void* context, const char*) {
        static_cast<Counter*>(context)->calls.fetch_add(1);
    }
};

TEST(MessageBox, HandlerCanBeSwappedWhileOthersReport) {
    Counter a;
    Counter b;
    // Set before the thread starts, so that no report goes to the default.
    SetMessageHandler(&Counter::Count, &a);
    constexpr int kReports = 2000;
    std::thread reporter([] {
        for (int i = 0; i < kReports; ++i) {
            AfxMessageBox("report");
        }
    });
    for (int i = 0; i < 200; ++i) {
        SetMessageHandler(&Counter::Count, (i % 2) != 0 ? &a : &b);
    }
    // The handler is reset after the join, as a report still under way would otherwise go to the
    // default and be missing from the sum.
    reporter.join();
    SetMessageHandler(nullptr, nullptr);
    // Every report reached one of the two, each with its own context.
    EXPECT_EQ(a.calls.load() + b.calls.load(), kReports);
}

TEST(Exceptions, UserExceptionIsACException) {
    EXPECT_THROW(AfxThrowUserException(), CUserException);
    try {
        AfxThrowUserException();
    } catch (const CException& e) {
        char text[16];
        // Filled first, so that an empty string afterwards proves the call wrote the terminator
        // although it returned false.
        std::memset(text, '#', sizeof text);
        EXPECT_FALSE(e.GetErrorMessage(text, sizeof text));
        EXPECT_STREQ(text, "");
    }
}

TEST(Exceptions, MemoryExceptionHasTextCutToBuffer) {
    try {
        AfxThrowMemoryException();
    } catch (const CException& e) {
        char text[32];
        UINT help = 99;
        EXPECT_TRUE(e.GetErrorMessage(text, sizeof text, &help));
        EXPECT_STREQ(text, "Out of memory.");
        EXPECT_EQ(help, 0u);
        char small[5];
        small[4] = '#';
        // A size of 4 leaves room for three characters and the terminator. small[4] lies beyond
        // that size and must keep its mark.
        e.GetErrorMessage(small, 4);
        EXPECT_STREQ(small, "Out");
        EXPECT_EQ(small[4], '#');
        e.GetErrorMessage(nullptr, 0);  // writes nothing
    }
}

}  // namespace
