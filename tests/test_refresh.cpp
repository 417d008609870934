// ZTD_Refresh: two stations on one database of each engine, where one changes the table and
// the other brings its records in line with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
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

std::vector<std::int64_t> SerialsOf(const std::vector<Entry>& entries) {
    std::vector<std::int64_t> serials;
    for (const Entry& entry : entries) {
        serials.push_back(entry.serial);
    }
    return serials;
}

// The shared database: an SQLite file, or a PostgreSQL table with or without the log of its
// changes that ztdb init makes.
struct SharedDatabase {
    const char* name;
    Engine engine;
    bool changeLog;
};
void PrintTo(const SharedDatabase& shared, std::ostream* out) {
    *out << shared.name;
}
const SharedDatabase kSharedDatabases[] = {
    {"SQLite", Engine::kSqlite, false},
    {"PostgreSQL", Engine::kPostgres, true},
    {"PostgreSQLWithoutLog", Engine::kPostgres, false},
};

// Station A changes the table; station B holds its own records of it and refreshes.
class RefreshTest : public testing::TestWithParam<SharedDatabase> {
protected:
    void SetUp() override {
        ZTD_SKIP_UNLESS_ENGINE_RUNS(GetParam().engine);
        db_ = store_test::NewTestDatabase(GetParam().engine, dir_, "fingerprints.db",
                                          store_test::kCheckedSchema);
        if (GetParam().engine == Engine::kPostgres && !GetParam().changeLog) {
            db_->Exec(
                "DROP TABLE Fingerprints_Changes; DROP FUNCTION "
                "Fingerprints_Note_Changes() CASCADE");
        }
        ASSERT_EQ(OpenStation(&a_), ZTD_STATUS_OK);
        ASSERT_EQ(OpenStation(&b_), ZTD_STATUS_OK);
    }

    void TearDown() override {
        for (ZTD_HANDLE handle : {a_, b_}) {
            if (handle != nullptr) {
                EXPECT_EQ(ZTD_Close(handle), ZTD_STATUS_OK);
            }
        }
        ZTD_SetFailureMode(ZTD_FAILURE_EXCEPTION);
    }

    int32_t OpenStation(ZTD_HANDLE* handle) {
        return ZTD_Open(db_->ConnectionString().c_str(), nullptr, db_->Password(), handle);
    }

    static int32_t Add(ZTD_HANDLE station, const std::string& user, int32_t finger,
                       const std::vector<unsigned char>& t1, const char* memo) {
        return ZTD_AddData(station, user.c_str(), finger, t1.data(),
                           static_cast<uint32_t>(t1.size()), nullptr, 0, memo);
    }

    static int32_t Refresh(ZTD_HANDLE station, int32_t* changes) {
        return ZTD_Refresh(station, changes);
    }

    // The records of a store opened now.
    std::vector<Entry> Fresh() {
        ZTD_HANDLE fresh = nullptr;
        EXPECT_EQ(OpenStation(&fresh), ZTD_STATUS_OK);
        std::vector<Entry> records = RecordsOf(fresh);
        EXPECT_EQ(ZTD_Close(fresh), ZTD_STATUS_OK);
        return records;
    }

    // The order a refresh gives: the serials `held` keeps, in its order, then the others of
    // `now` in serial order.
    static std::vector<std::int64_t> RefreshedOrder(const std::vector<std::int64_t>& held,
                                                    const std::vector<Entry>& now) {
        std::set<std::int64_t> present;
        for (const Entry& entry : now) {
            present.insert(entry.serial);
        }
        std::vector<std::int64_t> order;
        std::set<std::int64_t> kept;
        for (const std::int64_t serial : held) {
            if (present.count(serial) != 0) {
                order.push_back(serial);
                kept.insert(serial);
            }
        }
        for (const std::int64_t serial : present) {
            if (kept.count(serial) == 0) {
                order.push_back(serial);
            }
        }
        return order;
    }

    // B, refreshed, holds the records of a fresh store, field by field, in the refresh's
    // order.
    void ExpectInLine(const std::vector<std::int64_t>& heldBefore) {
        const std::vector<Entry> fresh = Fresh();
        const std::vector<Entry> held = RecordsOf(b_);
        ASSERT_EQ(SerialsOf(held), RefreshedOrder(heldBefore, fresh));
        std::map<std::int64_t, Entry> bySerial;
        for (const Entry& entry : fresh) {
            bySerial[entry.serial] = entry;
        }
        for (const Entry& entry : held) {
            EXPECT_EQ(entry, bySerial[entry.serial]);
        }
    }

