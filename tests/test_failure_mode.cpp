// How a failure of the database layer ends an exported call, in both failure modes, and what
// ZTD_GetLastFailure tells afterwards: on a real database of each engine with real faults
// (triggers that raise, a dropped table, a read-only database, a lock), and with every
// allocation of a call made to fail in turn.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "api/failure_mode.h"
#include "api/handle_table.h"
#include "db/failure_report.h"
#include "platform/heap.h"
#include "store/fingerprint_database.h"
#include "support/api_calls.h"
#include "support/fingerprint_file.h"
#include "support/message_capture.h"
#include "support/table_access.h"
#include "support/temp_dir.h"
#include "support/test_database.h"
#include "ztdatabase.h"

// ---- Every operator new of this program can be made to fail, the library's included ----

namespace {

// Allocations that may still succeed before one fails; negative: none fails.
thread_local long g_newsBeforeFailure = -1;
thread_local bool g_newFailed = false;

void* Allocate(std::size_t size) {
    if (g_newsBeforeFailure == 0) {
        g_newsBeforeFailure = -1;
        g_newFailed = true;
        throw std::bad_alloc();
    }
    if (g_newsBeforeFailure > 0) {
        --g_newsBeforeFailure;
    }
    void* block = std::malloc(size != 0 ? size : 1);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

void* AllocateOrNull(std::size_t size) noexcept {
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

// Every form that the library and the C++ runtime use, so that none is left to another
// allocator whose blocks these would free.
void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return AllocateOrNull(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return AllocateOrNull(size);
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete[](void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}

namespace {

using api_test::FailureMode;
using api_test::kThrew;
using api_test::RecordsOf;
using api_test::StatusOrThrew;
using store_test::Engine;
using store_test::Entry;
using store_test::TestDatabase;

constexpr HRESULT kIntegrityViolation = MakeHResult(0x80040E2Fu);

std::vector<unsigned char> Bytes(std::size_t size, unsigned char seed) {
    std::vector<unsigned char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>(seed + i * 5);
    }
    return bytes;
}

struct LastFailure {
    int32_t code = 0;
    std::string text;
};

LastFailure LastFailureOf(ZTD_HANDLE handle) {
    LastFailure last;
    char text[512];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(ZTD_GetLastFailure(handle, &last.code, text, sizeof text), ZTD_STATUS_OK);
    last.text = text;
    return last;
}

TEST(FailureModeSetting, OnlyTheTwoModesAreTaken) {
    struct Case {
        int32_t mode;
        int32_t status;
    };
    const Case cases[] = {
        {ZTD_FAILURE_STATUS, ZTD_STATUS_OK}, {ZTD_FAILURE_EXCEPTION, ZTD_STATUS_OK},
        {2, ZTD_STATUS_INVALID_PARAMETERS},  {-1, ZTD_STATUS_INVALID_PARAMETERS},
        {7, ZTD_STATUS_INVALID_PARAMETERS},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ZTD_SetFailureMode(c.mode), c.status) << c.mode;
    }
    // A refused mode changed nothing: the last one taken still holds.
    ASSERT_EQ(ZTD_SetFailureMode(ZTD_FAILURE_STATUS), ZTD_STATUS_OK);
    EXPECT_EQ(ZTD_SetFailureMode(9), ZTD_STATUS_INVALID_PARAMETERS);
    EXPECT_TRUE(ztd::api::InStatusMode());
    ASSERT_EQ(ZTD_SetFailureMode(ZTD_FAILURE_EXCEPTION), ZTD_STATUS_OK);
    EXPECT_FALSE(ztd::api::InStatusMode());
}

// ---- Real faults on each engine ----

class FailureModeTest : public testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        ZTD_SKIP_UNLESS_ENGINE_RUNS(GetParam());
        db_ = store_test::NewTestDatabase(GetParam(), dir_, "fingerprints.db",
                                          store_test::kCheckedSchema);
        Open();
        ASSERT_EQ(ZTD_AddData(handle_, "ann", 1, t1_.data(), 300, t2_.data(), 40, "first"),
                  ZTD_STATUS_OK);
        ASSERT_EQ(ZTD_AddData(handle_, "ann", 2, t1_.data(), 200, nullptr, 0, ""), ZTD_STATUS_OK);
        ASSERT_EQ(ZTD_AddData(handle_, "ben", 1, nullptr, 0, t2_.data(), 40, "b"), ZTD_STATUS_OK);
        ASSERT_EQ(ZTD_GetDataByIndex(handle_, 2, &benSerial_, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr),
                  ZTD_STATUS_OK);
    }

    void TearDown() override {
        if (handle_ != nullptr) {
            EXPECT_EQ(ZTD_Close(handle_), ZTD_STATUS_OK);
        }
        ZTD_SetFailureMode(ZTD_FAILURE_EXCEPTION);
    }

    void Open(const std::string& settings = std::string()) {
        if (handle_ != nullptr) {
            ASSERT_EQ(ZTD_Close(handle_), ZTD_STATUS_OK);
            handle_ = nullptr;
        }
        ASSERT_EQ(
            ZTD_Open(db_->ConnectionString(settings).c_str(), nullptr, db_->Password(), &handle_),
            ZTD_STATUS_OK)
            << (capture_.texts().empty() ? std::string() : capture_.texts().back());
    }

    bool OnSqlite() const { return GetParam() == Engine::kSqlite; }

    // The list and the table hold the same records, in the same order.
    void ExpectListIsTable() { EXPECT_EQ(RecordsOf(handle_), db_->Rows()); }

    // Reports made since the last call.
    std::vector<std::string> NewReports() {
        std::vector<std::string> reports(capture_.texts().begin() + seen_, capture_.texts().end());
        seen_ = capture_.texts().size();
        return reports;
    }

    TempDir dir_;
    std::unique_ptr<TestDatabase> db_;
    ZTD_HANDLE handle_ = nullptr;
    MessageCapture capture_;
    std::size_t seen_ = 0;
    const std::vector<unsigned char> t1_ = Bytes(300, 1);
    const std::vector<unsigned char> t2_ = Bytes(40, 2);
    int32_t benSerial_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Engines, FailureModeTest, store_test::EveryEngine(),
                         store_test::EngineName);

// One change of the exported interface, narrow or BSTR.
struct ChangeCall {
    const char* name;
    std::function<int32_t(ZTD_HANDLE, int32_t benSerial)> call;
};

// A BSTR for the life of the program: made before any allocation is set to fail.
struct Bstr {
    explicit Bstr(const char16_t* text)
        : value(SysAllocString(reinterpret_cast<const OLECHAR*>(text))) {}
    ~Bstr() { SysFreeString(value); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR value;
};

const unsigned char kNew[8] = {9, 8, 7, 6, 5, 4, 3, 2};
const Bstr kCatB(u"cat");
const Bstr kAnnB(u"ann");
const Bstr kBenB(u"ben");
const Bstr kNewMemoB(u"new");
const Bstr kChangedB(u"changed");

const ChangeCall kAdd{"ZTD_AddData", [](ZTD_HANDLE h, int32_t) {
                          return ZTD_AddData(h, "cat", 1, kNew, 8, nullptr, 0, "new");
                      }};
const ChangeCall kAddB{"ZTD_AddData_B", [](ZTD_HANDLE h, int32_t) {
                           return ZTD_AddData_B(h, kCatB.value, 1, kNew, 8, nullptr, 0,
                                                kNewMemoB.value);
                       }};
const ChangeCall kUpdateByUserInfo{"ZTD_UpdateDataByUserInfo", [](ZTD_HANDLE h, int32_t) {
                                       return ZTD_UpdateDataByUserInfo(h, "ann", 1, kNew, 8,
                                                                       nullptr, 0, "changed");
                                   }};
const ChangeCall kUpdateByUserInfoB{
    "ZTD_UpdateDataByUserInfo_B", [](ZTD_HANDLE h, int32_t) {
        return ZTD_UpdateDataByUserInfo_B(h, kAnnB.value, 1, kNew, 8, nullptr, 0, kChangedB.value);
    }};
const ChangeCall kUpdateBySerial{"ZTD_UpdateDataBySerial", [](ZTD_HANDLE h, int32_t serial) {
                                     return ZTD_UpdateDataBySerial(h, serial, nullptr, 0, kNew, 8,
                                                                   "changed");
                                 }};
const ChangeCall kUpdateBySerialB{"ZTD_UpdateDataBySerial_B", [](ZTD_HANDLE h, int32_t serial) {
                                      return ZTD_UpdateDataBySerial_B(h, serial, nullptr, 0, kNew,
                                                                      8, kChangedB.value);
                                  }};
const ChangeCall kRemoveBySerial{"ZTD_RemoveDataBySerial", [](ZTD_HANDLE h, int32_t serial) {
                                     return ZTD_RemoveDataBySerial(h, serial);
                                 }};
const ChangeCall kRemoveByUserInfo{"ZTD_RemoveDataByUserInfo", [](ZTD_HANDLE h, int32_t) {
                                       return ZTD_RemoveDataByUserInfo(h, "ben", 1);
                                   }};
const ChangeCall kRemoveByUserInfoB{"ZTD_RemoveDataByUserInfo_B", [](ZTD_HANDLE h, int32_t) {
                                        return ZTD_RemoveDataByUserInfo_B(h, kBenB.value, 1);
                                    }};
const ChangeCall kRemoveByUserID{"ZTD_RemoveDataByUserID", [](ZTD_HANDLE h, int32_t) {
                                     return ZTD_RemoveDataByUserID(h, "ann");
                                 }};
const ChangeCall kRemoveByUserIDB{"ZTD_RemoveDataByUserID_B", [](ZTD_HANDLE h, int32_t) {
                                      return ZTD_RemoveDataByUserID_B(h, kAnnB.value);
                                  }};
const ChangeCall kRemoveAll{"ZTD_RemoveAllData",
                            [](ZTD_HANDLE h, int32_t) { return ZTD_RemoveAllData(h); }};

const std::vector<ChangeCall> kEveryChange = {
    kAdd,
    kAddB,
    kUpdateByUserInfo,
    kUpdateByUserInfoB,
    kUpdateBySerial,
    kUpdateBySerialB,
    kRemoveBySerial,
    kRemoveByUserInfo,
    kRemoveByUserInfoB,
    kRemoveByUserID,
    kRemoveByUserIDB,
    kRemoveAll,
};

// Each change ends with ZTD_STATUS_DATABASE_FAILURE after exactly one report, with `reason`
// in the handle's last failure (any reason when empty), and leaves the list as `before`.
void ExpectEachFails(ZTD_HANDLE handle, const std::vector<ChangeCall>& changes, int32_t serial,
                     const std::string& reason, const MessageCapture& capture,
                     const std::vector<Entry>& before) {
    for (const ChangeCall& change : changes) {
        SCOPED_TRACE(change.name);
        const std::size_t reportsBefore = capture.texts().size();
        EXPECT_EQ(StatusOrThrew([&] { return change.call(handle, serial); }),
                  ZTD_STATUS_DATABASE_FAILURE);
        EXPECT_EQ(capture.texts().size(), reportsBefore + 1);
        const LastFailure last = LastFailureOf(handle);
        EXPECT_LT(last.code, 0);
        EXPECT_FALSE(last.text.empty());
        EXPECT_NE(last.text.find(reason), std::string::npos) << last.text;
        EXPECT_EQ(RecordsOf(handle), before);
    }
}

// A change that the database refuses, and how the call must end.
struct RefusedChange {
    const char* event;  // the statement that the trigger refuses
    const ChangeCall& change;
    const char* report;  // the start of its one report
};

// Each change meets a trigger that raises before its statement: every report's own path.
TEST_P(FailureModeTest, TriggerThatRaisesEndsEachChangeWithAStatusAndTheTriggersWords) {
    FailureMode mode(ZTD_FAILURE_STATUS);
    const char* const reason = "station is read-only";
    const std::vector<RefusedChange> cases = {
        {"INSERT", kAdd, "Database Add Error: "},
        {"INSERT", kAddB, "Database Add Error: "},
        {"UPDATE", kUpdateByUserInfo, "Database Update Error: "},
        {"UPDATE", kUpdateByUserInfoB, "Database Update Error: "},
        {"UPDATE", kUpdateBySerial, "Database Update Error: "},
        {"UPDATE", kUpdateBySerialB, "Database Update Error: "},
        {"DELETE", kRemoveBySerial, "Database Remove Error: "},
        {"DELETE", kRemoveByUserInfo, "Database Remove Error: "},
        {"DELETE", kRemoveByUserInfoB, "Database Remove Error: "},
        {"DELETE", kRemoveByUserID, "Database Remove Error: "},
        {"DELETE", kRemoveByUserIDB, "Database Remove Error: "},
        {"DELETE", kRemoveAll, "Database Clear Error: "},
    };
    const std::vector<Entry> before = RecordsOf(handle_);
    for (const RefusedChange& c : cases) {
        SCOPED_TRACE(c.change.name);
        db_->RefuseChanges(c.event, "", reason);
        EXPECT_EQ(StatusOrThrew([&] { return c.change.call(handle_, benSerial_); }),
                  ZTD_STATUS_DATABASE_FAILURE);
        db_->AllowChanges();
        const std::vector<std::string> reports = NewReports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].rfind(c.report, 0), 0u) << reports[0];
        const LastFailure last = LastFailureOf(handle_);
        EXPECT_EQ(last.code, kIntegrityViolation);
        EXPECT_NE(last.text.find(reason), std::string::npos) << last.text;
        EXPECT_EQ(last.text.find('\n'), std::string::npos) << last.text;
        // Nothing half done: no phantom record, old values, every record kept.
        EXPECT_EQ(RecordsOf(handle_), before);
        ExpectListIsTable();
    }
    // The report is the one that exception mode makes, word for word.
    if (OnSqlite()) {
        EXPECT_EQ(capture_.texts()[0], "Database Add Error: IDispatch error #3119");
    }

