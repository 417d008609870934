// Transactions on a handle, through the exported interface, on real databases of each engine:
// what a commit and a rollback leave in the list and in the table, a change that the table
// refuses part-way, locks held by another connection (SQLite) and a server that restarts in
// the middle (PostgreSQL).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string>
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

// Status mode for the length of a test: a failure returns its status.
struct StatusMode : api_test::FailureMode {
    // The mode is passed to the base class when the object is made, so a test has it by keeping
    // such an object for as long as it wants statuses: a local in some tests, the member mode_ in
    // the SQLite fixture.
    StatusMode() : FailureMode(ZTD_FAILURE_STATUS) {}
};

int32_t OpenOn(TestDatabase& db, ZTD_HANDLE* handle, const std::string& settings = "") {
    return ZTD_Open(db.ConnectionString(settings).c_str(), nullptr, db.Password(), handle);
}

int32_t Add(ZTD_HANDLE handle, const std::string& user, int32_t finger, const char* memo = "") {
    // The finger goes into the requested size, 65 for finger 1 and 73 for finger 9, so records
    // with different fingers ask for different template data. The second template is passed as
    // null with size 0.
    const std::vector<unsigned char> t1 = Bytes(64 + static_cast<std::size_t>(finger), 7);
    return ZTD_AddData(handle, user.c_str(), finger, t1.data(), static_cast<uint32_t>(t1.size()),
                       nullptr, 0, memo);
}

// Returns the text of the handle's last failure. The buffer starts as an empty string, so there is
// something valid to return even when the call fails. The check is an EXPECT because the ASSERT
// macros return without a value and so need a function that returns void.
std::string LastFailure(ZTD_HANDLE handle) {
    char text[256] = "";
    int32_t code = 0;
    EXPECT_EQ(ZTD_GetLastFailure(handle, &code, text, sizeof text), ZTD_STATUS_OK);
    return text;
}

// Every record is found again by its serial and by its user ID and finger, as it is listed.
void ExpectLookupsFind(ZTD_HANDLE handle, const std::vector<Entry>& records) {
    for (const Entry& record : records) {
        char user[ZTD_USER_ID_BUFFER_SIZE] = "";
        int32_t finger = -1;
        EXPECT_EQ(ZTD_GetDataBySerial(handle, static_cast<int32_t>(record.serial), user, &finger,
                                      nullptr, nullptr, nullptr, nullptr, nullptr),
                  ZTD_STATUS_OK)
            << record;
        // The buffer is compared with a std::string, so the contents are compared and not the
        // addresses.
        EXPECT_EQ(user, record.userID);
        char memo[ZTD_MEMO_BUFFER_SIZE] = "";
        EXPECT_EQ(ZTD_GetDataByUserInfo(handle, record.userID.c_str(),
                                        static_cast<int32_t>(record.fingerIndex), nullptr, nullptr,
                                        nullptr, nullptr, memo),
                  ZTD_STATUS_OK)
            << record;
        EXPECT_EQ(memo, record.memo);
    }
}

// Runs its tests once for each engine that the suite below is given. Each test gets its own
// database and an open handle. A test that closes the handle itself must set handle_ to null, or
// open it again, before it ends, because TearDown closes whatever handle_ holds.
class TransactionTest : public testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        ZTD_SKIP_UNLESS_ENGINE_RUNS(GetParam());
        db_ = store_test::NewTestDatabase(GetParam(), dir_, "fingerprints.db",
                                          store_test::kCheckedSchema);
        ASSERT_EQ(OpenOn(*db_, &handle_), ZTD_STATUS_OK);
    }
    void TearDown() override {
        // handle_ is also null when SetUp stopped before the open, as for an engine that is
        // skipped, and TearDown runs then too.
        if (handle_ != nullptr) {
            EXPECT_EQ(ZTD_Close(handle_), ZTD_STATUS_OK);
        }
    }

    // Twenty records over ten users, committed one by one.
    void Enrol() {
        // i / 2 names the user and i % 2 the finger: i = 0 and 1 give user0 with fingers 0 and 1,
        // i = 19 gives user9 with finger 1. A failed ASSERT leaves this helper but not the calling
        // test, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(Add(handle_, "user" + std::to_string(i / 2), i % 2, "before"), ZTD_STATUS_OK);
        }
    }

    TempDir dir_;
    std::unique_ptr<TestDatabase> db_;
    ZTD_HANDLE handle_ = nullptr;
};

