// The record index beside the list: every lookup must give exactly the position that a scan
// of the list gives (the first match in list order), through appends, removals, serial
// read-backs, updates, clears and heap failures, and the index must stay small.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/ado/connection_string.h"
#include "platform/ado/provider.h"
#include "platform/heap.h"
#include "platform/mfc/exception.h"
#include "store/fingerprint_database.h"
#include "support/message_capture.h"
#include "support/provider_values.h"
#include "support/temp_dir.h"

namespace {

// The lookups as the list answered them before it had an index.
std::int32_t ScanBySerial(const CRecordList& db, std::int32_t serial) {
    for (std::int32_t i = 0; i < db.recordCount; ++i) {
        if (db.records[i]->serial == serial) {
            return i;
        }
    }
    return -1;
}

std::int32_t ScanByUserInfo(const CRecordList& db, const char* userID,
                            std::int32_t fingerIndex) {
    if (userID == nullptr) {
        return -1;
    }
    for (std::int32_t i = 0; i < db.recordCount; ++i) {
        if (db.records[i]->fingerIndex == fingerIndex &&
            std::strcmp(db.records[i]->userID, userID) == 0) {
            return i;
        }
    }
    return -1;
}

class RecordIndexTest : public ::testing::Test {
  protected:
    void TearDown() override { ztd::heap::FailAfter(-1); }
};

// The keys that the randomized tests draw from, so that duplicates are common, plus some
// that never occur.
const std::vector<std::int32_t> kSerials = {0, 0, 0, 1, 2, 3, 4, 5, 6, 7, -1, -5, INT_MAX};
const std::vector<std::int32_t> kProbeSerials = {INT_MIN, -5, -2, -1, 0, 1,   2,      3,
                                                 4,       5,  6,  7,  8, 100, INT_MAX};
const std::vector<const char*> kUserIDs = {nullptr, "", "a", "b", "ab", "ba", "a b", "\xff"};
const std::vector<std::int32_t> kFingers = {-3, -1, 0, 1, 2};
const std::vector<std::int32_t> kProbeFingers = {INT_MIN, -3, -1, 0, 1, 2, 3};
const std::string kTooLong(kMaxUserIDLength + 1, 'a');
const std::vector<const char*> kProbeUserIDs = {
    nullptr, "", "a", "b", "ab", "ba", "a b", "\xff", "A", "abc", kTooLong.c_str()};

// Every probe key against the reference scan; stops at the first disagreement.
::testing::AssertionResult IndexAgreesWithScan(const CRecordList& db) {
    for (const std::int32_t serial : kProbeSerials) {
        const std::int32_t expected = ScanBySerial(db, serial);
        const std::int32_t actual = db.FindBySerial(serial);
        if (actual != expected) {
            return ::testing::AssertionFailure()
                   << "FindBySerial(" << serial << ") = " << actual << ", scan gives " << expected;
        }
    }
    for (const char* userID : kProbeUserIDs) {
        for (const std::int32_t finger : kProbeFingers) {
            const std::int32_t expected = ScanByUserInfo(db, userID, finger);
            const std::int32_t actual = db.FindByUserInfo(userID, finger);
            if (actual != expected) {
                return ::testing::AssertionFailure()
                       << "FindByUserInfo(\"" << (userID != nullptr ? userID : "(null)") << "\", "
                       << finger << ") = " << actual << ", scan gives " << expected;
            }
        }
    }
    if (db.recordIndex.usable() &&
        db.recordIndex.records() != static_cast<std::size_t>(db.recordCount)) {
        return ::testing::AssertionFailure() << "the index holds " << db.recordIndex.records()
                                             << " records, the list " << db.recordCount;
    }
    return ::testing::AssertionSuccess();
}

void ExpectPositionsNumbered(const CRecordList& db) {
    for (std::int32_t i = 0; i < db.recordCount; ++i) {
        ASSERT_EQ(db.records[i]->index, i);
    }
}

// ---- Tables of cases --------------------------------------------------------------------

struct SerialCase {
    std::int32_t serial;
    std::int32_t position;
};

TEST_F(RecordIndexTest, FindBySerialGivesTheFirstOfEachSerial) {
    CRecordList db;
    // -7 is stored as the new record's -1: a negative serial leaves the field unset.
    for (const std::int32_t serial : {0, 5, 0, -7, INT_MAX, 5, 0, -1, 9}) {
        db.AppendRecord(serial, "u", 0, nullptr, 0, nullptr, 0, nullptr);
    }
    const std::vector<SerialCase> cases = {
        {0, 0}, {5, 1}, {-1, 3}, {INT_MAX, 4}, {9, 8}, {-7, -1}, {1, -1}, {INT_MIN, -1},
    };
    for (const SerialCase& c : cases) {
        EXPECT_EQ(db.FindBySerial(c.serial), c.position) << "serial " << c.serial;
    }
    EXPECT_TRUE(IndexAgreesWithScan(db));
}

struct UserInfoCase {
    std::string userID;
    bool isNull;
    std::int32_t fingerIndex;
    std::int32_t position;
};

TEST_F(RecordIndexTest, FindByUserInfoMatchesExactBytesAndFinger) {
    const std::string longest(kMaxUserIDLength, 'x');
    const std::string longestOther = std::string(kMaxUserIDLength - 1, 'x') + "y";
    CRecordList db;
    const std::vector<std::pair<std::string, std::int32_t>> rows = {
        {"abc", 1}, {longest, 2},    {"abc", 1},        {"", 0},    {"abc", -1},
        {"ab", 1},  {"\xc3\xa9", 3}, {longestOther, 2}, {"abc", 1}, {"ABC", 1},
    };
    for (const auto& [id, finger] : rows) {
        db.AppendRecord(-1, id.c_str(), finger, nullptr, 0, nullptr, 0, nullptr);
    }
    // A null user ID leaves the record's empty one and an unset finger of -1.
    db.AppendRecord(-1, nullptr, -9, nullptr, 0, nullptr, 0, nullptr);

    const std::vector<UserInfoCase> cases = {
        {"abc", false, 1, 0},
        {"abc", false, -1, 4},
        {"ABC", false, 1, 9},
        {longest, false, 2, 1},
        {longestOther, false, 2, 7},
        {longest + "x", false, 2, -1},  // one byte past the limit matches nothing
        {longest.substr(1), false, 2, -1},
        {"", false, 0, 3},
        {"", false, -1, 10},
        {"", false, -9, -1},
        {"ab", false, 1, 5},
        {"a", false, 1, -1},
        {"abcd", false, 1, -1},
        {"\xc3\xa9", false, 3, 6},
        {"\xc3", false, 3, -1},
        {"abc", false, 2, -1},
        {"abc", false, INT_MIN, -1},
        {"", true, 0, -1},
    };
    for (const UserInfoCase& c : cases) {
        const char* id = c.isNull ? nullptr : c.userID.c_str();
        EXPECT_EQ(db.FindByUserInfo(id, c.fingerIndex), c.position)
            << (c.isNull ? "(null)" : c.userID) << "/" << c.fingerIndex;
        EXPECT_EQ(db.FindByUserInfo(id, c.fingerIndex), ScanByUserInfo(db, id, c.fingerIndex));
    }
}

// After each removal, the first of the remaining duplicates takes over, at its new position.
struct RemovalStep {
    std::int32_t removed;
    std::int32_t firstSerialZero;
    std::int32_t firstSerialFour;
    std::int32_t firstUserA;  // user "a", finger 1
};

TEST_F(RecordIndexTest, RemovalHandsTheKeyToTheNextDuplicate) {
    CRecordList db;
    // position:       0  1  2  3  4  5  6
    const std::vector<std::pair<std::int32_t, const char*>> rows = {
        {0, "a"}, {4, "b"}, {0, "a"}, {4, "a"}, {0, "c"}, {7, "a"}, {0, "b"},
    };
    for (const auto& [serial, id] : rows) {
        db.AppendRecord(serial, id, 1, nullptr, 0, nullptr, 0, nullptr);
    }
    const std::vector<RemovalStep> steps = {
        {0, 1, 0, 1},    // list: 4b 0a 4a 0c 7a 0b
        {1, 2, 0, 1},    // list: 4b 4a 0c 7a 0b
        {0, 1, 0, 0},    // list: 4a 0c 7a 0b
        {0, 0, -1, 1},   // list: 0c 7a 0b
        {1, 0, -1, -1},  // list: 0c 0b
        {0, 0, -1, -1},  // list: 0b
        {0, -1, -1, -1},
    };
    for (const RemovalStep& s : steps) {
        SCOPED_TRACE("remove " + std::to_string(s.removed) + " of " +
                     std::to_string(db.recordCount));
        db.RemoveFromList(s.removed);
        ExpectPositionsNumbered(db);
        EXPECT_EQ(db.FindBySerial(0), s.firstSerialZero);
        EXPECT_EQ(db.FindBySerial(4), s.firstSerialFour);
        EXPECT_EQ(db.FindByUserInfo("a", 1), s.firstUserA);
        EXPECT_TRUE(IndexAgreesWithScan(db));
    }
}

// The add's read-back moves a record from serial 0 to the serial the table gave it.
struct SerialChangeCase {
    const char* name;
    std::vector<std::int32_t> serials;  // of the list before the change
    std::int32_t position;
    std::int32_t newSerial;
};

class SerialChangeTest : public RecordIndexTest,
                         public ::testing::WithParamInterface<SerialChangeCase> {};

TEST_P(SerialChangeTest, LookupsFollowTheNewSerial) {
    const SerialChangeCase& c = GetParam();
    CRecordList db;
    for (const std::int32_t serial : c.serials) {
        db.AppendRecord(serial, "u", 0, nullptr, 0, nullptr, 0, nullptr);
    }
    db.SetSerial(c.position, c.newSerial);
    EXPECT_EQ(db.records[c.position]->serial, c.newSerial);
    EXPECT_TRUE(IndexAgreesWithScan(db));
    EXPECT_EQ(db.FindBySerial(c.newSerial), ScanBySerial(db, c.newSerial));
}

INSTANTIATE_TEST_SUITE_P(
    RecordIndex, SerialChangeTest,
    ::testing::Values(SerialChangeCase{"LastOfManyZerosToNew", {0, 0, 0}, 2, 7},
                      SerialChangeCase{"FirstOfManyZerosToNew", {0, 0, 0}, 0, 7},
                      SerialChangeCase{"MiddleJoinsEarlierAndLaterDuplicates", {3, 0, 3}, 1, 3},
                      SerialChangeCase{"LastJoinsAGroupBeforeIt", {3, 3, 0}, 2, 3},
                      SerialChangeCase{"FirstJoinsAGroupAfterIt", {0, 3, 3}, 0, 3},
                      SerialChangeCase{"OnlyRecordToZero", {5}, 0, 0},
                      SerialChangeCase{"SameSerialAgain", {2, 2}, 1, 2},
                      SerialChangeCase{"ToUnset", {4, 0}, 1, -1}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(RecordIndexTest, UpdateInPlaceAndRestoreKeepTheKeys) {
    CRecordList db;
    for (int i = 0; i < 6; ++i) {
        db.AppendRecord(i % 3, i % 2 == 0 ? "even" : "odd", i % 4, nullptr, 0, nullptr, 0, "m");
    }
    // As an update does: new templates and memo, keys left unset, then a restore.
    const std::vector<std::uint8_t> t(300, 0x5A);
    FingerprintRecord* record = db.records[3];
    const FingerprintRecord previous = *record;
    ASSERT_TRUE(CRecordList::FillRecord(record, 3, -1, nullptr, -1, t.data(), 300,
                                                 t.data(), 200, "new memo"));
    EXPECT_TRUE(IndexAgreesWithScan(db));
    *record = previous;
    EXPECT_TRUE(IndexAgreesWithScan(db));
}

TEST_F(RecordIndexTest, ClearEmptiesTheIndexAndItFillsAgain) {
    CRecordList db;
    for (int i = 0; i < 40; ++i) {
        db.AppendRecord(i, "u", i, nullptr, 0, nullptr, 0, nullptr);
    }
    db.ClearRecords();
    EXPECT_EQ(db.recordIndex.records(), 0u);
    EXPECT_EQ(db.recordIndex.MemoryBytes(), 0u);
    EXPECT_EQ(db.FindBySerial(3), -1);
    EXPECT_EQ(db.FindByUserInfo("u", 3), -1);
    db.AppendRecord(3, "u", 3, nullptr, 0, nullptr, 0, nullptr);
    EXPECT_EQ(db.FindBySerial(3), 0);
    EXPECT_EQ(db.FindByUserInfo("u", 3), 0);
    EXPECT_TRUE(IndexAgreesWithScan(db));
}

// ---- Randomized against the scan --------------------------------------------------------

// One mixed step on the list: what the store does to it, drawn at random.
class RandomSteps {
  public:
    explicit RandomSteps(unsigned seed) : random_(seed) {}

    template <typename T>
    const T& Pick(const std::vector<T>& values) {
        return values[Below(values.size())];
    }
    std::size_t Below(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
    }
    std::int32_t Position(const CRecordList& db) {
        return static_cast<std::int32_t>(Below(static_cast<std::size_t>(db.recordCount)));
    }

    // Returns a name for the trace of a failure.
    std::string Step(CRecordList& db) {
        const std::size_t roll = Below(100);
        if (roll < 42 || db.recordCount == 0) {
            const std::int32_t serial = Pick(kSerials);
            const char* id = Pick(kUserIDs);
            const std::int32_t finger = Pick(kFingers);
            const std::int32_t position =
                db.AppendRecord(serial, id, finger, nullptr, 0, nullptr, 0, nullptr);
            EXPECT_EQ(position, db.recordCount - 1);
            return "append " + std::to_string(serial) + "/" + (id != nullptr ? id : "(null)") +
                   "/" + std::to_string(finger);
        }
        if (roll < 72) {
            // A few positions outside the list, which must change nothing.
            const std::int32_t position = Below(20) == 0 ? db.recordCount : Position(db);
            db.RemoveFromList(position);
            return "remove " + std::to_string(position);
        }
        if (roll < 86) {
            // Mostly the last record, as the add's read-back does; any position works too.
            const std::int32_t position = Below(2) == 0 ? db.recordCount - 1 : Position(db);
            const std::int32_t serial = Pick(kSerials);
            db.SetSerial(position, serial);
            return "serial " + std::to_string(position) + " := " + std::to_string(serial);
        }
        if (roll < 99) {
            const std::int32_t position = Position(db);
            FingerprintRecord* record = db.records[position];
            const FingerprintRecord previous = *record;
            const std::uint8_t bytes[4] = {1, 2, 3, 4};
            EXPECT_TRUE(CRecordList::FillRecord(record, position, -1, nullptr, -1, bytes,
                                                         4, nullptr, 0, "memo"));
            if (Below(2) == 0) {
                *record = previous;  // as a write that did not reach the table
            }
            return "update " + std::to_string(position);
        }
        db.ClearRecords();
        return "clear";
    }

  private:
    std::mt19937 random_;
};

class RandomizedIndexTest : public RecordIndexTest,
                            public ::testing::WithParamInterface<unsigned> {};

TEST_P(RandomizedIndexTest, EveryLookupMatchesTheScan) {
    RandomSteps steps(GetParam());
    CRecordList db;
    std::vector<std::string> recent;
    for (int i = 0; i < 4000; ++i) {
        const std::string done = steps.Step(db);
        recent.push_back(done);
        if (recent.size() > 8) {
            recent.erase(recent.begin());
        }
        const ::testing::AssertionResult agrees = IndexAgreesWithScan(db);
        if (!agrees) {
            std::string trace;
            for (const std::string& step : recent) {
                trace += "\n  " + step;
            }
            FAIL() << "after step " << i << " (last steps:" << trace << "): " << agrees.message();
        }
        ASSERT_TRUE(db.recordIndex.usable());
        ExpectPositionsNumbered(db);
        if (HasFatalFailure()) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RecordIndex, RandomizedIndexTest,
                         ::testing::Values(1u, 2u, 3u, 20240607u, 777u));

// The heap refusing memory at random moments: the index may turn itself off, but lookups
// stay right, and it comes back with a later append.
TEST_F(RecordIndexTest, HeapFailuresNeverMakeALookupWrong) {
    RandomSteps steps(99);
    CRecordList db;
    int turnedOff = 0;
    for (int i = 0; i < 3000; ++i) {
        ztd::heap::FailAfter(static_cast<int>(steps.Below(6)));
        try {
            steps.Step(db);
        } catch (const CMemoryException&) {
            // Only the append's own record or array; the list is as it was.
        }
        ztd::heap::FailAfter(-1);
        turnedOff += db.recordIndex.usable() ? 0 : 1;
        ASSERT_TRUE(IndexAgreesWithScan(db)) << "after step " << i;
        ExpectPositionsNumbered(db);
        if (HasFatalFailure()) {
            return;
        }
    }
    EXPECT_GT(turnedOff, 0) << "no failure reached the index";
    db.AppendRecord(1, "again", 0, nullptr, 0, nullptr, 0, nullptr);
    EXPECT_TRUE(db.recordIndex.usable());
    EXPECT_TRUE(IndexAgreesWithScan(db));
}

// A long list that grows past several rehashes and then shrinks back, so that slots move
// both ways, with many records sharing serial 0 as records added while no rowset is open do.
TEST_F(RecordIndexTest, GrowingAndShrinkingKeepsEveryLookupRight) {
    std::mt19937 random(5);
    CRecordList db;
    std::vector<std::int32_t> serials;
    for (int i = 0; i < 6000; ++i) {
        const std::int32_t serial = i % 3 == 0 ? 0 : i;
        const std::string id = "user" + std::to_string(i % 700);
        db.AppendRecord(serial, id.c_str(), i % 9, nullptr, 0, nullptr, 0, nullptr);
        serials.push_back(serial);
    }
    const std::size_t peak = db.recordIndex.MemoryBytes();
    auto check = [&db](std::int32_t serial, int finger) {
        const std::string id = "user" + std::to_string(serial % 700);
        EXPECT_EQ(db.FindBySerial(serial), ScanBySerial(db, serial)) << serial;
        EXPECT_EQ(db.FindByUserInfo(id.c_str(), finger), ScanByUserInfo(db, id.c_str(), finger))
            << id << "/" << finger;
    };
    while (db.recordCount > 5) {
        const auto position =
            std::uniform_int_distribution<std::int32_t>(0, db.recordCount - 1)(random);
        db.RemoveFromList(position);
        check(0, 0);
        check(static_cast<std::int32_t>(random() % 6000), static_cast<int>(random() % 9));
        if (db.recordCount % 500 == 0) {
            ASSERT_TRUE(IndexAgreesWithScan(db));
            for (std::int32_t serial = 0; serial < 6000; serial += 7) {
                check(serial, serial % 9);
            }
        }
        if (HasFailure()) {
            return;
        }
    }
    EXPECT_LT(db.recordIndex.MemoryBytes(), peak / 16) << "the slots were not given back";
    EXPECT_TRUE(IndexAgreesWithScan(db));
}

// ---- Memory -----------------------------------------------------------------------------

struct MemoryCase {
    const char* name;
    std::int32_t records;
    bool allSerialZero;
};

class IndexMemoryTest : public RecordIndexTest, public ::testing::WithParamInterface<MemoryCase> {};

// At most 5% of what the records themselves take, also just after the tables have doubled
// (28,673 and 114,689 keys are one past seven eighths of a power of two).
TEST_P(IndexMemoryTest, IndexCostsAtMostFivePercentOfTheRecords) {
    const MemoryCase& c = GetParam();
    CRecordList db;
    for (std::int32_t i = 0; i < c.records; ++i) {
        const std::string id = "U" + std::to_string(i / 10);
        ASSERT_GE(db.AppendRecord(c.allSerialZero ? 0 : i + 1, id.c_str(), i % 10, nullptr, 0,
                                  nullptr, 0, nullptr),
                  0);
    }
    ASSERT_TRUE(db.recordIndex.usable());
    const double recordBytes =
        static_cast<double>(c.records) * static_cast<double>(sizeof(FingerprintRecord));
    const double share = static_cast<double>(db.recordIndex.MemoryBytes()) / recordBytes;
    std::cout << c.records << " records of " << sizeof(FingerprintRecord) << " bytes: index "
              << db.recordIndex.MemoryBytes() << " bytes, " << share * 100 << "% of the records\n";
    EXPECT_LE(share, 0.05);
    EXPECT_EQ(db.FindBySerial(c.allSerialZero ? 0 : c.records),
              c.allSerialZero ? 0 : c.records - 1);
}

INSTANTIATE_TEST_SUITE_P(RecordIndex, IndexMemoryTest,
                         ::testing::Values(MemoryCase{"Records1000", 1000, false},
                                           MemoryCase{"JustAfterDoubling28673", 28673, false},
                                           MemoryCase{"JustAfterDoubling114689", 114689, false},
                                           MemoryCase{"Records100000", 100000, false},
                                           MemoryCase{"Records100000AllSerialZero", 100000, true}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// ---- Through the store on a real file ---------------------------------------------------

// A new SQLite file holding the table, made with the engine's own API.
std::string NewDatabase(const TempDir& dir) {
    const std::string path = dir.File("store.db");
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           "CREATE TABLE Fingerprints (Serial INTEGER PRIMARY KEY AUTOINCREMENT,"
                           " UserID TEXT NOT NULL, FingerIndex INTEGER NOT NULL, Template1 BLOB,"
                           " Template2 BLOB, Memo TEXT, UNIQUE (UserID, FingerIndex))",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    return "Data Source=" + path;
}

std::string UserOf(int i) {
    return "user" + std::to_string(i / 3);
}

std::int32_t AddSample(CFingerprintDatabase& store, int i) {
    const std::string id = UserOf(i);
    const std::vector<std::uint8_t> bytes(40, static_cast<std::uint8_t>(i));
    return store.AddRecord(id.c_str(), i % 3, bytes.data(), 40, nullptr, 0, "memo");
}

TEST_F(RecordIndexTest, StoreOperationsKeepTheIndexRight) {
    TempDir dir;
    const std::string connection = NewDatabase(dir);
    CFingerprintDatabase store;
    ASSERT_EQ(store.Open(connection.c_str(), nullptr, nullptr), 1);
    for (int i = 0; i < 30; ++i) {
        const std::int32_t position = AddSample(store, i);
        ASSERT_EQ(position, i);
        // The read-back gave the record its serial: the index knows it at once.
        const std::int32_t serial = store.At(position).serial;
        EXPECT_GT(serial, 0);
        EXPECT_EQ(store.FindBySerial(serial), position);
        EXPECT_EQ(store.FindBySerial(0), -1);
        EXPECT_EQ(store.FindByUserInfo(UserOf(i).c_str(), i % 3), position);
    }
    const std::uint8_t t[3] = {9, 9, 9};
    EXPECT_EQ(store.UpdateBySerial(store.At(4).serial, t, 3, nullptr, 0, "changed"), 1);
    EXPECT_EQ(store.UpdateByUserInfo("user2", 1, t, 3, nullptr, 0, nullptr), 1);
    EXPECT_EQ(store.RemoveBySerial(store.At(10).serial), 1);
    EXPECT_EQ(store.RemoveByUserInfo("user0", 0), 1);
    EXPECT_EQ(store.RemoveByUserID("user5"), 1);
    ExpectPositionsNumbered(store.list());
    std::vector<std::int32_t> serials;
    for (std::int32_t i = 0; i < store.Count(); ++i) {
        serials.push_back(store.At(i).serial);
        EXPECT_EQ(store.FindBySerial(store.At(i).serial), i);
        EXPECT_EQ(store.FindByUserInfo(store.At(i).userID, store.At(i).fingerIndex), i);
    }
    EXPECT_TRUE(IndexAgreesWithScan(store.list()));

    // The load fills the index as it appends.
    ASSERT_EQ(store.Open(connection.c_str(), nullptr, nullptr), 1);
    ASSERT_EQ(store.Count(), static_cast<std::int32_t>(serials.size()));
    for (std::int32_t i = 0; i < store.Count(); ++i) {
        EXPECT_EQ(store.FindBySerial(serials[static_cast<std::size_t>(i)]), i);
        EXPECT_EQ(store.FindByUserInfo(store.At(i).userID, store.At(i).fingerIndex), i);
    }
    EXPECT_TRUE(IndexAgreesWithScan(store.list()));

    EXPECT_EQ(store.RemoveAllRecords(), 1);
    EXPECT_EQ(store.FindBySerial(serials[0]), -1);
    EXPECT_EQ(store.list().recordIndex.records(), 0u);
    EXPECT_EQ(AddSample(store, 1), 0);
    EXPECT_EQ(store.FindByUserInfo("user0", 1), 0);
    EXPECT_EQ(store.FindBySerial(store.At(0).serial), 0);
}

// A store whose rowset is not open keeps its adds in the list with serial 0, any number of
// them; each lookup of serial 0 gives the first that is left.
TEST_F(RecordIndexTest, AddsWithoutARowsetShareSerialZero) {
    CFingerprintDatabase store;
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(AddSample(store, i), i);
    }
    std::mt19937 random(11);
    while (store.Count() > 0) {
        EXPECT_EQ(store.FindBySerial(0), 0);
        const auto position =
            std::uniform_int_distribution<std::int32_t>(0, store.Count() - 1)(random);
        EXPECT_EQ(store.RemoveAt(position), 1);
        ASSERT_TRUE(IndexAgreesWithScan(store.list()));
    }
    EXPECT_EQ(store.FindBySerial(0), -1);
}

// ---- The data-access shortcuts that keep the store near the raw engine ------------------
//
// The benchmark's fixes skip work that the engine would repeat: a keyset opened after a full
// scan takes the scan's keys, an insert whose stored row is known is not read back, a row is
// located from the first one without reading that one, and an update writes only what an
// update can change. Each must give what the long way gave.

using ztd::ado::ColumnWrite;
using ztd::ado::Row;
using ztd::ado::Value;

// A handle of the engine's own, to set up files and to see what reached them.
class RawFile {
  public:
    explicit RawFile(const std::string& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        sqlite3_busy_timeout(db_, 5000);
    }
    ~RawFile() { sqlite3_close(db_); }
    RawFile(const RawFile&) = delete;
    RawFile& operator=(const RawFile&) = delete;

    void Exec(const std::string& sql) {
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
            << sql << ": " << (message != nullptr ? message : "");
        sqlite3_free(message);
    }
    // Every row of `sql`, its columns described as the tests below describe values.
    std::vector<std::string> Rows(const std::string& sql) {
        std::vector<std::string> rows;
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
        while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                row += (i == 0 ? "" : " | ") + DescribeColumn(statement, i);
            }
            rows.push_back(row);
        }
        sqlite3_finalize(statement);
        return rows;
    }

  private:
    static std::string DescribeColumn(sqlite3_stmt* statement, int i) {
        switch (sqlite3_column_type(statement, i)) {
            case SQLITE_NULL:
                return "null";
            case SQLITE_INTEGER:
                return "int " + std::to_string(sqlite3_column_int64(statement, i));
            case SQLITE_BLOB:
                return "blob " + std::to_string(sqlite3_column_bytes(statement, i));
            default:
                return "text '" +
                       std::string(
                           reinterpret_cast<const char*>(sqlite3_column_text(statement, i))) +
                       "'";
        }
    }

    sqlite3* db_ = nullptr;
};

std::string Describe(const Value& value) {
    switch (value.kind) {
        case Value::Kind::Null:
            return "null";
        case Value::Kind::Integer:
            return "int " + std::to_string(value.integer);
        case Value::Kind::Binary:
            return "blob " + std::to_string(value.bytes.size());
        case Value::Kind::Text:
            break;
    }
    return "text '" + value.bytes + "'";
}

std::string Describe(const Row& row) {
    std::string described;
    for (std::size_t i = 0; i < row.size(); ++i) {
        described += (i == 0 ? "" : " | ") + Describe(row[i]);
    }
    return described;
}

using provider_test::Blob;
using provider_test::Int;
using provider_test::Txt;

class DataAccessTest : public RecordIndexTest {
  protected:
    DataAccessTest() : path_(dir_.File("access.db")), raw_(path_) {}

    std::unique_ptr<ztd::ado::ProviderConnection> Connect() {
        return ztd::ado::OpenProviderConnection(
            ztd::ado::ConnectionString::Parse("Data Source=" + path_), nullptr, nullptr);
    }

    TempDir dir_;
    std::string path_;
    RawFile raw_;
};

constexpr char kStoreTable[] =
    "CREATE TABLE Fingerprints (Serial INTEGER PRIMARY KEY AUTOINCREMENT, UserID TEXT NOT NULL,"
    " FingerIndex INTEGER NOT NULL, Template1 BLOB, Template2 BLOB, Memo TEXT,"
    " UNIQUE (UserID, FingerIndex))";

void FillStoreTable(RawFile& raw, int rows) {
    raw.Exec(kStoreTable);
    for (int i = 0; i < rows; ++i) {
        raw.Exec("INSERT INTO Fingerprints (UserID, FingerIndex, Template1) VALUES ('u" +
                 std::to_string(i) + "', 0, x'0102')");
    }
}

std::vector<std::int64_t> ReadAll(ztd::ado::TableAccess& table, std::size_t limit = SIZE_MAX) {
    std::unique_ptr<ztd::ado::RowStream> stream = table.ScanRows();
    std::vector<std::int64_t> keys;
    std::int64_t key = 0;
    Row row;
    while (keys.size() < limit && stream->Next(key, row)) {
        keys.push_back(key);
    }
    return keys;
}

// What happens between a full scan and the keyset's keys, and the keys the keyset must get.
struct KeysAfterScanCase {
    const char* name;
    const char* otherConnection;  // run on another connection after the scan, or null
    bool ownInsert;               // an insert through the table itself after the scan
    std::size_t scanLimit;        // rows the scan reads before it stops
    std::vector<std::int64_t> keys;
};

class KeysAfterScanTest : public DataAccessTest,
                          public ::testing::WithParamInterface<KeysAfterScanCase> {};

TEST_P(KeysAfterScanTest, KeysetGetsTheTableAsItIsNow) {
    const KeysAfterScanCase& c = GetParam();
    FillStoreTable(raw_, 4);
    auto connection = Connect();
    auto table = connection->OpenTable("Fingerprints");
    const std::vector<std::int64_t> scanned = ReadAll(*table, c.scanLimit);
    EXPECT_EQ(scanned.size(), std::min<std::size_t>(4, c.scanLimit));
    if (c.otherConnection != nullptr) {
        RawFile other(path_);
        other.Exec(c.otherConnection);
    }
    if (c.ownInsert) {
        Row stored;
        table->Insert({{2, Txt("own")}, {3, Int(1)}}, stored);
    }
    // A keyset opens its own table, as the store's rowset does.
    auto keysetTable = connection->OpenTable("Fingerprints");
    EXPECT_EQ(keysetTable->ScanKeys(), c.keys);
    // Taken once: the next keyset reads the table again.
    EXPECT_EQ(keysetTable->ScanKeys(), c.keys);
}

INSTANTIATE_TEST_SUITE_P(
    RecordIndex, KeysAfterScanTest,
    ::testing::Values(KeysAfterScanCase{"NothingChanged", nullptr, false, SIZE_MAX, {1, 2, 3, 4}},
                      KeysAfterScanCase{"OwnInsert", nullptr, true, SIZE_MAX, {1, 2, 3, 4, 5}},
                      KeysAfterScanCase{
                          "OtherConnectionInserts",
                          "INSERT INTO Fingerprints (UserID, FingerIndex) VALUES ('x', 1)",
                          false,
                          SIZE_MAX,
                          {1, 2, 3, 4, 5}},
                      KeysAfterScanCase{"OtherConnectionDeletes",
                                        "DELETE FROM Fingerprints WHERE Serial = 2",
                                        false,
                                        SIZE_MAX,
                                        {1, 3, 4}},
                      KeysAfterScanCase{"OtherConnectionChangesNoRow",
                                        "UPDATE Fingerprints SET Memo = 'm' WHERE Serial = 3",
                                        false,
                                        SIZE_MAX,
                                        {1, 2, 3, 4}},
                      KeysAfterScanCase{"SchemaChanged",
                                        "CREATE INDEX ByMemo ON Fingerprints (Memo)",
                                        false,
                                        SIZE_MAX,
                                        {1, 2, 3, 4}},
                      KeysAfterScanCase{"ScanStoppedEarly", nullptr, false, 2, {1, 2, 3, 4}},
                      KeysAfterScanCase{"ScanStoppedEarlyThenDeleted",
                                        "DELETE FROM Fingerprints WHERE Serial = 4",
                                        false,
                                        2,
                                        {1, 2, 3}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(DataAccessTest, KeysOfOneTableAreNotHandedToAnother) {
    FillStoreTable(raw_, 3);
    raw_.Exec("CREATE TABLE Other (Name TEXT)");
    raw_.Exec("INSERT INTO Other (Name) VALUES ('a'), ('b')");
    auto connection = Connect();
    auto fingerprints = connection->OpenTable("Fingerprints");
    ReadAll(*fingerprints);
    auto other = connection->OpenTable("Other");
    EXPECT_EQ(other->ScanKeys(), (std::vector<std::int64_t>{1, 2}));
}

// An insert hands back the row as the engine stored it, whether or not it was read back:
// each case inserts three times (the first insert reads back and checks; later ones may
// not), and every stored row must be the row a query of the file shows.
struct StoredRowCase {
    const char* name;
    const char* schema;  // of table T
    std::vector<ColumnWrite> values;
    bool emptiedAfterEach;
    // Written by the third insert instead, when given: a value that the column's affinity
    // converts, after two that it kept.
    std::vector<ColumnWrite> lastValues = {};
};

class StoredRowTest : public DataAccessTest, public ::testing::WithParamInterface<StoredRowCase> {};

TEST_P(StoredRowTest, InsertHandsBackWhatTheFileHolds) {
    const StoredRowCase& c = GetParam();
    raw_.Exec(c.schema);
    auto connection = Connect();
    auto table = connection->OpenTable("T");
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("insert " + std::to_string(i + 1));
        Row stored;
        const std::int64_t key =
            table->Insert(i == 2 && !c.lastValues.empty() ? c.lastValues : c.values, stored);
        const std::vector<std::string> inFile =
            raw_.Rows("SELECT * FROM T WHERE rowid = " + std::to_string(key));
        ASSERT_EQ(inFile.size(), 1u);
        EXPECT_EQ(Describe(stored), inFile[0]);
        if (c.emptiedAfterEach) {
            raw_.Exec("DELETE FROM T");  // the same values again would break a unique key
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    RecordIndex, StoredRowTest,
    ::testing::Values(
        StoredRowCase{"StoreTable",
                      "CREATE TABLE T (Serial INTEGER PRIMARY KEY AUTOINCREMENT, UserID TEXT NOT"
                      " NULL, FingerIndex INTEGER NOT NULL, Template1 BLOB, Template2 BLOB,"
                      " Memo TEXT, UNIQUE (UserID, FingerIndex))",
                      {{2, Txt("u")}, {3, Int(6)}, {4, Blob("ab")}, {5, Blob("")}, {6, Txt("")}},
                      true},
        StoredRowCase{"UniqueColumn",
                      "CREATE TABLE T (Id INTEGER PRIMARY KEY, Name TEXT UNIQUE)",
                      {{2, Txt("same")}},
                      true},
        StoredRowCase{"TextIntoIntegerColumnBecomesANumber",
                      "CREATE TABLE T (Id INTEGER PRIMARY KEY, N INTEGER)",
                      {{2, Txt("12")}},
                      false},
        StoredRowCase{"TextKeptThenANumericText",
                      "CREATE TABLE T (Id INTEGER PRIMARY KEY, N INTEGER)",
                      {{2, Txt("abc")}},
                      false,
                      {{2, Txt("12")}}},
        StoredRowCase{"IntegerIntoTextColumnBecomesText",
                      "CREATE TABLE T (Id INTEGER PRIMARY KEY, S TEXT)",
                      {{2, Int(7)}},
                      false},
        StoredRowCase{"NullKeptThenNullForTheKey",
                      "CREATE TABLE T (Id INTEGER PRIMARY KEY, S TEXT)",
                      {{1, Int(9)}, {2, Value{}}},
                      true,
                      {{1, Value{}}, {2, Txt("s")}}},
        StoredRowCase{"ColumnLeftToItsDefault",
                      "CREATE TABLE T (Id INTEGER PRIMARY KEY, S TEXT, D TEXT DEFAULT 'dflt')",
                      {{2, Txt("s")}},
                      false},
        StoredRowCase{"KeyColumnWritten",
                      "CREATE TABLE T (Id INTEGER PRIMARY KEY, S TEXT)",
                      {{1, Int(40)}, {2, Txt("s")}},
                      true},
        StoredRowCase{"DescendingKeyIsNoRowid",
                      "CREATE TABLE T (Id INTEGER PRIMARY KEY DESC, S TEXT)",
                      {{2, Txt("s")}},
                      false},
        StoredRowCase{"NoKeyColumn",
                      "CREATE TABLE T (A TEXT, B BLOB)",
                      {{1, Txt("a")}, {2, Blob("b")}},
                      false},
        StoredRowCase{"GeneratedColumn",
                      "CREATE TABLE T (Id INTEGER PRIMARY KEY, A INTEGER,"
                      " B INTEGER GENERATED ALWAYS AS (A * 2))",
                      {{2, Int(21)}},
                      false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// A trigger that another connection adds after the inserts have stopped reading back still
// makes an insert that it skips fail, as it did when every insert read its row back.
TEST_F(DataAccessTest, TriggerAddedLaterStillReportsASkippedInsert) {
    raw_.Exec(kStoreTable);
    auto connection = Connect();
    auto table = connection->OpenTable("Fingerprints");
    // Every column but the serial, as the store writes them.
    const auto row = [](const char* user) {
        return std::vector<ColumnWrite>{
            {2, Txt(user)}, {3, Int(1)}, {4, Blob("t")}, {5, Blob("")}, {6, Txt("m")}};
    };
    Row stored;
    table->Insert(row("a"), stored);
    table->Insert(row("b"), stored);
    raw_.Exec("CREATE TRIGGER Skip BEFORE INSERT ON Fingerprints BEGIN SELECT RAISE(IGNORE); END");
    EXPECT_THROW(table->Insert(row("c"), stored), ztd::ado::ProviderError);
    EXPECT_EQ(raw_.Rows("SELECT COUNT(*) FROM Fingerprints"), std::vector<std::string>{"int 2"});
    raw_.Exec("DROP TRIGGER Skip");
    EXPECT_EQ(table->Insert(row("d"), stored), 3);
    EXPECT_EQ(Describe(stored), raw_.Rows("SELECT * FROM Fingerprints WHERE Serial = 3")[0]);
}

// Rows are located from the first one on, whatever row a locate before made current, and an
// update writes the templates and the memo only: a trigger refusing any write of the user ID
// or the finger index never fires.
TEST_F(DataAccessTest, StoreFindsRowsBehindTheCurrentOneAndWritesNoKeys) {
    raw_.Exec(kStoreTable);
    CFingerprintDatabase store;
    MessageCapture capture;
    ASSERT_EQ(store.Open(("Data Source=" + path_).c_str(), nullptr, nullptr), 1);
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(AddSample(store, i), i);
    }
    raw_.Exec(
        "CREATE TRIGGER KeysKept BEFORE UPDATE OF UserID, FingerIndex ON Fingerprints"
        " BEGIN SELECT RAISE(ABORT, 'a key was written'); END");
    const std::uint8_t bytes[2] = {7, 7};
    for (const int position : {5, 0, 3, 1, 4, 2}) {
        const std::int32_t serial = store.At(position).serial;
        const std::string memo = "memo of " + std::to_string(serial);
        EXPECT_EQ(store.UpdateBySerial(serial, bytes, 2, nullptr, 0, memo.c_str()), 1) << serial;
        EXPECT_EQ(
            raw_.Rows("SELECT Memo FROM Fingerprints WHERE Serial = " + std::to_string(serial)),
            std::vector<std::string>{"text '" + memo + "'"});
    }
    for (const int serial : {6, 1, 4}) {
        EXPECT_EQ(store.RemoveBySerial(serial), 1) << serial;
    }
    EXPECT_EQ(raw_.Rows("SELECT Serial FROM Fingerprints"),
              (std::vector<std::string>{"int 2", "int 3", "int 5"}));
    EXPECT_TRUE(capture.texts().empty());
    EXPECT_TRUE(IndexAgreesWithScan(store.list()));
}

}  // namespace