    // Once the table takes changes again, they write through; success clears the failure.
    for (const ChangeCall* change : {&kAdd, &kUpdateBySerial, &kRemoveByUserID}) {
        SCOPED_TRACE(change->name);
        EXPECT_EQ(change->call(handle_, benSerial_), ZTD_STATUS_OK);
        const LastFailure last = LastFailureOf(handle_);
        EXPECT_EQ(last.code, 0);
        EXPECT_EQ(last.text, "");
        ExpectListIsTable();
    }
    EXPECT_EQ(NewReports(), std::vector<std::string>());
}

TEST_P(FailureModeTest, TableDroppedByAnotherConnectionFailsEveryChange) {
    FailureMode mode(ZTD_FAILURE_STATUS);
    const std::vector<Entry> before = RecordsOf(handle_);
    db_->DropTable();
    const std::string reason = OnSqlite() ? "no such table: Fingerprints" : "does not exist";
    ExpectEachFails(handle_, kEveryChange, benSerial_, reason, capture_, before);
    // The failed clear could not open the table again either: now each change fails where
    // it first tries to, and still with a status.
    ASSERT_EQ(FingerprintTableTestAccess::IsWriteThroughLost(ztd::api::StoreOf(handle_)->table()),
              true);
    ExpectEachFails(handle_, kEveryChange, benSerial_, reason, capture_, before);
    EXPECT_FALSE(db_->HasTable());
}