    TempDir dir_;
    std::unique_ptr<TestDatabase> db_;
    ZTD_HANDLE a_ = nullptr;
    ZTD_HANDLE b_ = nullptr;
    MessageCapture capture_;
};

INSTANTIATE_TEST_SUITE_P(Databases, RefreshTest, testing::ValuesIn(kSharedDatabases),
                         [](const testing::TestParamInfo<SharedDatabase>& shared) {
                             return std::string(shared.param.name);
                         });

TEST_P(RefreshTest, BringsInWhatAnotherStationAddedChangedAndRemoved) {
    ASSERT_EQ(Add(b_, "ann", 1, Bytes(10, 1), "ann"), ZTD_STATUS_OK);
    ASSERT_EQ(Add(b_, "ben", 2, Bytes(11, 2), "ben"), ZTD_STATUS_OK);
    ASSERT_EQ(Add(b_, "cat", 3, Bytes(12, 3), "cat"), ZTD_STATUS_OK);
    const std::vector<Entry> before = RecordsOf(b_);
    ASSERT_EQ(Refresh(a_, nullptr), ZTD_STATUS_OK);
    ASSERT_EQ(RecordsOf(a_), before);

    // A removes the record B holds first, changes the second, and adds two.
    ASSERT_EQ(ZTD_RemoveDataBySerial(a_, static_cast<int32_t>(before[0].serial)), ZTD_STATUS_OK);
    const std::vector<unsigned char> changed = Bytes(20, 9);
    ASSERT_EQ(ZTD_UpdateDataBySerial(a_, static_cast<int32_t>(before[1].serial), changed.data(), 20,
                                     changed.data(), 5, "changed"),
              ZTD_STATUS_OK);
    ASSERT_EQ(Add(a_, "dan", 4, Bytes(13, 4), "dan"), ZTD_STATUS_OK);
    ASSERT_EQ(Add(a_, "eve", 5, Bytes(14, 5), ""), ZTD_STATUS_OK);

    int32_t changes = -1;
    ASSERT_EQ(Refresh(b_, &changes), ZTD_STATUS_OK);
    EXPECT_EQ(changes, 4);
    ExpectInLine(SerialsOf(before));
    EXPECT_EQ(RecordsOf(b_), RecordsOf(a_));
    // The lookups follow: the new records are found, the removed one is not.
    int32_t serial = -1;
    char user[ZTD_USER_ID_BUFFER_SIZE] = {};
    EXPECT_EQ(ZTD_GetDataByIndex(b_, 0, &serial, user, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr),
              ZTD_STATUS_OK);
    EXPECT_STREQ(user, "ben");
    EXPECT_EQ(ZTD_GetDataByUserInfo(b_, "dan", 4, nullptr, nullptr, nullptr, nullptr, nullptr),
              ZTD_STATUS_OK);
    EXPECT_EQ(ZTD_GetDataByUserInfo(b_, "ann", 1, nullptr, nullptr, nullptr, nullptr, nullptr),
              ZTD_STATUS_ERROR);

    // B's changes of the records it has just learnt of reach the table.
    ASSERT_EQ(ZTD_UpdateDataByUserInfo(b_, "dan", 4, changed.data(), 7, nullptr, 0, "by b"),
              ZTD_STATUS_OK);
    ASSERT_EQ(ZTD_RemoveDataByUserInfo(b_, "eve", 5), ZTD_STATUS_OK);
    EXPECT_EQ(db_->Rows(), RecordsOf(b_));

    // Nothing more to bring in.
    ASSERT_EQ(Refresh(b_, &changes), ZTD_STATUS_OK);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(capture_.texts(), std::vector<std::string>());
}

TEST_P(RefreshTest, ATableNoOneChangedGivesNoChanges) {
    ASSERT_EQ(Add(a_, "ann", 1, Bytes(10, 1), "ann"), ZTD_STATUS_OK);
    int32_t changes = -1;
    ASSERT_EQ(Refresh(b_, &changes), ZTD_STATUS_OK);
    EXPECT_EQ(changes, 1);
    const std::vector<Entry> held = RecordsOf(b_);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Refresh(b_, &changes), ZTD_STATUS_OK);
        EXPECT_EQ(changes, 0);
    }
    // B's own changes are in its records already.
    ASSERT_EQ(Add(b_, "ben", 1, Bytes(10, 2), "ben"), ZTD_STATUS_OK);
    ASSERT_EQ(Refresh(b_, &changes), ZTD_STATUS_OK);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(RecordsOf(b_), Fresh());
    EXPECT_NE(RecordsOf(b_), held);
}

