// ZTD_Open and ZTD_Close on real SQLite files: the handles they hand out, the process-wide
// COM flag, and stores that live side by side, on one thread or on several.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/handle_entry_points.h"
#include "api/handle_table.h"
#include "platform/com/bstr.h"
#include "platform/mfc/exception.h"
#include "store/fingerprint_database.h"
#include "support/com_count.h"
#include "support/fingerprint_file.h"
#include "support/message_capture.h"
#include "support/temp_dir.h"
#include "ztdatabase.h"

namespace {

using store_test::AddThrough;
using store_test::Bytes;
using store_test::Entry;
using store_test::FingerprintFile;
using store_test::ListOf;

using ztd::api::StoreOf;

// Builds an entry whose bytes follow from the first letter of user and the finger, so neighbouring
// fingers differ. For "u" (117) and finger 3 the seed is 120, and the shorter block uses 121.
Entry Sample(const std::string& user, std::int64_t finger) {
    const auto seed = static_cast<unsigned char>(user[0] + finger);
    return {0,
            user,
            finger,
            Bytes(100, seed),
            Bytes(20, static_cast<unsigned char>(seed + 1)),
            "memo " + user};
}

// Adds, updates and removes through the store; afterwards the file must hold what the list
// holds. Returns false when a call did not give what it should.
bool ChangeThrough(CFingerprintDatabase& store, const std::string& user) {
    for (std::int64_t finger = 0; finger < 5; ++finger) {
        if (AddThrough(store, Sample(user, finger)) != store.Count() - 1) {
            return false;
        }
    }
    const std::string bytes = Bytes(30, 30);
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // The steps run in this order and stop at the first that does not return 1. Finger 1 is
    // updated, finger 3 is removed, and then whatever row is first goes by its serial. Starting
    // from an empty store, five adds and two removals leave the 3 rows that the tests count.
    return store.UpdateByUserInfo(user.c_str(), 1, data, 30, data, 30, "updated") == 1 &&
           store.RemoveByUserInfo(user.c_str(), 3) == 1 &&
           store.RemoveBySerial(store.At(0).serial) == 1;
}

// Every test starts and ends with COM as a fresh process has it. The flag is the library's
// own, set here directly since no call of the interface resets it without a store.
class HandleEntryPointsTest : public testing::Test {
protected:
    void SetUp() override { ResetCom(); }
    void TearDown() override {
        // Handles are closed before COM is reset, so ZTD_Close meets the flag as the test left it.
        // The report count is checked last and so covers boxes shown by these closes too.
        for (ZTD_HANDLE handle : handles_) {
            EXPECT_EQ(ZTD_Close(handle), ZTD_STATUS_OK);
        }
        ResetCom();
        EXPECT_EQ(capture_.texts().size(), expectedReports_) << "reports of no case";
    }

    static void ResetCom() {
        // Each CoUninitialize undoes one initialisation, so the loop runs until none is left. The
        // flag has to be cleared along with the count: left at 1 it would tell the next ZTD_Open
        // that COM is already up.
        while (ComInitializationCount() > 0) {
            CoUninitialize();
        }
        g_comInitialized = 0;
    }

    // Opens a store on `file` and keeps its handle to close it at the end.
    ZTD_HANDLE OpenOn(const FingerprintFile& file) {
        // The checks are EXPECT and not ASSERT because gtest's ASSERT macros need a function that
        // returns void. A handle from a failed open is therefore kept as well, and TearDown closes
        // it.
        ZTD_HANDLE handle = nullptr;
        EXPECT_EQ(ZTD_Open(file.ConnectionString().c_str(), nullptr, nullptr, &handle),
                  ZTD_STATUS_OK);
        EXPECT_NE(handle, nullptr);
        handles_.push_back(handle);
        return handle;
    }