TEST_P(FailureModeTest, ReadOnlyDatabaseFailsTheWriteAndKeepsTheList) {
    FailureMode mode(ZTD_FAILURE_STATUS);
    // A database of its own that no store has opened yet (an open would make a file WAL).
    std::unique_ptr<TestDatabase> readOnly =
        store_test::NewTestDatabase(GetParam(), dir_, "readonly.db", store_test::kCheckedSchema);
    for (const Entry& entry : db_->Rows()) {
        readOnly->Insert(entry);
    }
    readOnly->MakeReadOnly();
    ZTD_HANDLE handle = nullptr;
    ASSERT_EQ(ZTD_Open(readOnly->ConnectionString(readOnly->ReadOnlySettings()).c_str(), nullptr,
                       readOnly->Password(), &handle),
              ZTD_STATUS_OK)
        << (capture_.texts().empty() ? std::string() : capture_.texts().back());
    const std::vector<Entry> before = RecordsOf(handle);
    ASSERT_EQ(before.size(), 3u);
    const std::string reason =
        OnSqlite() ? "attempt to write a readonly database" : "read-only transaction";
    ExpectEachFails(handle, {kAdd, kUpdateByUserInfo, kRemoveBySerial, kRemoveAll}, benSerial_,
                    reason, capture_, before);
    EXPECT_EQ(readOnly->Rows(), before);
    EXPECT_EQ(ZTD_Close(handle), ZTD_STATUS_OK);
}