TEST_P(TransactionTest, CallsOutOfTurnAreRefusedWithAStatusAndChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(Enrol());
    const std::vector<Entry> before = RecordsOf(handle_);
    // Starts at -1 so that the check after the refused refresh can show that the call left its
    // output alone.
    int32_t changes = -1;
    EXPECT_EQ(ZTD_CommitTransaction(handle_), ZTD_STATUS_ERROR);
    EXPECT_EQ(ZTD_RollbackTransaction(handle_), ZTD_STATUS_ERROR);
    ASSERT_EQ(ZTD_BeginTransaction(handle_), ZTD_STATUS_OK);
    ASSERT_EQ(Add(handle_, "inside", 1), ZTD_STATUS_OK);
    EXPECT_EQ(ZTD_BeginTransaction(handle_), ZTD_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(ZTD_Refresh(handle_, &changes), ZTD_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(changes, -1);
    EXPECT_EQ(db_->Count(), 20);  // nothing of it committed
    // The transaction is still the first one: its rollback takes back the add.
    EXPECT_EQ(ZTD_RollbackTransaction(handle_), ZTD_STATUS_OK);
    EXPECT_EQ(RecordsOf(handle_), before);
    EXPECT_EQ(ZTD_RollbackTransaction(handle_), ZTD_STATUS_ERROR);
    EXPECT_EQ(ZTD_Refresh(handle_, &changes), ZTD_STATUS_OK);
    // The three functions have one type, so a list of their addresses can be deduced and looped
    // over. A null handle is answered with a status of its own, apart from the one for a call out
    // of turn.
    for (auto* call : {ZTD_BeginTransaction, ZTD_CommitTransaction, ZTD_RollbackTransaction}) {
        EXPECT_EQ(call(nullptr), ZTD_STATUS_INVALID_PARAMETERS);
    }
}

// Each kind of change, then the end: a commit keeps them all, a rollback takes all back, in the
// list and the table alike.
TEST_P(TransactionTest, CommitKeepsEveryChangeAndRollbackTakesEveryOneBack) {
    struct Case {
        const char* name;
        std::function<void(ZTD_HANDLE)> changes;
    };
    // The cases share one database, and what a case commits stays for the next, so their order
    // matters. The clear is last because it leaves only the record "later", while the earlier
    // cases need user0, user1, user3, user5 and user9 from the enrolment.
    const std::vector<Case> cases = {
        {"adds",
         [](ZTD_HANDLE h) {
             for (int i = 0; i < 30; ++i) {
                 ASSERT_EQ(Add(h, "new" + std::to_string(i), 3), ZTD_STATUS_OK);
             }
         }},
        {"updates",
         [](ZTD_HANDLE h) {
             ASSERT_EQ(ZTD_UpdateDataByUserInfo(h, "user1", 0, nullptr, 0, nullptr, 0, "after"),
                       ZTD_STATUS_OK);
             ASSERT_EQ(ZTD_UpdateDataByUserInfo(h, "user1", 0, nullptr, 0, nullptr, 0, "twice"),
                       ZTD_STATUS_OK);
         }},
        {"removals from the front, the middle and the end",
         [](ZTD_HANDLE h) {
             ASSERT_EQ(ZTD_RemoveDataByUserInfo(h, "user0", 0), ZTD_STATUS_OK);
             ASSERT_EQ(ZTD_RemoveDataByUserID(h, "user5"), ZTD_STATUS_OK);
             ASSERT_EQ(ZTD_RemoveDataByUserInfo(h, "user9", 1), ZTD_STATUS_OK);
         }},
        {"a mix, a record added, changed and removed again",
         [](ZTD_HANDLE h) {
             // The record "brief" lives only within the transaction, so either end must leave no
             // trace of it. user3 with finger 1 is changed, removed and added again under the same
             // user and finger, which works only if the removal has freed that pair before the
             // commit.
             ASSERT_EQ(Add(h, "brief", 1), ZTD_STATUS_OK);
             ASSERT_EQ(ZTD_UpdateDataByUserInfo(h, "brief", 1, nullptr, 0, nullptr, 0, "x"),
                       ZTD_STATUS_OK);
             ASSERT_EQ(ZTD_UpdateDataByUserInfo(h, "user3", 1, nullptr, 0, nullptr, 0, "changed"),
                       ZTD_STATUS_OK);
             ASSERT_EQ(ZTD_RemoveDataByUserID(h, "user3"), ZTD_STATUS_OK);
             ASSERT_EQ(ZTD_RemoveDataByUserInfo(h, "brief", 1), ZTD_STATUS_OK);
             ASSERT_EQ(Add(h, "user3", 1, "again"), ZTD_STATUS_OK);
         }},
        {"a clear between adds and removals",
         [](ZTD_HANDLE h) {
             ASSERT_EQ(Add(h, "early", 1), ZTD_STATUS_OK);
             ASSERT_EQ(ZTD_RemoveDataByUserID(h, "user2"), ZTD_STATUS_OK);
             ASSERT_EQ(ZTD_RemoveAllData(h), ZTD_STATUS_OK);
             ASSERT_EQ(Add(h, "late", 1), ZTD_STATUS_OK);
             ASSERT_EQ(Add(h, "later", 1), ZTD_STATUS_OK);
             ASSERT_EQ(ZTD_RemoveDataByUserID(h, "late"), ZTD_STATUS_OK);
         }},
    };
    ASSERT_NO_FATAL_FAILURE(Enrol());
    for (const Case& c : cases) {
        // The rollback round comes first: it has to leave the store as it was, so that the same
        // changes can be made again and committed. The other way round, the second round would add
        // users that are there already.
        for (const bool commit : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (commit ? ", committed" : ", rolled back"));
            const std::vector<Entry> before = RecordsOf(handle_);
            ASSERT_EQ(db_->Rows(), before);
            ASSERT_EQ(ZTD_BeginTransaction(handle_), ZTD_STATUS_OK);
            ASSERT_NO_FATAL_FAILURE(c.changes(handle_));
            const std::vector<Entry> made = RecordsOf(handle_);
            EXPECT_EQ(db_->Rows(), before) << "another connection sees nothing before the end";
            ASSERT_EQ((commit ? ZTD_CommitTransaction : ZTD_RollbackTransaction)(handle_),
                      ZTD_STATUS_OK);
            const std::vector<Entry> now = RecordsOf(handle_);
            // made was read before the end, so a commit must neither lose nor alter what the
            // transaction showed, and a rollback must give back the earlier list, order included.
            EXPECT_EQ(now, commit ? made : before);
            EXPECT_EQ(db_->Rows(), now);
            ExpectLookupsFind(handle_, now);
            // Outside the transaction the changes write through one by one again.
            ASSERT_EQ(Add(handle_, "after", 9), ZTD_STATUS_OK);
            ASSERT_EQ(ZTD_RemoveDataByUserInfo(handle_, "after", 9), ZTD_STATUS_OK);
            EXPECT_EQ(db_->Rows(), now);
        }
    }
    // A store opened now loads what the list holds.
    const std::vector<Entry> last = RecordsOf(handle_);
    ASSERT_EQ(ZTD_Close(handle_), ZTD_STATUS_OK);
    // Null until the reopen succeeds, so that TearDown does not close the old handle a second
    // time.
    handle_ = nullptr;
    ASSERT_EQ(OpenOn(*db_, &handle_), ZTD_STATUS_OK);
    EXPECT_EQ(RecordsOf(handle_), last);
}

// A trigger refuses the 500th of 1,000 adds: that call fails with its report, the others go on
// in the same transaction, and either end leaves nothing half-applied.
TEST_P(TransactionTest, ARefusedChangeFailsAloneAndTheTransactionGoesOn) {
    StatusMode mode;
    ASSERT_NO_FATAL_FAILURE(Enrol());
    // The trigger tests the user ID and not a count, so the refusal hits i = 499, the 500th add,
    // in both rounds. It stays in place for the commit as well.
    db_->RefuseChanges("INSERT", "NEW.UserID = 'bulk499'", "the 500th is refused");
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "committed" : "rolled back");
        const std::vector<Entry> before = RecordsOf(handle_);
        MessageCapture capture;
        ASSERT_EQ(ZTD_BeginTransaction(handle_), ZTD_STATUS_OK);
        std::vector<int32_t> statuses;
        std::string reason;
        for (int i = 0; i < 1000; ++i) {
            statuses.push_back(Add(handle_, "bulk" + std::to_string(i), 1));
            // The reason is read right after the refused call, before the 500 adds that follow it.
            if (i == 499) {
                reason = LastFailure(handle_);
            }
        }
        std::vector<int32_t> expected(1000, ZTD_STATUS_OK);
        expected[499] = ZTD_STATUS_DATABASE_FAILURE;
        EXPECT_EQ(statuses, expected);
        EXPECT_EQ(capture.texts().size(), 1u);
        EXPECT_NE(reason.find("the 500th is refused"), std::string::npos) << reason;
        int32_t count = 0;
        EXPECT_EQ(ZTD_GetDataNumber(handle_, &count), ZTD_STATUS_OK);
        // 20 enrolled records and 999 adds make 1,019 in both rounds, since the first round is
        // rolled back. The count comes from the list while the transaction is open.
        EXPECT_EQ(count, static_cast<int32_t>(before.size()) + 999);
        EXPECT_NE(ZTD_GetDataByUserInfo(handle_, "bulk499", 1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr),
                  ZTD_STATUS_OK);
        const std::vector<Entry> made = RecordsOf(handle_);
        ASSERT_EQ((commit ? ZTD_CommitTransaction : ZTD_RollbackTransaction)(handle_),
                  ZTD_STATUS_OK);
        EXPECT_EQ(RecordsOf(handle_), commit ? made : before);
        EXPECT_EQ(db_->Rows(), RecordsOf(handle_));
        // Still the one message of the refused add: the end of the transaction reports nothing
        // more.
        EXPECT_EQ(capture.texts().size(), 1u);
    }
    EXPECT_EQ(db_->Count("UserID LIKE 'bulk%'"), 999);
}