TEST_P(RefreshTest, CallsThatCannotRefresh) {
    int32_t changes = 7;
    EXPECT_EQ(ZTD_Refresh(nullptr, &changes), ZTD_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(changes, 7);

    // A store whose open failed holds no table: nothing to bring in, or in status mode a
    // refusal, as for a change.
    ZTD_HANDLE closed = nullptr;
    ASSERT_EQ(ZTD_Open(db_->MissingDatabaseConnectionString().c_str(), nullptr, nullptr, &closed),
              ZTD_STATUS_ERROR);
    EXPECT_EQ(ZTD_Refresh(closed, &changes), ZTD_STATUS_OK);
    EXPECT_EQ(changes, 0);
    ZTD_SetFailureMode(ZTD_FAILURE_STATUS);
    EXPECT_EQ(ZTD_Refresh(closed, &changes), ZTD_STATUS_DATABASE_FAILURE);
    EXPECT_EQ(ZTD_Close(closed), ZTD_STATUS_OK);
}

// A refresh that the database fails is reported and ends the call as any failure does, and
// leaves the records as they were; once the table is back, refreshing works again.
TEST_P(RefreshTest, AFailedRefreshLeavesTheRecordsAsTheyWere) {
    ZTD_SetFailureMode(ZTD_FAILURE_STATUS);
    ASSERT_EQ(Add(a_, "ann", 1, Bytes(10, 1), "ann"), ZTD_STATUS_OK);
    ASSERT_EQ(Refresh(b_, nullptr), ZTD_STATUS_OK);
    const std::vector<Entry> held = RecordsOf(b_);
    ASSERT_EQ(ZTD_Close(a_), ZTD_STATUS_OK);
    a_ = nullptr;
    db_->Exec("ALTER TABLE Fingerprints RENAME TO Elsewhere");
    db_->Exec("UPDATE Elsewhere SET Memo = 'moved'");

    int32_t changes = 7;
    EXPECT_EQ(Refresh(b_, &changes), ZTD_STATUS_DATABASE_FAILURE);
    EXPECT_EQ(changes, 7);
    EXPECT_EQ(RecordsOf(b_), held);
    ASSERT_EQ(capture_.texts().size(), 1u);
    EXPECT_EQ(capture_.texts()[0].rfind("Database Refresh Error: ", 0), 0u) << capture_.texts()[0];

    db_->Exec("ALTER TABLE Elsewhere RENAME TO Fingerprints");
    db_->Exec("DELETE FROM Fingerprints");
    ASSERT_EQ(Refresh(b_, &changes), ZTD_STATUS_OK);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(RecordsOf(b_), std::vector<Entry>());
    ASSERT_EQ(Add(b_, "ben", 1, Bytes(10, 2), "ben"), ZTD_STATUS_OK);
    EXPECT_EQ(db_->Rows(), RecordsOf(b_));
}

// A row that another program wrote and that a load would refuse (its first template NULL)
// fails the refresh as it fails an open, whether the engine could tell which rows changed or
// not: the records stay as they were, and once the row is mended the refresh brings it in.
TEST_P(RefreshTest, ARowALoadWouldRefuseFailsTheRefreshAndLeavesTheRecords) {
    ZTD_SetFailureMode(ZTD_FAILURE_STATUS);
    ASSERT_EQ(Add(a_, "ann", 1, Bytes(10, 1), "ann"), ZTD_STATUS_OK);
    ASSERT_EQ(Refresh(b_, nullptr), ZTD_STATUS_OK);
    const std::vector<Entry> held = RecordsOf(b_);
    db_->Exec(
        "INSERT INTO Fingerprints (UserID, FingerIndex, Template1, Memo) VALUES ('odd', 1, "
        "NULL, 'no template')");

    int32_t changes = 7;
    EXPECT_EQ(Refresh(b_, &changes), ZTD_STATUS_DATABASE_FAILURE);
    EXPECT_EQ(changes, 7);
    EXPECT_EQ(RecordsOf(b_), held);
    EXPECT_EQ(capture_.texts().size(), 1u);

    db_->Exec("UPDATE Fingerprints SET Template1 = " + db_->BytesLiteral("ab") +
              " WHERE UserID = 'odd'");
    ASSERT_EQ(Refresh(b_, &changes), ZTD_STATUS_OK);
    EXPECT_EQ(changes, 1);
    ExpectInLine(SerialsOf(held));
    EXPECT_EQ(capture_.texts().size(), 1u);
}

// A pair that A enrolled after B's load is a duplicate at B, in either failure mode: no report,
// no record of B's attempt, and B learns A's record (and A's other changes) on the way.
TEST_P(RefreshTest, APairEnrolledAtAnotherStationIsADuplicate) {
    for (const int32_t mode : {ZTD_FAILURE_EXCEPTION, ZTD_FAILURE_STATUS}) {
        SCOPED_TRACE(mode);
        ZTD_SetFailureMode(mode);
        const std::string user = "dup" + std::to_string(mode);
        ASSERT_EQ(Add(b_, user + "-b", 1, Bytes(9, 3), "b's own"), ZTD_STATUS_OK);
        const std::vector<std::int64_t> held = SerialsOf(RecordsOf(b_));
        ASSERT_EQ(Add(a_, user, 1, Bytes(10, 1), "enrolled at a"), ZTD_STATUS_OK);
        ASSERT_EQ(Add(a_, user, 2, Bytes(10, 2), "another finger"), ZTD_STATUS_OK);

        EXPECT_EQ(Add(b_, user, 1, Bytes(12, 7), "enrolled at b"), ZTD_STATUS_SAME_FINGER_EXISTS);
        EXPECT_EQ(capture_.texts(), std::vector<std::string>());
        ExpectInLine(held);
        char memo[ZTD_MEMO_BUFFER_SIZE] = {};
        EXPECT_EQ(
            ZTD_GetDataByUserInfo(b_, user.c_str(), 1, nullptr, nullptr, nullptr, nullptr, memo),
            ZTD_STATUS_OK);
        EXPECT_STREQ(memo, "enrolled at a");
        EXPECT_EQ(db_->Rows(), RecordsOf(b_));
        int32_t changes = -1;
        ASSERT_EQ(Refresh(b_, &changes), ZTD_STATUS_OK);
        EXPECT_EQ(changes, 0);
        ASSERT_EQ(Refresh(a_, nullptr), ZTD_STATUS_OK);
    }
}

// Hundreds of steps of adds, updates and removals by A (and a few by B), with B refreshing
// now and then: every refresh gives B the records of a fresh store, in the refresh's order.
TEST_P(RefreshTest, RandomChangesOfAnotherStationAreAllBroughtIn) {
    std::mt19937 random(20270103u);
    const int steps = GetParam().engine == Engine::kSqlite ? 400 : 250;
    int next = 0;
    std::vector<std::int64_t> heldBefore = SerialsOf(RecordsOf(b_));
    int refreshes = 0;
    for (int step = 0; step < steps; ++step) {
        const std::vector<Entry> table = RecordsOf(a_);
        const unsigned pick = random() % 10;
        ZTD_HANDLE station = random() % 8 == 0 ? b_ : a_;
        if (pick < 4 || table.empty()) {
            const std::string user = "u" + std::to_string(next++);
            ASSERT_EQ(Add(station, user, static_cast<int32_t>(random() % 10),
                          Bytes(1 + random() % 40, static_cast<unsigned char>(step)), user.c_str()),
                      ZTD_STATUS_OK);
        } else {
            const Entry& target = table[random() % table.size()];
            const auto serial = static_cast<int32_t>(target.serial);
            if (pick < 7) {
                const std::vector<unsigned char> bytes =
                    Bytes(1 + random() % 40, static_cast<unsigned char>(step + 1));
                const int32_t status = ZTD_UpdateDataBySerial(
                    station, serial, bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr, 0,
                    ("step " + std::to_string(step)).c_str());
                // B may not hold the record yet, or may hold one that is gone.
                ASSERT_TRUE(status == ZTD_STATUS_OK || station == b_) << status;
            } else {
                const int32_t status = ZTD_RemoveDataBySerial(station, serial);
                ASSERT_TRUE(status == ZTD_STATUS_OK || station == b_) << status;
            }
        }
        if (station == b_) {
            // B's own change may have removed a record from its list, or found none; A learns
            // of it before it changes anything again.
            heldBefore = SerialsOf(RecordsOf(b_));
            ASSERT_EQ(Refresh(a_, nullptr), ZTD_STATUS_OK);
        }
        if (random() % 6 == 0) {
            SCOPED_TRACE("step " + std::to_string(step));
            ASSERT_EQ(Refresh(b_, nullptr), ZTD_STATUS_OK);
            ExpectInLine(heldBefore);
            heldBefore = SerialsOf(RecordsOf(b_));
            ++refreshes;
            // A catches up too, so that its list shows the table to the next step.
            ASSERT_EQ(Refresh(a_, nullptr), ZTD_STATUS_OK);
        }
    }
    EXPECT_GT(refreshes, 20);
    EXPECT_EQ(capture_.texts(), std::vector<std::string>());
}

}  // namespace