// Another connection holds the table past the store's wait: SQLite's busy timeout, or
// PostgreSQL's lock_timeout.
TEST_P(FailureModeTest, LockHeldPastTheTimeoutFailsTheChangeAndARetrySucceeds) {
    FailureMode mode(ZTD_FAILURE_STATUS);
    std::string reason;
    if (OnSqlite()) {
        Open("Busy Timeout=100");
        db_->Exec("BEGIN EXCLUSIVE");
        reason = "database is locked";
    } else {
#if defined(ZTD_HAVE_POSTGRES)
        const std::string connection = db_->ConnectionString();
        auto& server = static_cast<store_test::PostgresDatabase&>(*db_);
        ASSERT_EQ(setenv("PGOPTIONS", (server.Options() + " -c lock_timeout=100ms").c_str(), 1), 0);
        ASSERT_EQ(ZTD_Close(handle_), ZTD_STATUS_OK);
        handle_ = nullptr;
        ASSERT_EQ(ZTD_Open(connection.c_str(), nullptr, db_->Password(), &handle_), ZTD_STATUS_OK);
        db_->ConnectionString();  // PGOPTIONS back as the database sets it
        db_->Exec("BEGIN; LOCK TABLE Fingerprints IN ACCESS EXCLUSIVE MODE");
        reason = "lock timeout";
#endif
    }
    ExpectEachFails(handle_, {kAdd, kUpdateBySerial, kRemoveBySerial, kRemoveAll}, benSerial_,
                    reason, capture_, RecordsOf(handle_));
    db_->Exec("ROLLBACK");
    ExpectListIsTable();
    // The failed add left nothing behind that would make the retry a duplicate.
    EXPECT_EQ(kAdd.call(handle_, benSerial_), ZTD_STATUS_OK);
    ExpectListIsTable();
}

// Exception mode is as it was, and keeps the failure for ZTD_GetLastFailure all the same.
TEST_P(FailureModeTest, ExceptionModeStillThrowsAndKeepsTheReason) {
    db_->RefuseChanges("INSERT", "", "enrollment closed");
    EXPECT_EQ(StatusOrThrew([&] { return kAdd.call(handle_, 0); }), kThrew);
    EXPECT_EQ(NewReports().size(), 1u);
    const LastFailure last = LastFailureOf(handle_);
    EXPECT_EQ(last.code, kIntegrityViolation);
    EXPECT_NE(last.text.find("enrollment closed"), std::string::npos) << last.text;
    ExpectListIsTable();
}

TEST_P(FailureModeTest, FailedOpenKeepsItsReasonAndRefusesChangesInStatusModeOnly) {
    FailureMode mode(ZTD_FAILURE_STATUS);
    const char* const password = "pw-not-in-any-text-77";
    ZTD_HANDLE closed = nullptr;
    ASSERT_EQ(
        ZTD_Open(db_->MissingDatabaseConnectionString().c_str(), "someone", password, &closed),
        ZTD_STATUS_ERROR);
    ASSERT_NE(closed, nullptr);
    ASSERT_EQ(NewReports().size(), 1u);
    const LastFailure opened = LastFailureOf(closed);
    EXPECT_LT(opened.code, 0);
    EXPECT_FALSE(opened.text.empty());
    EXPECT_EQ(opened.text.find(password), std::string::npos) << opened.text;

    // A read succeeds (and clears the failure); a change is refused, with the open's reason,
    // without a report and without touching the list.
    int32_t count = -1;
    EXPECT_EQ(ZTD_GetDataNumber(closed, &count), ZTD_STATUS_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(LastFailureOf(closed).code, 0);
    for (const ChangeCall& change : kEveryChange) {
        SCOPED_TRACE(change.name);
        EXPECT_EQ(change.call(closed, 0), ZTD_STATUS_DATABASE_FAILURE);
        const LastFailure last = LastFailureOf(closed);
        EXPECT_EQ(last.code, opened.code);
        EXPECT_EQ(last.text, opened.text);
        EXPECT_EQ(ZTD_GetDataNumber(closed, &count), ZTD_STATUS_OK);
        EXPECT_EQ(count, 0);
    }
    EXPECT_EQ(NewReports(), std::vector<std::string>());
    EXPECT_EQ(ZTD_Close(closed), ZTD_STATUS_OK);
    EXPECT_FALSE(db_->MissingDatabaseExists());
}

TEST_P(FailureModeTest, LastFailureBelongsToItsHandleAndOnlySuccessClearsIt) {
    FailureMode mode(ZTD_FAILURE_STATUS);
    ZTD_HANDLE other = nullptr;
    ASSERT_EQ(ZTD_Open(db_->ConnectionString().c_str(), nullptr, db_->Password(), &other),
              ZTD_STATUS_OK);
    db_->RefuseChanges("INSERT", "", "closed for the night");
    ASSERT_EQ(kAdd.call(handle_, 0), ZTD_STATUS_DATABASE_FAILURE);
    NewReports();
    EXPECT_EQ(LastFailureOf(other).code, 0);

    // Calls that do not succeed leave it: a record not found, a parameter refused.
    EXPECT_EQ(ZTD_RemoveDataBySerial(handle_, 99999), ZTD_STATUS_ERROR);
    EXPECT_EQ(ZTD_GetDataByIndex(handle_, 99, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr),
              ZTD_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(ZTD_AddData(handle_, "ann", 1, kNew, 8, nullptr, 0, nullptr),
              ZTD_STATUS_SAME_FINGER_EXISTS);
    EXPECT_NE(LastFailureOf(handle_).text.find("closed for the night"), std::string::npos);

    // The BSTR twin tells the same.
    int32_t code = 0;
    BSTR text = nullptr;
    ASSERT_EQ(ZTD_GetLastFailure_B(handle_, &code, &text), ZTD_STATUS_OK);
    EXPECT_EQ(code, kIntegrityViolation);
    ASSERT_NE(text, nullptr);
    std::string narrow;
    for (unsigned int i = 0; i < SysStringLen(text); ++i) {
        narrow += static_cast<char>(text[i]);
    }
    SysFreeString(text);
    EXPECT_EQ(narrow, LastFailureOf(handle_).text);
    EXPECT_EQ(ZTD_GetLastFailure_B(handle_, nullptr, nullptr), ZTD_STATUS_OK);

    int32_t templates = 0;
    EXPECT_EQ(ZTD_GetTemplateNumber(handle_, &templates), ZTD_STATUS_OK);
    EXPECT_EQ(LastFailureOf(handle_).code, 0);
    ASSERT_EQ(ZTD_GetLastFailure_B(handle_, &code, &text), ZTD_STATUS_OK);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text), 0u);
    SysFreeString(text);
    EXPECT_EQ(ZTD_Close(other), ZTD_STATUS_OK);
}