    // Closes a handle of OpenOn before the end.
    std::int32_t CloseEarly(ZTD_HANDLE handle) {
        // The handle leaves the list first, otherwise TearDown would close it a second time and
        // fail. It must be in the list, since erasing the end iterator is undefined.
        handles_.erase(std::find(handles_.begin(), handles_.end(), handle));
        return ZTD_Close(handle);
    }

    // Catches the boxes from construction on, before SetUp runs. As the first member it is also
    // destroyed last.
    MessageCapture capture_;
    // The number of boxes a test provokes on purpose. A test that expects a report sets this, and
    // with the default of 0 an unplanned box fails the test in TearDown.
    std::size_t expectedReports_ = 0;
    // Outlives the stores opened in it, because TearDown closes their handles before the members
    // are destroyed.
    TempDir dir_;
    std::vector<ZTD_HANDLE> handles_;
};

TEST_F(HandleEntryPointsTest, NullConnectionStringOrHandlePointerIsRefused) {
    FingerprintFile file(dir_.File("store.db"));
    int marker = 0;
    // A recognisable value that is not null, so the check after the call can tell an untouched
    // output from one that was set to null.
    ZTD_HANDLE handle = reinterpret_cast<ZTD_HANDLE>(&marker);
    EXPECT_EQ(ZTD_Open(nullptr, nullptr, nullptr, &handle), ZTD_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(handle, reinterpret_cast<ZTD_HANDLE>(&marker));
    // COM is initialised before the parameters are looked at.
    EXPECT_EQ(g_comInitialized, 1);
    EXPECT_EQ(ComInitializationCount(), 1u);

    // The second refused call finds COM already up, so the count stays at 1. Neither call gives a
    // handle to close, and ResetCom in TearDown undoes the initialisation.
    EXPECT_EQ(ZTD_Open(file.ConnectionString().c_str(), nullptr, nullptr, nullptr),
              ZTD_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(ComInitializationCount(), 1u);
}

TEST_F(HandleEntryPointsTest, OpenLoadsTheTableWithOrWithoutUserAndPassword) {
    struct Case {
        const char* name;
        const char* userID;
        const char* password;
        int rows;
    };
    const std::vector<Case> cases = {
        {"no user or password, empty table", nullptr, nullptr, 0},
        {"no user or password, three rows", nullptr, nullptr, 3},
        {"user and password, two rows", "admin", "secret", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a directory of its own, so rows of one case do not show up in the next,
        // though the file name is the same.
        TempDir dir;
        FingerprintFile file(dir.File("store.db"));
        for (int i = 0; i < c.rows; ++i) {
            file.Insert(Sample("u", i));
        }
        ZTD_HANDLE handle = nullptr;
        ASSERT_EQ(ZTD_Open(file.ConnectionString().c_str(), c.userID, c.password, &handle),
                  ZTD_STATUS_OK);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(StoreOf(handle)->Count(), c.rows);
        EXPECT_EQ(ListOf(*StoreOf(handle)), file.Rows());
        // Loading has finished by now, and changes made to the table from here on go to the file
        // as well.
        EXPECT_TRUE(StoreOf(handle)->table().writesThrough());
        EXPECT_EQ(ZTD_Close(handle), ZTD_STATUS_OK);
    }
}

TEST_F(HandleEntryPointsTest, FailedOpenStillHandsOutAHandleThatCloses) {
    const std::string missing = dir_.File("missing.db");
    ZTD_HANDLE handle = nullptr;
    // The file is not there. 80070002 in the report is the HRESULT form of the system's "file not
    // found".
    EXPECT_EQ(ZTD_Open(("Data Source=" + missing).c_str(), nullptr, nullptr, &handle),
              ZTD_STATUS_ERROR);
    ASSERT_EQ(capture_.texts().size(), 1u);
    EXPECT_EQ(capture_.texts()[0].rfind("Database Open Error: \r\nCode = 80070002\r\n", 0), 0u)
        << capture_.texts()[0];
    ASSERT_NE(handle, nullptr);
    // The handle leads to a usable, empty store, so a host can treat it like any other and must
    // still close it.
    EXPECT_EQ(StoreOf(handle)->Count(), 0);
    EXPECT_EQ(ZTD_Close(handle), ZTD_STATUS_OK);
    // SQLite can create a database that does not exist. A mistyped path must not leave an empty
    // file behind.
    EXPECT_FALSE(std::filesystem::exists(missing));
    expectedReports_ = 1;
}

TEST_F(HandleEntryPointsTest, OpenEndedByABadRowStillHandsOutAHandleThatCloses) {
    FingerprintFile file(dir_.File("store.db"), store_test::kNullableSchema);
    // Row 2 has NULL where row 1 has the blob x'01'. Row 1 is loaded before row 2 ends the load,
    // which is why the store holds one entry afterwards.
    file.Exec(
        "INSERT INTO Fingerprints VALUES (1, 'good', 1, x'01', NULL, NULL),"
        " (2, 'bad', 1, NULL, NULL, NULL)");
    ZTD_HANDLE handle = nullptr;
    // The exception leaves ZTD_Open, so there is no status to look at. The handle must have been
    // written before the rows were read, or the caller could not close the store.
    EXPECT_THROW(ZTD_Open(file.ConnectionString().c_str(), nullptr, nullptr, &handle),
                 CUserException);
    EXPECT_EQ(capture_.texts(),
              std::vector<std::string>{"Database Open Error: Data Reading Error"});
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(StoreOf(handle)->Count(), 1);
    EXPECT_EQ(ZTD_Close(handle), ZTD_STATUS_OK);
    expectedReports_ = 1;
}

TEST_F(HandleEntryPointsTest, ComIsInitialisedOnceAndClearedByTheNextClose) {
    FingerprintFile file(dir_.File("store.db"));
    const ZTD_HANDLE first = OpenOn(file);
    const ZTD_HANDLE second = OpenOn(file);
    EXPECT_EQ(ComInitializationCount(), 1u);
    EXPECT_EQ(g_comInitialized, 1);

    // The first close takes COM down although the second store is still open: the flag does not
    // count stores.
    EXPECT_EQ(CloseEarly(first), ZTD_STATUS_OK);
    EXPECT_EQ(g_comInitialized, 0);
    EXPECT_EQ(ComInitializationCount(), 0u);

    // The flag is the process's: the store still open does not hold COM up.
    const ZTD_HANDLE third = OpenOn(file);
    EXPECT_EQ(g_comInitialized, 1);
    EXPECT_EQ(ComInitializationCount(), 1u);

    // A refused close must leave COM alone, so the flag and the count stay at 1.
    EXPECT_EQ(ZTD_Close(nullptr), ZTD_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(g_comInitialized, 1);
    EXPECT_EQ(ComInitializationCount(), 1u);

    EXPECT_EQ(CloseEarly(second), ZTD_STATUS_OK);
    EXPECT_EQ(g_comInitialized, 0);
    // The close before this one already cleared the flag. This one finds it at 0 and must not
    // uninitialise again, so the count ends at 0.
    EXPECT_EQ(CloseEarly(third), ZTD_STATUS_OK);
    EXPECT_EQ(g_comInitialized, 0);
    EXPECT_EQ(ComInitializationCount(), 0u);
}

TEST_F(HandleEntryPointsTest, StoresOnOneThreadKeepWorkingAfterAnotherCloses) {
    std::vector<std::unique_ptr<FingerprintFile>> files;
    std::vector<ZTD_HANDLE> handles;
    for (const char* name : {"a.db", "b.db", "c.db"}) {
        files.push_back(std::make_unique<FingerprintFile>(dir_.File(name)));
        handles.push_back(OpenOn(*files.back()));
    }
    ASSERT_TRUE(ChangeThrough(*StoreOf(handles[1]), "b"));
    // The middle store closes after it has been used, and this also clears the COM flag. The two
    // stores around it have to go on reading and writing all the same.
    EXPECT_EQ(CloseEarly(handles[1]), ZTD_STATUS_OK);

    for (const std::size_t i : {std::size_t{0}, std::size_t{2}}) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(ChangeThrough(*StoreOf(handles[i]), "u"));
        EXPECT_EQ(ListOf(*StoreOf(handles[i])), files[i]->Rows());
        // Five rows were added and two removed.
        EXPECT_EQ(files[i]->Count(), 3);
    }
}

TEST_F(HandleEntryPointsTest, StoresOnSeveralThreadsKeepWorkingAfterAnotherCloses) {
    constexpr int kThreads = 4;
    std::vector<std::unique_ptr<FingerprintFile>> files;
    for (int i = 0; i < kThreads; ++i) {
        files.push_back(std::make_unique<FingerprintFile>(dir_.File(std::to_string(i) + ".db")));
    }
    // The COM flag is one plain variable for the process: ZTD_Open and ZTD_Close on two
    // threads at once race on it (ThreadSanitizer shows it), so the opens and closes are made
    // one at a time here. The changes in between run side by side.
    std::mutex entryPoints;
    // Guards opened and firstClosed, which put the threads in order: all of them open, thread 0
    // closes, and the others then change their stores. It is separate from entryPoints, so waiting
    // for a phase does not hold up an open or a close.
    std::mutex phaseLock;
    std::condition_variable phaseChanged;
    int opened = 0;
    bool firstClosed = false;

    // What one thread saw, checked on the main thread after the join. closeStatus keeps its start
    // value when the open failed, so the comparison with ZTD_STATUS_OK reports it.
    struct Outcome {
        std::int32_t openStatus = -999;
        bool changed = false;
        std::vector<Entry> list;
        std::int32_t closeStatus = -999;
    };
    // Sized before the threads start, so the elements do not move. Each thread writes just its own
    // element and needs no lock for it.
    std::vector<Outcome> outcomes(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // i is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, i] {
            Outcome& outcome = outcomes[static_cast<std::size_t>(i)];
            ZTD_HANDLE handle = nullptr;
            {
                // The lock ends with this block. Held through the wait below, it would keep the
                // other threads from opening, and opened would not reach kThreads.
                const std::lock_guard<std::mutex> lock(entryPoints);
                outcome.openStatus =
                    ZTD_Open(files[static_cast<std::size_t>(i)]->ConnectionString().c_str(),
                             nullptr, nullptr, &handle);
            }
            {
                std::unique_lock<std::mutex> lock(phaseLock);
                // Counted even when the open failed, so that thread 0 does not wait for ever.
                ++opened;
                phaseChanged.notify_all();
                // Thread 0 waits until all 4 have opened, the others until it has closed. The
                // condition is tested under the lock before sleeping, so a notification sent
                // earlier is not missed.
                phaseChanged.wait(lock, [&] { return i == 0 ? opened == kThreads : firstClosed; });
            }
            if (outcome.openStatus == ZTD_STATUS_OK) {
                if (i != 0) {
                    outcome.changed = ChangeThrough(*StoreOf(handle), "t" + std::to_string(i));
                    outcome.list = ListOf(*StoreOf(handle));
                }
                // Taken after the changes, which are thereby free to overlap with those of other
                // threads. It covers the close alone.
                const std::lock_guard<std::mutex> lock(entryPoints);
                outcome.closeStatus = ZTD_Close(handle);
            }
            // Outside the status check, so the other threads are released even when thread 0 could
            // not open its store.
            if (i == 0) {
                const std::lock_guard<std::mutex> lock(phaseLock);
                firstClosed = true;
                phaseChanged.notify_all();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE("thread " + std::to_string(i));
        const Outcome& outcome = outcomes[static_cast<std::size_t>(i)];
        EXPECT_EQ(outcome.openStatus, ZTD_STATUS_OK);
        EXPECT_EQ(outcome.closeStatus, ZTD_STATUS_OK);
        // Thread 0 closed without making changes, so its list is empty and there is nothing to
        // compare.
        if (i != 0) {
            EXPECT_TRUE(outcome.changed);
            EXPECT_EQ(outcome.list.size(), 3u);
            EXPECT_EQ(outcome.list, files[static_cast<std::size_t>(i)]->Rows());
        }
    }
}

// Every function that takes a handle, called as a host would call it with one it no longer
// (or never) held.
struct HandleCall {
    const char* name;
    // A plain function pointer is enough, since the lambdas below capture nothing and convert to
    // one.
    std::int32_t (*call)(ZTD_HANDLE handle);
};

// Each row fits one function to the common signature and supplies its other arguments. Outputs
// point to locals of the lambda, so their storage is valid during the call. A new function that
// takes a handle is covered once it has a row here.
const HandleCall kHandleCalls[] = {
    {"ZTD_Close", [](ZTD_HANDLE h) { return ZTD_Close(h); }},
    {"ZTD_AddData",
     [](ZTD_HANDLE h) {
         const unsigned char bytes[4] = {1, 2, 3, 4};
         return ZTD_AddData(h, "u", 1, bytes, 4, nullptr, 0, "m");
     }},
    {"ZTD_UpdateDataByUserInfo",
     [](ZTD_HANDLE h) {
         const unsigned char bytes[4] = {1, 2, 3, 4};
         return ZTD_UpdateDataByUserInfo(h, "u", 1, bytes, 4, nullptr, 0, "m");
     }},
    {"ZTD_UpdateDataBySerial",
     [](ZTD_HANDLE h) {
         const unsigned char bytes[4] = {1, 2, 3, 4};
         return ZTD_UpdateDataBySerial(h, 1, bytes, 4, nullptr, 0, "m");
     }},
    {"ZTD_RemoveDataByUserID", [](ZTD_HANDLE h) { return ZTD_RemoveDataByUserID(h, "u"); }},
    {"ZTD_RemoveDataByUserInfo", [](ZTD_HANDLE h) { return ZTD_RemoveDataByUserInfo(h, "u", 1); }},
    {"ZTD_RemoveDataBySerial", [](ZTD_HANDLE h) { return ZTD_RemoveDataBySerial(h, 1); }},
    {"ZTD_RemoveAllData", [](ZTD_HANDLE h) { return ZTD_RemoveAllData(h); }},
    {"ZTD_GetDataNumber",
     [](ZTD_HANDLE h) {
         std::int32_t count = 0;
         return ZTD_GetDataNumber(h, &count);
     }},
    {"ZTD_GetDataByIndex",
     [](ZTD_HANDLE h) {
         std::int32_t serial = 0;
         return ZTD_GetDataByIndex(h, 0, &serial, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr);
     }},
    {"ZTD_GetDataByUserInfo",
     [](ZTD_HANDLE h) {
         char memo[ZTD_MEMO_BUFFER_SIZE];
         return ZTD_GetDataByUserInfo(h, "u", 1, nullptr, nullptr, nullptr, nullptr, memo);
     }},
    {"ZTD_GetDataBySerial",
     [](ZTD_HANDLE h) {
         char user[ZTD_USER_ID_BUFFER_SIZE];
         return ZTD_GetDataBySerial(h, 1, user, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr);
     }},
    {"ZTD_GetTemplateNumber",
     [](ZTD_HANDLE h) {
         std::int32_t count = 0;
         return ZTD_GetTemplateNumber(h, &count);
     }},
    {"ZTD_GetTemplateListWithSerial",
     [](ZTD_HANDLE h) {
         unsigned char* list[1] = {nullptr};
         std::uint32_t sizes[1] = {0};
         std::int32_t serials[1] = {0};
         return ZTD_GetTemplateListWithSerial(h, list, sizes, serials);
     }},
    {"ZTD_GetLastFailure",
     [](ZTD_HANDLE h) {
         std::int32_t code = 0;
         char text[64];
         return ZTD_GetLastFailure(h, &code, text, sizeof text);
     }},
    {"ZTD_GetLastFailure_B",
     [](ZTD_HANDLE h) {
         std::int32_t code = 0;
         return ZTD_GetLastFailure_B(h, &code, nullptr);
     }},
    {"ZTD_AddData_B",
     [](ZTD_HANDLE h) {
         const unsigned char bytes[4] = {1, 2, 3, 4};
         return ZTD_AddData_B(h, nullptr, 1, bytes, 4, nullptr, 0, nullptr);
     }},
    {"ZTD_RemoveDataByUserID_B", [](ZTD_HANDLE h) { return ZTD_RemoveDataByUserID_B(h, nullptr); }},
    {"ZTD_GetDataBySerial_B",
     [](ZTD_HANDLE h) {
         BSTR user = nullptr;
         // The status is kept so that the string can be freed before returning. SysFreeString
         // accepts null as well.
         const std::int32_t status = ZTD_GetDataBySerial_B(h, 1, &user, nullptr, nullptr, nullptr,
                                                           nullptr, nullptr, nullptr);
         SysFreeString(user);  // a twin hands out an empty BSTR even when it fails
         return status;
     }},
    {"ZTD_GetDataByIndex_B",
     [](ZTD_HANDLE h) {
         std::int32_t serial = 0;
         return ZTD_GetDataByIndex_B(h, 0, &serial, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr);
     }},
};

// A handle closed (twice, as VB6 and C hosts do), one never handed out, and a closed one
// whose store's memory a newer store may reuse: each is refused by every function without
// a report, and none reaches a store (AddressSanitizer sees any read of a freed one).
TEST_F(HandleEntryPointsTest, HandlesTheLibraryDoesNotHoldAreRefusedEverywhere) {
    FingerprintFile file(dir_.File("store.db"));
    file.Insert(Sample("kept", 1));
    ZTD_HANDLE closed = nullptr;
    // Opened without OpenOn, because TearDown closes what OpenOn hands out and would trip over a
    // handle closed here.
    ASSERT_EQ(ZTD_Open(file.ConnectionString().c_str(), nullptr, nullptr, &closed), ZTD_STATUS_OK);
    ASSERT_EQ(ZTD_Close(closed), ZTD_STATUS_OK);
    // Opened after the close: a stale handle must not reach it even where it took the
    // freed store's place.
    const ZTD_HANDLE live = OpenOn(file);
    int local = 0;
    // Besides the closed handle there are the address of an unrelated local, the address of the
    // live store itself, and a value with all bits set. The third must be refused too: a handle is
    // not simply the store's address, and passing that address must not give access.
    const ZTD_HANDLE strangers[] = {closed, reinterpret_cast<ZTD_HANDLE>(&local),
                                    reinterpret_cast<ZTD_HANDLE>(StoreOf(live)),
                                    reinterpret_cast<ZTD_HANDLE>(static_cast<std::uintptr_t>(-1))};
    for (const ZTD_HANDLE stranger : strangers) {
        for (const HandleCall& call : kHandleCalls) {
            SCOPED_TRACE(call.name);
            // ZTD_Close is in the table, so for the closed handle this is also the second close.
            EXPECT_EQ(call.call(stranger), ZTD_STATUS_INVALID_PARAMETERS);
        }
    }
    EXPECT_NE(closed, live);
    // The table includes adding a row and removing all rows, so a call that got through could show
    // up as a different size. The file is checked at the end for the same reason.
    EXPECT_EQ(ListOf(*StoreOf(live)).size(), 1u) << "a stale handle changed the live store";
    std::int32_t count = 0;
    EXPECT_EQ(ZTD_GetDataNumber(live, &count), ZTD_STATUS_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(file.Count(), 1);
}

}  // namespace