TEST_P(TransactionTest, CloseRollsBackATransactionLeftOpen) {
    ASSERT_NO_FATAL_FAILURE(Enrol());
    const std::vector<Entry> before = RecordsOf(handle_);
    ASSERT_EQ(ZTD_BeginTransaction(handle_), ZTD_STATUS_OK);
    ASSERT_EQ(Add(handle_, "unsaved", 1), ZTD_STATUS_OK);
    // With the clear, the close has to undo both an add and the removal of the enrolled records.
    ASSERT_EQ(ZTD_RemoveAllData(handle_), ZTD_STATUS_OK);
    ASSERT_EQ(ZTD_Close(handle_), ZTD_STATUS_OK);
    handle_ = nullptr;
    EXPECT_EQ(db_->Rows(), before);
    ASSERT_EQ(OpenOn(*db_, &handle_), ZTD_STATUS_OK);
    EXPECT_EQ(RecordsOf(handle_), before);
}

INSTANTIATE_TEST_SUITE_P(Engines, TransactionTest, store_test::EveryEngine(),
                         store_test::EngineName);

// ---- SQLite: other connections' locks, and a failure that ends the whole transaction ----

class SqliteTransactionTest : public testing::Test {
protected:
    void SetUp() override {
        file_ = std::make_unique<store_test::FingerprintFile>(dir_.path() + "/fingerprints.db");
    }
    void TearDown() override {
        // The handle is closed before the other connection. sqlite3_open can give a connection
        // even when it fails, so other_ is closed whenever it is not null.
        if (handle_ != nullptr) {
            EXPECT_EQ(ZTD_Close(handle_), ZTD_STATUS_OK);
        }
        if (other_ != nullptr) {
            sqlite3_close(other_);
        }
    }
    // A connection of another station, with no busy timeout of its own.
    void OpenOther() { ASSERT_EQ(sqlite3_open(file_->path().c_str(), &other_), SQLITE_OK); }
    void OnOther(const char* sql) {
        ASSERT_EQ(sqlite3_exec(other_, sql, nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(other_);
    }

    StatusMode mode_;
    TempDir dir_;
    std::unique_ptr<store_test::FingerprintFile> file_;
    ZTD_HANDLE handle_ = nullptr;
    sqlite3* other_ = nullptr;
};

TEST_F(SqliteTransactionTest, BeginWaitsForAnotherWriterAndFailsWhenItOutlastsTheBusyTimeout) {
    ASSERT_EQ(OpenOn(*file_, &handle_, "Busy Timeout=200"), ZTD_STATUS_OK);
    ASSERT_EQ(Add(handle_, "ann", 1), ZTD_STATUS_OK);
    ASSERT_NO_FATAL_FAILURE(OpenOther());
    // BEGIN IMMEDIATE takes the write lock at once, without a write, so the handle's begin meets a
    // lock that lasts past its 200 ms.
    ASSERT_NO_FATAL_FAILURE(OnOther("BEGIN IMMEDIATE"));
    MessageCapture capture;
    EXPECT_EQ(ZTD_BeginTransaction(handle_), ZTD_STATUS_DATABASE_FAILURE);
    EXPECT_EQ(LastFailure(handle_), "database is locked");
    ASSERT_EQ(capture.texts().size(), 1u);
    // rfind with position 0 matches only at the start, so this tests for a prefix.
    EXPECT_EQ(capture.texts()[0].rfind("Database Transaction Error: ", 0), 0u);
    EXPECT_EQ(ZTD_CommitTransaction(handle_), ZTD_STATUS_ERROR) << "no transaction is held";
    ASSERT_NO_FATAL_FAILURE(OnOther("ROLLBACK"));
    ASSERT_EQ(ZTD_BeginTransaction(handle_), ZTD_STATUS_OK);
    // Now the other station waits: its write is refused while the transaction holds the file.
    EXPECT_EQ(sqlite3_exec(other_, "DELETE FROM Fingerprints", nullptr, nullptr, nullptr),
              SQLITE_BUSY);
    ASSERT_EQ(Add(handle_, "ben", 1), ZTD_STATUS_OK);
    ASSERT_EQ(ZTD_CommitTransaction(handle_), ZTD_STATUS_OK);
    EXPECT_EQ(file_->Rows(), RecordsOf(handle_));
    EXPECT_EQ(file_->Count(), 2);
}

// In rollback-journal mode the commit needs the readers gone: one that outlasts the busy
// timeout fails the commit, which then takes back everything, in the file and in the list.
TEST_F(SqliteTransactionTest, ACommitThatFailsPutsTheFileAndTheListBackAsAtTheBegin) {
    // The test needs a rollback journal: with a write-ahead log a reader does not hold up a
    // commit, and there would be no failure to see.
    ASSERT_EQ(OpenOn(*file_, &handle_, "Busy Timeout=200;Journal Mode=DELETE"), ZTD_STATUS_OK);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(Add(handle_, "user" + std::to_string(i), 1), ZTD_STATUS_OK);
    }
    const std::vector<Entry> before = RecordsOf(handle_);
    ASSERT_EQ(ZTD_BeginTransaction(handle_), ZTD_STATUS_OK);
    ASSERT_EQ(Add(handle_, "new", 1), ZTD_STATUS_OK);
    ASSERT_EQ(ZTD_UpdateDataByUserInfo(handle_, "user2", 1, nullptr, 0, nullptr, 0, "changed"),
              ZTD_STATUS_OK);
    ASSERT_EQ(ZTD_RemoveDataByUserID(handle_, "user0"), ZTD_STATUS_OK);
    ASSERT_NO_FATAL_FAILURE(OpenOther());
    // A plain BEGIN takes no lock; the SELECT takes the shared one, and the open transaction keeps
    // it until the COMMIT below. The handle's changes were made before it, so that the conflict
    // comes at the commit.
    ASSERT_NO_FATAL_FAILURE(OnOther("BEGIN; SELECT COUNT(*) FROM Fingerprints"));
    MessageCapture capture;
    EXPECT_EQ(ZTD_CommitTransaction(handle_), ZTD_STATUS_DATABASE_FAILURE);
    ASSERT_EQ(capture.texts().size(), 1u);
    EXPECT_EQ(capture.texts()[0].rfind("Database Commit Error: ", 0), 0u) << capture.texts()[0];
    EXPECT_EQ(RecordsOf(handle_), before);
    ExpectLookupsFind(handle_, before);
    ASSERT_NO_FATAL_FAILURE(OnOther("COMMIT"));
    EXPECT_EQ(file_->Rows(), before);
    // The store goes on, outside any transaction.
    EXPECT_EQ(ZTD_RollbackTransaction(handle_), ZTD_STATUS_ERROR);
    // The same add and update as in the failed transaction succeed now, which a "new" left behind
    // in the list would prevent.
    ASSERT_EQ(Add(handle_, "new", 1), ZTD_STATUS_OK);
    ASSERT_EQ(ZTD_UpdateDataByUserInfo(handle_, "user2", 1, nullptr, 0, nullptr, 0, "changed"),
              ZTD_STATUS_OK);
    EXPECT_EQ(file_->Rows(), RecordsOf(handle_));
}

// RAISE(ROLLBACK) in a trigger ends the whole transaction in the engine: the changes after it
// must not commit on their own, and the commit tells the caller.
TEST_F(SqliteTransactionTest, AFailureThatEndsTheWholeTransactionFailsTheRestAndTheCommit) {
    ASSERT_EQ(OpenOn(*file_, &handle_), ZTD_STATUS_OK);
    ASSERT_EQ(Add(handle_, "ann", 1), ZTD_STATUS_OK);
    const std::vector<Entry> before = RecordsOf(handle_);
    file_->Exec(
        "CREATE TRIGGER ends BEFORE INSERT ON Fingerprints WHEN NEW.UserID = 'fatal' "
        "BEGIN SELECT RAISE(ROLLBACK, 'all of it is gone'); END");
    MessageCapture capture;
    ASSERT_EQ(ZTD_BeginTransaction(handle_), ZTD_STATUS_OK);
    // This add succeeds, yet it goes with the rest when the next one sets off the trigger.
    ASSERT_EQ(Add(handle_, "ben", 1), ZTD_STATUS_OK);
    EXPECT_EQ(Add(handle_, "fatal", 1), ZTD_STATUS_DATABASE_FAILURE);
    EXPECT_EQ(LastFailure(handle_), "all of it is gone");
    EXPECT_EQ(Add(handle_, "cat", 1), ZTD_STATUS_DATABASE_FAILURE);
    EXPECT_EQ(ZTD_RemoveDataByUserInfo(handle_, "ann", 1), ZTD_STATUS_DATABASE_FAILURE);
    EXPECT_EQ(file_->Rows(), before) << "nothing committed on its own";
    EXPECT_EQ(ZTD_CommitTransaction(handle_), ZTD_STATUS_DATABASE_FAILURE);
    // One message each for the adds of fatal and cat, the removal of ann and the commit.
    EXPECT_EQ(capture.texts().size(), 4u);
    EXPECT_EQ(RecordsOf(handle_), before);
    EXPECT_EQ(file_->Rows(), before);
    ASSERT_EQ(Add(handle_, "ben", 1), ZTD_STATUS_OK);
    EXPECT_EQ(file_->Rows(), RecordsOf(handle_));
}

// ---- PostgreSQL: the server restarts in the middle of a transaction ----

#if defined(ZTD_HAVE_POSTGRES)
TEST(PostgresTransaction, ARestartLosesTheTransactionAndTheCommitSaysSo) {
    ZTD_SKIP_UNLESS_ENGINE_RUNS(Engine::kPostgres);
    StatusMode mode;
    // A server of the test's own, because it is restarted while sessions are open, which would
    // disturb tests on a shared one.
    store_test::PrivatePgServer own;
    ASSERT_TRUE(own.server()) << "scripts/pg_server.sh could not start a server";
    store_test::PostgresDatabase db(*own.server());
    ZTD_HANDLE handle = nullptr;
    ASSERT_EQ(OpenOn(db, &handle), ZTD_STATUS_OK);
    ASSERT_EQ(Add(handle, "ann", 1), ZTD_STATUS_OK);
    ASSERT_EQ(Add(handle, "ben", 1), ZTD_STATUS_OK);
    const std::vector<Entry> before = RecordsOf(handle);

    MessageCapture capture;
    ASSERT_EQ(ZTD_BeginTransaction(handle), ZTD_STATUS_OK);
    ASSERT_EQ(Add(handle, "cat", 1), ZTD_STATUS_OK);
    ASSERT_EQ(ZTD_RemoveDataByUserID(handle, "ann"), ZTD_STATUS_OK);
    ASSERT_EQ(ZTD_UpdateDataByUserInfo(handle, "ben", 1, nullptr, 0, nullptr, 0, "x"),
              ZTD_STATUS_OK);
    ASSERT_TRUE(own.Restart());
    // The restart also ended the connection that db reads through, and the checks below need it.
    db.Reconnect();

    // The changes after the loss fail, and none connects again in the transaction's stead.
    EXPECT_EQ(Add(handle, "dan", 1), ZTD_STATUS_DATABASE_FAILURE);
    EXPECT_EQ(ZTD_RemoveAllData(handle), ZTD_STATUS_DATABASE_FAILURE);
    EXPECT_EQ(db.Rows(), before);
    EXPECT_EQ(ZTD_CommitTransaction(handle), ZTD_STATUS_DATABASE_FAILURE);
    // The add of dan, the clear and the commit make three; the changes before the restart went
    // through without a message.
    ASSERT_EQ(capture.texts().size(), 3u);
    EXPECT_EQ(capture.texts()[2].rfind("Database Commit Error: ", 0), 0u) << capture.texts()[2];
    EXPECT_NE(LastFailure(handle).find("connection to the server was lost"), std::string::npos)
        << LastFailure(handle);
    EXPECT_EQ(RecordsOf(handle), before);
    EXPECT_EQ(db.Rows(), before);

    // The next change connects again and goes on; so does a transaction after it.
    ASSERT_EQ(Add(handle, "cat", 1), ZTD_STATUS_OK);
    EXPECT_EQ(RecordsOf(handle), db.Rows());
    ASSERT_EQ(ZTD_BeginTransaction(handle), ZTD_STATUS_OK);
    ASSERT_EQ(Add(handle, "dan", 1), ZTD_STATUS_OK);
    ASSERT_EQ(ZTD_CommitTransaction(handle), ZTD_STATUS_OK);
    EXPECT_EQ(RecordsOf(handle), db.Rows());
    // ann, ben, cat and dan: ann is back because her removal was lost with the transaction.
    EXPECT_EQ(db.Count(), 4);
    EXPECT_EQ(ZTD_Close(handle), ZTD_STATUS_OK);
}
#endif

}  // namespace