TEST_P(FailureModeTest, LastFailureTextIsCutToTheBufferBetweenCharacters) {
    FailureMode mode(ZTD_FAILURE_STATUS);
    // The trigger's message reaches the text in the narrow code page: "ü" is two bytes in
    // UTF-8, one in Windows' code page 1252.
    db_->RefuseChanges("INSERT", "", u8"Zürich closed");
    ASSERT_EQ(kAdd.call(handle_, 0), ZTD_STATUS_DATABASE_FAILURE);
    const std::string full = LastFailureOf(handle_).text;
#if defined(_WIN32)
    const std::string zurich = "Z\xFCrich";
    const std::size_t afterUmlaut = 2;
#else
    const std::string zurich = "Z\xC3\xBCrich";
    const std::size_t afterUmlaut = 1;  // a cut inside "ü" falls before it
#endif
    const std::size_t at = full.find(zurich);
    ASSERT_NE(at, std::string::npos) << full;
    struct Case {
        int32_t size;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {1, ""},
        {2, full.substr(0, 1)},
        {static_cast<int32_t>(at + 2), full.substr(0, at + 1)},  // "Z" fits, "ü" does not
        {static_cast<int32_t>(at + 3), full.substr(0, at + afterUmlaut)},
        {static_cast<int32_t>(at + 4), full.substr(0, at + 3)},
        {static_cast<int32_t>(full.size() + 1), full},
        {static_cast<int32_t>(full.size() + 50), full},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<char> buffer(static_cast<std::size_t>(c.size) + 8, '#');
        int32_t code = 0;
        ASSERT_EQ(ZTD_GetLastFailure(handle_, &code, buffer.data(), c.size), ZTD_STATUS_OK);
        EXPECT_EQ(std::string(buffer.data()), c.expected);
        for (std::size_t i = static_cast<std::size_t>(c.size); i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], '#') << "written past the buffer at " << i;
        }
    }
    char untouched[4] = {'#', '#', '#', '#'};
    int32_t code = 0;
    EXPECT_EQ(ZTD_GetLastFailure(handle_, &code, untouched, 0), ZTD_STATUS_OK);
    EXPECT_EQ(untouched[0], '#');
    EXPECT_EQ(code, kIntegrityViolation);
    EXPECT_EQ(ZTD_GetLastFailure(handle_, nullptr, nullptr, 10), ZTD_STATUS_OK);
    EXPECT_EQ(ZTD_GetLastFailure(handle_, &code, untouched, -1), ZTD_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(ZTD_GetLastFailure(nullptr, &code, untouched, 4), ZTD_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(ZTD_GetLastFailure_B(nullptr, &code, nullptr), ZTD_STATUS_INVALID_PARAMETERS);
}

// Every allocation of a change, of the C heap or of operator new, fails in turn: in status
// mode the call ends with a status, never an exception. Where the C heap (the records') runs
// out, the list stays the table; operator new may still fail inside a provider after the
// engine has taken an insert, which leaves the row in the table alone, so there the store
// is only required to go on.
TEST_P(FailureModeTest, AllocationFailureAtAnyStepEndsTheCallWithAStatus) {
    FailureMode mode(ZTD_FAILURE_STATUS);
    enum class Heap { kC, kOperatorNew };
    for (Heap heap : {Heap::kC, Heap::kOperatorNew}) {
        for (const ChangeCall& change : kEveryChange) {
            bool done = false;
            for (int successes = 0; !done && successes < 2000; ++successes) {
                SCOPED_TRACE(std::string(change.name) +
                             (heap == Heap::kC ? ", C heap" : ", operator new") +
                             ", allocations before the failure: " + std::to_string(successes));
                // The records again for each attempt, so that every change has work to do.
                Open();
                NewReports();
                const std::vector<Entry> before = RecordsOf(handle_);
                int32_t serial = 0;
                for (const Entry& entry : before) {
                    serial = entry.userID == "ben" ? static_cast<int32_t>(entry.serial) : serial;
                }
                if (heap == Heap::kC) {
                    ztd::heap::FailAfter(successes);
                } else {
                    g_newFailed = false;
                    g_newsBeforeFailure = successes;
                }
                const int32_t status = StatusOrThrew([&] { return change.call(handle_, serial); });
                ztd::heap::FailAfter(-1);
                g_newsBeforeFailure = -1;
                ASSERT_NE(status, kThrew);
                done = status == ZTD_STATUS_OK;
                if (!done) {
                    EXPECT_EQ(status, ZTD_STATUS_DATABASE_FAILURE);
                    EXPECT_EQ(LastFailureOf(handle_).code, E_OUTOFMEMORY);
                    EXPECT_LE(NewReports().size(), 1u);
                }
                if (heap == Heap::kC) {
                    ExpectListIsTable();
                }
                // Whatever happened, the store goes on writing through.
                const std::size_t rowsBefore = db_->Rows().size();
                ASSERT_EQ(ZTD_AddData(handle_, "zed", 0, kNew, 8, nullptr, 0, "after"),
                          ZTD_STATUS_OK);
                EXPECT_EQ(db_->Rows().size(), rowsBefore + 1);
                ASSERT_EQ(ZTD_RemoveDataByUserID(handle_, "zed"), ZTD_STATUS_OK);
                if (change.name == kAdd.name || change.name == kAddB.name) {
                    ZTD_RemoveDataByUserID(handle_, "cat");
                }
                // Back to the three records of the start.
                db_->Exec("DELETE FROM Fingerprints");
                for (const Entry& entry : before) {
                    db_->Insert(entry);
                }
            }
            EXPECT_TRUE(done) << change.name;
        }
    }
}

TEST_P(FailureModeTest, OpenOutOfMemoryAtAnyStepEndsWithAStatus) {
    FailureMode mode(ZTD_FAILURE_STATUS);
    ASSERT_EQ(ZTD_Close(handle_), ZTD_STATUS_OK);
    handle_ = nullptr;
    const std::vector<Entry> rows = db_->Rows();
    bool opened = false;
    for (int successes = 0; !opened && successes < 3000; ++successes) {
        SCOPED_TRACE("allocations before the failure: " + std::to_string(successes));
        const std::string connection = db_->ConnectionString();
        ZTD_HANDLE handle = nullptr;
        g_newsBeforeFailure = successes;
        const int32_t status = StatusOrThrew(
            [&] { return ZTD_Open(connection.c_str(), nullptr, db_->Password(), &handle); });
        g_newsBeforeFailure = -1;
        ASSERT_NE(status, kThrew);
        opened = status == ZTD_STATUS_OK;
        if (!opened) {
            EXPECT_TRUE(status == ZTD_STATUS_ERROR || status == ZTD_STATUS_DATABASE_FAILURE)
                << status;
        }
        if (handle != nullptr) {
            if (opened) {
                EXPECT_EQ(RecordsOf(handle), rows);
            } else {
                EXPECT_LT(LastFailureOf(handle).code, 0);
            }
            EXPECT_EQ(ZTD_Close(handle), ZTD_STATUS_OK);
        }
    }
    EXPECT_TRUE(opened);
}

// ---- PostgreSQL: the server goes away under the store ----

#if defined(ZTD_HAVE_POSTGRES)
// Opens a store on `db` with `settings` and adds "ann" and "ben" to it.
void OpenHoldingAnnAndBen(TestDatabase& db, const std::string& settings, ZTD_HANDLE* handle) {
    ASSERT_EQ(ZTD_Open(db.ConnectionString(settings).c_str(), nullptr, db.Password(), handle),
              ZTD_STATUS_OK);
    ASSERT_EQ(ZTD_AddData(*handle, "ann", 1, kNew, 8, nullptr, 0, "kept"), ZTD_STATUS_OK);
    ASSERT_EQ(ZTD_AddData(*handle, "ben", 1, kNew, 8, nullptr, 0, "kept"), ZTD_STATUS_OK);
}

// The change that meets the lost connection ends with a status and one report, the list as
// it was; the same change made again connects again and succeeds, and the list is the table.
void ExpectTheChangeAfterTheLossToReconnect(ZTD_HANDLE handle, TestDatabase& db,
                                            const MessageCapture& capture,
                                            const ChangeCall& change) {
    const std::vector<Entry> acknowledged = RecordsOf(handle);
    const auto serial = static_cast<int32_t>(acknowledged.back().serial);
    const std::vector<ChangeCall> once = {change};
    ExpectEachFails(handle, once, serial, "", capture, acknowledged);
    const std::size_t reports = capture.texts().size();
    EXPECT_EQ(change.call(handle, serial), ZTD_STATUS_OK);
    EXPECT_EQ(capture.texts().size(), reports) << capture.texts().back();
    EXPECT_EQ(LastFailureOf(handle).code, 0);
    EXPECT_EQ(RecordsOf(handle), db.Rows());
    EXPECT_NE(RecordsOf(handle), acknowledged);
}

// Every kind of change, each on a store whose session the server ended.
TEST(PostgresFailureMode, TerminatedBackendFailsOneChangeAndTheNextReconnects) {
    ZTD_SKIP_UNLESS_ENGINE_RUNS(Engine::kPostgres);
    FailureMode mode(ZTD_FAILURE_STATUS);
    MessageCapture capture;
    store_test::PostgresDatabase db(*store_test::SharedPgServer());
    const std::string name = "ztd-terminated-" + db.schema();
    for (const ChangeCall& change : kEveryChange) {
        SCOPED_TRACE(change.name);
        db.Exec("DELETE FROM Fingerprints");
        ZTD_HANDLE handle = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenHoldingAnnAndBen(db, "Application Name=" + name, &handle));
        ASSERT_EQ(db.Text("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                          "WHERE application_name = '" +
                          name + "'"),
                  "1");
        ExpectTheChangeAfterTheLossToReconnect(handle, db, capture, change);
        EXPECT_EQ(ZTD_Close(handle), ZTD_STATUS_OK);
    }
}

