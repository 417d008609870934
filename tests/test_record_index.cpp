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
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "platform/heap.h"
#include "platform/mfc/exception.h"
#include "store/fingerprint_database.h"
#include "support/fingerprint_file.h"
#include "support/message_capture.h"
#include "support/temp_dir.h"
#include "support/test_schemas.h"

namespace {

// The lookups as the list answered them before it had an index.
std::int32_t ScanBySerial(const CRecordList& db, std::int32_t serial) {
    for (std::int32_t i = 0; i < db.count(); ++i) {
        if (db.At(i)->serial == serial) {
            return i;
        }
    }
    return -1;
}

std::int32_t ScanByUserInfo(const CRecordList& db, const char* userID, std::int32_t fingerIndex) {
    if (userID == nullptr) {
        return -1;
    }
    for (std::int32_t i = 0; i < db.count(); ++i) {
        if (db.At(i)->fingerIndex == fingerIndex && std::strcmp(db.At(i)->userID, userID) == 0) {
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
        db.recordIndex.records() != static_cast<std::size_t>(db.count())) {
        return ::testing::AssertionFailure() << "the index holds " << db.recordIndex.records()
                                             << " records, the list " << db.count();
    }
    return ::testing::AssertionSuccess();
}

// Each record is found at its position, and the order keys grow along the list.
void ExpectPositionsNumbered(const CRecordList& db) {
    for (std::int32_t i = 0; i < db.count(); ++i) {
        ASSERT_EQ(db.PositionOf(db.At(i)), i);
        if (i > 0) {
            ASSERT_LT(db.At(i - 1)->index, db.At(i)->index) << "at " << i;
        }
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
        SCOPED_TRACE("remove " + std::to_string(s.removed) + " of " + std::to_string(db.count()));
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
    EXPECT_EQ(db.At(c.position)->serial, c.newSerial);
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
    FingerprintRecord* record = db.At(3);
    const FingerprintRecord previous = *record;
    ASSERT_TRUE(CRecordList::FillRecord(record, 3, -1, nullptr, -1, t.data(), 300, t.data(), 200,
                                        "new memo"));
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
        return static_cast<std::int32_t>(Below(static_cast<std::size_t>(db.count())));
    }

    // Returns a name for the trace of a failure.
    std::string Step(CRecordList& db) {
        const std::size_t roll = Below(100);
        if (roll < 42 || db.count() == 0) {
            const std::int32_t serial = Pick(kSerials);
            const char* id = Pick(kUserIDs);
            const std::int32_t finger = Pick(kFingers);
            const std::int32_t position =
                db.AppendRecord(serial, id, finger, nullptr, 0, nullptr, 0, nullptr);
            EXPECT_EQ(position, db.count() - 1);
            return "append " + std::to_string(serial) + "/" + (id != nullptr ? id : "(null)") +
                   "/" + std::to_string(finger);
        }
        if (roll < 72) {
            // A few positions outside the list, which must change nothing.
            const std::int32_t position = Below(20) == 0 ? db.count() : Position(db);
            db.RemoveFromList(position);
            return "remove " + std::to_string(position);
        }
        if (roll < 86) {
            // Mostly the last record, as the add's read-back does; any position works too.
            const std::int32_t position = Below(2) == 0 ? db.count() - 1 : Position(db);
            const std::int32_t serial = Pick(kSerials);
            db.SetSerial(position, serial);
            return "serial " + std::to_string(position) + " := " + std::to_string(serial);
        }
        if (roll < 99) {
            const std::int32_t position = Position(db);
            FingerprintRecord* record = db.At(position);
            const FingerprintRecord previous = *record;
            const std::uint8_t bytes[4] = {1, 2, 3, 4};
            EXPECT_TRUE(CRecordList::FillRecord(record, record->index, -1, nullptr, -1, bytes, 4,
                                                nullptr, 0, "memo"));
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

// A seed, and the pointers per block of the list: small blocks reach many blocks, and so
// their merging and dropping, with a few hundred records.
class RandomizedIndexTest
    : public RecordIndexTest,
      public ::testing::WithParamInterface<std::tuple<unsigned, std::int32_t>> {
protected:
    unsigned Seed() const { return std::get<0>(GetParam()); }
    std::int32_t BlockSlots() const { return std::get<1>(GetParam()); }
};

TEST_P(RandomizedIndexTest, EveryLookupMatchesTheScan) {
    RandomSteps steps(Seed());
    CRecordList db(BlockSlots());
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
                         ::testing::Combine(::testing::Values(1u, 2u, 3u, 20240607u, 777u),
                                            ::testing::Values(2, 8, CRecordList::kBlockSlots)));

// Removals at random positions, many of them in the middle of a long list, against a plain
// array that knows nothing of the list: the order, every field that says where a record is and
// what it is, and every lookup's first match must be the array's.
TEST_P(RandomizedIndexTest, RemovalsAtRandomPositionsMatchAPlainArray) {
    struct Model {
        std::int32_t serial;
        std::string userID;
        std::int32_t fingerIndex;
    };
    std::mt19937 random(Seed());
    const auto below = [&random](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    CRecordList db(BlockSlots());
    std::vector<Model> model;
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        // Grows to a few hundred records, so that most removals close up a long tail.
        if (model.size() < 50 || below(100) < 55) {
            const std::int32_t serial = kSerials[below(kSerials.size())];
            const char* id = kUserIDs[below(kUserIDs.size())];
            const std::int32_t finger = kFingers[below(kFingers.size())];
            ASSERT_EQ(db.AppendRecord(serial, id, finger, nullptr, 0, nullptr, 0, nullptr),
                      static_cast<std::int32_t>(model.size()));
            // Negative numbers and a null text leave a new record's initial values.
            model.push_back(
                {serial < 0 ? -1 : serial, id != nullptr ? id : "", finger < 0 ? -1 : finger});
        } else {
            const std::size_t position = below(model.size());
            db.RemoveFromList(static_cast<std::int32_t>(position));
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(position));
        }
        ASSERT_EQ(db.count(), static_cast<std::int32_t>(model.size()));
        for (std::size_t i = 0; i < model.size(); ++i) {
            const FingerprintRecord& record = *db.At(i);
            ASSERT_EQ(db.PositionOf(&record), static_cast<std::int32_t>(i));
            ASSERT_EQ(record.serial, model[i].serial) << "at " << i;
            ASSERT_EQ(std::string(record.userID), model[i].userID) << "at " << i;
            ASSERT_EQ(record.fingerIndex, model[i].fingerIndex) << "at " << i;
        }
        for (const std::int32_t serial : kProbeSerials) {
            std::int32_t expected = -1;
            for (std::size_t i = 0; i < model.size() && expected < 0; ++i) {
                expected = model[i].serial == serial ? static_cast<std::int32_t>(i) : -1;
            }
            ASSERT_EQ(db.FindBySerial(serial), expected) << "serial " << serial;
        }
        for (const char* userID : kProbeUserIDs) {
            for (const std::int32_t finger : kProbeFingers) {
                std::int32_t expected = -1;
                for (std::size_t i = 0; userID != nullptr && i < model.size() && expected < 0;
                     ++i) {
                    expected = model[i].fingerIndex == finger && model[i].userID == userID
                                   ? static_cast<std::int32_t>(i)
                                   : -1;
                }
                ASSERT_EQ(db.FindByUserInfo(userID, finger), expected)
                    << (userID != nullptr ? userID : "(null)") << "/" << finger;
            }
        }
    }
}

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
    while (db.count() > 5) {
        const auto position =
            std::uniform_int_distribution<std::int32_t>(0, db.count() - 1)(random);
        db.RemoveFromList(position);
        check(0, 0);
        check(static_cast<std::int32_t>(random() % 6000), static_cast<int>(random() % 9));
        if (db.count() % 500 == 0) {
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

// Printed by name: gtest would print the case's bytes, padding (uninitialized) included.
void PrintTo(const MemoryCase& c, std::ostream* out) {
    *out << c.name;
}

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
    EXPECT_EQ(sqlite3_exec(db, ZTD_SQLITE_SCHEMA, nullptr, nullptr, nullptr), SQLITE_OK);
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

// ---- The store's changes on a real file ------------------------------------------------
//
// The provider's own shortcuts are in the provider suites; here the store's: a row is
// located from the first one without reading that one, and an update writes only what an
// update can change.

class DataAccessTest : public RecordIndexTest {
protected:
    DataAccessTest() : file_(dir_.File("access.db"), store_test::kCheckedSchema) {}

    TempDir dir_;
    store_test::FingerprintFile file_;
};

// Rows are located from the first one on, whatever row a locate before made current, and an
// update writes the templates and the memo only: a trigger refusing any write of the user ID
// or the finger index never fires.
TEST_F(DataAccessTest, StoreFindsRowsBehindTheCurrentOneAndWritesNoKeys) {
    CFingerprintDatabase store;
    MessageCapture capture;
    ASSERT_EQ(store.Open(file_.ConnectionString().c_str(), nullptr, nullptr), 1);
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(AddSample(store, i), i);
    }
    file_.Exec(
        "CREATE TRIGGER KeysKept BEFORE UPDATE OF UserID, FingerIndex ON Fingerprints"
        " BEGIN SELECT RAISE(ABORT, 'a key was written'); END");
    const std::uint8_t bytes[2] = {7, 7};
    for (const int position : {5, 0, 3, 1, 4, 2}) {
        const std::int32_t serial = store.At(position).serial;
        const std::string memo = "memo of " + std::to_string(serial);
        EXPECT_EQ(store.UpdateBySerial(serial, bytes, 2, nullptr, 0, memo.c_str()), 1) << serial;
        EXPECT_EQ(file_.Count("Serial = " + std::to_string(serial) + " AND Memo = '" + memo + "'"),
                  1);
    }
    for (const int serial : {6, 1, 4}) {
        EXPECT_EQ(store.RemoveBySerial(serial), 1) << serial;
    }
    std::vector<std::int64_t> serials;
    for (const store_test::Entry& entry : file_.Rows()) {
        serials.push_back(entry.serial);
    }
    EXPECT_EQ(serials, (std::vector<std::int64_t>{2, 3, 5}));
    EXPECT_TRUE(capture.texts().empty());
    EXPECT_TRUE(IndexAgreesWithScan(store.list()));
}

}  // namespace