// A restart under the store: a change and a refresh each meet it once. While the server is
// down, each call tries to connect once and fails with a report.
TEST(PostgresFailureMode, ServerRestartFailsOneCallAndTheNextReconnects) {
    ZTD_SKIP_UNLESS_ENGINE_RUNS(Engine::kPostgres);
    FailureMode mode(ZTD_FAILURE_STATUS);
    MessageCapture capture;
    store_test::PrivatePgServer own;
    ASSERT_TRUE(own.server()) << "scripts/pg_server.sh could not start a server";
    store_test::PostgresDatabase db(*own.server());
    ZTD_HANDLE handle = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenHoldingAnnAndBen(db, "", &handle));
    ASSERT_TRUE(own.Restart());
    db.Reconnect();
    ExpectTheChangeAfterTheLossToReconnect(handle, db, capture, kUpdateBySerial);

    ASSERT_TRUE(own.Restart());
    db.Reconnect();
    db.Exec("INSERT INTO Fingerprints (UserID, FingerIndex, Template1, Memo) VALUES ('cat', 1, " +
            db.BytesLiteral("abc") + ", 'while away')");
    const std::vector<Entry> held = RecordsOf(handle);
    std::size_t reports = capture.texts().size();
    int32_t changes = -1;
    EXPECT_EQ(ZTD_Refresh(handle, &changes), ZTD_STATUS_DATABASE_FAILURE);
    EXPECT_EQ(capture.texts().size(), reports + 1);
    EXPECT_EQ(RecordsOf(handle), held);
    EXPECT_EQ(ZTD_Refresh(handle, &changes), ZTD_STATUS_OK);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(RecordsOf(handle), db.Rows());

    ASSERT_TRUE(own.Stop());
    const std::vector<Entry> last = RecordsOf(handle);
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        reports = capture.texts().size();
        EXPECT_EQ(ZTD_RemoveAllData(handle), ZTD_STATUS_DATABASE_FAILURE);
        EXPECT_EQ(capture.texts().size(), reports + 1);
        ASSERT_FALSE(capture.texts().empty());
        EXPECT_EQ(capture.texts().back().rfind("Database Clear Error: ", 0), 0u)
            << capture.texts().back();
        EXPECT_EQ(RecordsOf(handle), last);
    }
    EXPECT_EQ(ZTD_Close(handle), ZTD_STATUS_OK);
}
#endif  // ZTD_HAVE_POSTGRES

// ---- SQLite: a lock held past the busy timeout, and a row that cannot be read ----

class SqliteFailureModeTest : public testing::Test {
protected:
    void TearDown() override { ZTD_SetFailureMode(ZTD_FAILURE_EXCEPTION); }

    TempDir dir_;
    MessageCapture capture_;
};

// A row that another program wrote and the store cannot take: the open ends, and the last
// failure names the row and its column.
TEST_F(SqliteFailureModeTest, RowThatCannotBeReadEndsTheOpenWithAStatus) {
    FailureMode mode(ZTD_FAILURE_STATUS);
    struct Case {
        std::string values;  // of the second row, after a good one with Serial 1
        std::string reason;
    };
    const Case cases[] = {
        {"2, 'bad', 1, NULL, NULL, 'm'", "the row with Serial 2: column 4 (template 1) is NULL"},
        {"2, 'bad', 1, zeroblob(1025), NULL, 'm'",
         "the row with Serial 2: column 4 (template 1) is longer than 1024 bytes"},
        {"2, NULL, 1, x'01', NULL, NULL", "the row with Serial 2: column 2 (user ID) is NULL"},
        {"2, '" + std::string(51, 'u') + "', 1, x'01', NULL, NULL",
         "the row with Serial 2: column 2 (user ID) is longer than 50 bytes"},
        {"2, 'bad', 'left', x'01', NULL, NULL",
         "the row with Serial 2: column 3 (finger index) is not a whole number"},
        {"NULL, 'bad', 1, x'01', NULL, NULL", "row 2 of the table: column 1 (Serial) is NULL"},
        {"4294967296, 'bad', 1, x'01', NULL, NULL",
         "row 2 of the table: column 1 (Serial) does not fit 32 bits"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.values);
        MessageCapture capture;
        store_test::FingerprintFile file(dir_.File("bad" + std::to_string(++round) + ".db"),
                                         store_test::kNullableSchema);
        file.Exec("INSERT INTO Fingerprints VALUES (1, 'good', 1, x'01', NULL, 'm')");
        file.Exec("INSERT INTO Fingerprints VALUES (" + c.values + ")");
        ZTD_HANDLE handle = nullptr;
        ASSERT_EQ(ZTD_Open(file.ConnectionString().c_str(), nullptr, nullptr, &handle),
                  ZTD_STATUS_DATABASE_FAILURE);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(capture.texts(),
                  std::vector<std::string>{"Database Open Error: Data Reading Error"});
        const LastFailure last = LastFailureOf(handle);
        EXPECT_LT(last.code, 0);
        EXPECT_EQ(last.text, "Data Reading Error: " + c.reason);
        // The open did not complete: no change is taken.
        EXPECT_EQ(kAdd.call(handle, 0), ZTD_STATUS_DATABASE_FAILURE);
        EXPECT_EQ(LastFailureOf(handle).text, last.text);
        EXPECT_EQ(file.Count(), 2);
        EXPECT_EQ(ZTD_Close(handle), ZTD_STATUS_OK);
    }
}

// A close that fails keeps the handle, which closes once the cause is gone.
TEST_F(SqliteFailureModeTest, FailedCloseReturnsAStatusAndKeepsTheHandle) {
    FailureMode mode(ZTD_FAILURE_STATUS);
    store_test::FingerprintFile file(dir_.File("close.db"));
    ZTD_HANDLE handle = nullptr;
    ASSERT_EQ(ZTD_Open(file.ConnectionString().c_str(), nullptr, nullptr, &handle), ZTD_STATUS_OK);
    ASSERT_EQ(ZTD_AddData(handle, "ann", 1, kNew, 8, nullptr, 0, "a"), ZTD_STATUS_OK);
    // The connection closed behind the store's back: its own close then fails.
    CFingerprintDatabase* store = ztd::api::StoreOf(handle);
    ASSERT_EQ(FingerprintTableTestAccess::Connection(store->table())->Close(), S_OK);

    EXPECT_EQ(ZTD_Close(handle), ZTD_STATUS_DATABASE_FAILURE);
    ASSERT_EQ(capture_.texts().size(), 1u);
    EXPECT_EQ(capture_.texts()[0].rfind("Database Close Error: ", 0), 0u) << capture_.texts()[0];
    const LastFailure last = LastFailureOf(handle);
    EXPECT_LT(last.code, 0);
    EXPECT_NE(last.text.find("not open"), std::string::npos) << last.text;
    int32_t count = -1;
    EXPECT_EQ(ZTD_GetDataNumber(handle, &count), ZTD_STATUS_OK);

    FingerprintTableTestAccess::ForgetOpenConnection(*store);
    EXPECT_EQ(ZTD_Close(handle), ZTD_STATUS_OK);
    EXPECT_EQ(file.Count(), 1);
}

// ---- Paths that no real fault reaches from the exported interface ----

TEST(FailureModeGuard, RecordIndexCheckEndsWithAStatusAndItsPosition) {
    FailureMode mode(ZTD_FAILURE_STATUS);
    MessageCapture capture;
    CFingerprintDatabase store;
    EXPECT_EQ(ztd::api::Guarded(&store, [&] { return store.RemoveAt(3); }),
              ZTD_STATUS_DATABASE_FAILURE);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"Database Record Index Error"});
    EXPECT_EQ(store.lastFailure.code, DISP_E_BADINDEX);
    EXPECT_NE(store.lastFailure.text.find("position 3"), std::string::npos);
}

// A close that fails inside the open's report: three reports, then the call ends, with the
// open's reason kept rather than the close's.
TEST(FailureModeGuard, FailingCloseInTheOpensReportEndsWithTheOpensReason) {
    MessageCapture capture;
    const auto open = [](CFingerprintDatabase& store) {
        store.lastFailure.Clear();
        return ztd::api::Guarded(&store, [&]() -> int32_t {
            ReportOpenFailure(_com_error(MakeHResult(0x80040E37u)),
                              [] { ReportAndAbort(kCloseErrorFormat, _com_error(E_FAIL)); });
            return ZTD_STATUS_ERROR;
        });
    };
    CFingerprintDatabase store;
    {
        FailureMode mode(ZTD_FAILURE_STATUS);
        EXPECT_EQ(open(store), ZTD_STATUS_DATABASE_FAILURE);
    }
    ASSERT_EQ(capture.texts().size(), 3u);
    EXPECT_EQ(capture.texts()[2].rfind("Database Open Error : ", 0), 0u);
    EXPECT_EQ(store.lastFailure.code, MakeHResult(0x80040E37u));
    EXPECT_EQ(StatusOrThrew([&] { return open(store); }), kThrew);
    EXPECT_EQ(store.lastFailure.code, MakeHResult(0x80040E37u));
}

TEST(FailureModeGuard, EveryKindOfExceptionBecomesTheStatusWithItsCode) {
    FailureMode mode(ZTD_FAILURE_STATUS);
    struct Case {
        const char* name;
        std::function<void()> raise;
        HRESULT code;
    };
    const std::vector<Case> cases = {
        {"bad_alloc", [] { throw std::bad_alloc(); }, E_OUTOFMEMORY},
        {"memory exception", [] { AfxThrowMemoryException(); }, E_OUTOFMEMORY},
        {"_com_error", [] { _com_issue_error(E_POINTER); }, E_POINTER},
        {"plain user exception", [] { AfxThrowUserException(); }, E_FAIL},
        {"anything else", [] { throw 42; }, E_UNEXPECTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFingerprintDatabase store;
        EXPECT_EQ(ztd::api::Guarded(&store,
                                    [&]() -> int32_t {
                                        c.raise();
                                        return ZTD_STATUS_OK;
                                    }),
                  ZTD_STATUS_DATABASE_FAILURE);
        EXPECT_EQ(store.lastFailure.code, c.code);
        EXPECT_FALSE(store.lastFailure.text.empty());
    }
}

// A handler that cannot be kept for want of memory leaves the one before it in place.
TEST(FailureModeGuard, MessageHandlerThatCannotBeKeptLeavesTheOneBefore) {
    FailureMode mode(ZTD_FAILURE_STATUS);
    struct Received {
        static void ZTD_CALL First(void* context, const char* text) {
            static_cast<std::vector<std::string>*>(context)->push_back(std::string("1 ") + text);
        }
        static void ZTD_CALL Second(void* context, const char* text) {
            static_cast<std::vector<std::string>*>(context)->push_back(std::string("2 ") + text);
        }
    };
    std::vector<std::string> received;
    ZTD_SetMessageHandler(&Received::First, &received);
    g_newsBeforeFailure = 0;
    EXPECT_EQ(StatusOrThrew([&] {
                  ZTD_SetMessageHandler(&Received::Second, &received);
                  return ZTD_STATUS_OK;
              }),
              ZTD_STATUS_OK);
    g_newsBeforeFailure = -1;
    AfxMessageBox("report");
    ZTD_SetMessageHandler(nullptr, nullptr);
    EXPECT_EQ(received, std::vector<std::string>{"1 report"});
}

}  // namespace
