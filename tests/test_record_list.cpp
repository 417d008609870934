/*
 * Exercises CRecordList, a growable array of pointers to FingerprintRecord, from creating single
 * records through filling, appending, searching and removing to clearing. Most tests build a list
 * with AppendNumbered, make one call, then compare serials, capacity and the structural rules in
 * ExpectConsistent. Calls that should fail are bracketed by a ListSnapshot taken before and
 * compared after. Out-of-memory paths are driven by ztd::heap::FailAfter, whose setting outlives
 * the call that made it, so it has to be disarmed before later code allocates. Limits, growth
 * steps and fill rules are tables run as parameterised tests.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/heap.h"
#include "platform/mfc/exception.h"
#include "store/record_list.h"
#include "support/message_capture.h"

namespace {

using Record = FingerprintRecord;

// Disarms any injected heap failure, so that one test cannot break the next.
class RecordListTest : public ::testing::Test {
protected:
    // Runs even when a fatal assertion leaves a test early, so a failure armed just before that
    // point does not reach the next test.
    void TearDown() override { ztd::heap::FailAfter(-1); }
};

// True when an armed heap failure has not been used up yet; disarms it either way.
bool HeapFailureStillArmed() {
    // With FailAfter(0) pending, this one-byte request is the one that fails and returns null. If
    // the code under test already consumed the failure, the probe succeeds and has to be freed.
    // Call this only while a failure armed with 0 is in question; a larger count would let the
    // probe through.
    void* probe = ztd::heap::Allocate(1);
    ztd::heap::Free(probe);
    ztd::heap::FailAfter(-1);
    return probe == nullptr;
}

// Gives each buffer a recognisable ramp, so shifted or mixed-up copies differ. Values wrap at 256:
// Bytes(1024, 0xC0) starts at 192 and reaches 0 again at position 64.
std::vector<std::uint8_t> Bytes(std::size_t size, std::uint8_t first) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return bytes;
}

// Compares every field, whole buffers included, so that a stray write past a text or a
// template shows up under the field's name.
::testing::AssertionResult SameRecord(const Record& actual, const Record& expected) {
    // Fields are compared one by one rather than with a single memcmp over the struct, because
    // padding bytes between fields may differ in equal records. All mismatches are collected, so
    // one failure message names every differing field.
    std::string diff;
    auto check = [&diff](bool same, const char* field) {
        if (!same) {
            diff += std::string(" ") + field;
        }
    };
    check(actual.index == expected.index, "index");
    check(actual.serial == expected.serial, "serial");
    check(std::memcmp(actual.userID, expected.userID, sizeof actual.userID) == 0, "userID");
    check(actual.userIDLength == expected.userIDLength, "userIDLength");
    check(actual.fingerIndex == expected.fingerIndex, "fingerIndex");
    check(std::memcmp(actual.template1, expected.template1, sizeof actual.template1) == 0,
          "template1");
    check(actual.template1Size == expected.template1Size, "template1Size");
    check(std::memcmp(actual.template2, expected.template2, sizeof actual.template2) == 0,
          "template2");
    check(actual.template2Size == expected.template2Size, "template2Size");
    check(std::memcmp(actual.memo, expected.memo, sizeof actual.memo) == 0, "memo");
    check(actual.memoLength == expected.memoLength, "memoLength");
    if (diff.empty()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "fields differ:" << diff;
}

// Owns a record from NewRecord for the length of a test.
struct OwnedRecord {
    OwnedRecord() : record(CRecordList::NewRecord()) {}
    ~OwnedRecord() { CRecordList::FreeRecord(record); }
    // A copy would hold the same pointer, and both destructors would then free it.
    OwnedRecord(const OwnedRecord&) = delete;
    OwnedRecord& operator=(const OwnedRecord&) = delete;
    Record* record;
};

// The list's structure and the records it holds, to prove that a failed call changed nothing.
struct ListSnapshot {
    // Must be built while every slot below recordCount holds a valid record, since each one is
    // dereferenced. Records are copied by value to detect changes made in place, while the raw
    // pointers detect a record that was swapped for an equal one. The snapshot owns none of the
    // originals.
    explicit ListSnapshot(const CRecordList& db)
        : records(db.records), capacity(db.capacity), recordCount(db.recordCount) {
        for (std::int32_t i = 0; i < db.recordCount; ++i) {
            pointers.push_back(db.records[i]);
            contents.push_back(*db.records[i]);
        }
    }

    void ExpectUnchanged(const CRecordList& db) const {
        EXPECT_EQ(db.records, records);
        EXPECT_EQ(db.capacity, capacity);
        // Fatal, because the loop below indexes the list with the old count and would read past
        // the end if the list had become shorter. The assertion leaves only this helper; the
        // calling test carries on.
        ASSERT_EQ(db.recordCount, recordCount);
        for (std::int32_t i = 0; i < recordCount; ++i) {
            EXPECT_EQ(db.records[i], pointers[static_cast<std::size_t>(i)]) << "slot " << i;
            EXPECT_TRUE(SameRecord(*db.records[i], contents[static_cast<std::size_t>(i)]))
                << "slot " << i;
        }
    }

    Record** records;
    std::int32_t capacity;
    std::int32_t recordCount;
    std::vector<Record*> pointers;
    std::vector<Record> contents;
};

// States the rules that hold between calls: the count never exceeds the capacity, the array
// pointer is null exactly when the capacity is 0, and each used slot holds a record whose index
// equals its position. The last rule is what makes renumbering after a removal necessary.
void ExpectConsistent(const CRecordList& db) {
    EXPECT_GE(db.recordCount, 0);
    EXPECT_LE(db.recordCount, db.capacity);
    EXPECT_EQ(db.records == nullptr, db.capacity == 0);
    for (std::int32_t i = 0; i < db.recordCount; ++i) {
        ASSERT_NE(db.records[i], nullptr) << "slot " << i;
        EXPECT_EQ(db.records[i]->index, i) << "slot " << i;
    }
}

// Reduces the list to its serials, which is enough to check order and membership after appends and
// removals, because AppendNumbered gives each record of a fresh list a different serial.
std::vector<std::int32_t> Serials(const CRecordList& db) {
    std::vector<std::int32_t> serials;
    for (std::int32_t i = 0; i < db.recordCount; ++i) {
        serials.push_back(db.records[i]->serial);
    }
    return serials;
}

// Appends records whose serial is their append order: 0, 1, 2, ...
void AppendNumbered(CRecordList& db, int count) {
    for (int i = 0; i < count; ++i) {
        // Name and serial come from the current count, not from i, so repeated calls continue the
        // numbering: after two records the next call adds user2 with serial 2. After a removal the
        // count is lower, so a serial can occur twice.
        const std::string id = "user" + std::to_string(db.recordCount);
        ASSERT_GE(db.AppendRecord(db.recordCount, id.c_str(), 0, nullptr, 0, nullptr, 0, nullptr),
                  0);
    }
}

// ---- NewRecord / FreeRecord -------------------------------------------------------------

TEST_F(RecordListTest, NewRecordStartsEmptyWithUnsetNumbers) {
    // In a fresh record -1 marks index, serial and finger as unset, because 0 is a legitimate
    // stored value for them. Everything else, including the full text and template buffers, is
    // zero.
    OwnedRecord owned;
    Record expected;
    std::memset(&expected, 0, sizeof expected);
    expected.index = -1;
    expected.serial = -1;
    expected.fingerIndex = -1;
    EXPECT_TRUE(SameRecord(*owned.record, expected));
}

TEST_F(RecordListTest, NewRecordThrowsMemoryExceptionWhenHeapRunsOut) {
    // Zero allocations may succeed, so the first one NewRecord makes fails. The failure has to
    // surface as an exception, not as a null record.
    ztd::heap::FailAfter(0);
    EXPECT_THROW(CRecordList::NewRecord(), CMemoryException);
}

TEST_F(RecordListTest, FreeRecordAcceptsNull) {
    CRecordList::FreeRecord(nullptr);
}

// ---- FitsRecord -------------------------------------------------------------------------

// A value at each limit and one byte past it; -1 as a length means a null pointer.
struct FitCase {
    // Becomes part of the generated test name, so it has to be unique and made of letters and
    // digits only.
    const char* name;
    int userIDLength;
    int memoLength;
    bool template1Present;
    std::uint32_t template1Size;
    bool template2Present;
    std::uint32_t template2Size;
    bool fits;
};

// The limits are 50 characters for the user ID, 100 for the memo and 1024 bytes for each template;
// the text limits do not count the closing NUL. The 0xFFFFFFFF rows catch size arithmetic that
// wraps or turns negative, and the last row catches a check that stops before the final argument.
const std::vector<FitCase> kFitCases = {
    {"AllNull", -1, -1, false, 0, false, 0, true},
    {"EmptyTexts", 0, 0, false, 0, false, 0, true},
    {"UserIDAtLimit", 50, -1, false, 0, false, 0, true},
    {"UserIDTooLong", 51, -1, false, 0, false, 0, false},
    {"MemoAtLimit", -1, 100, false, 0, false, 0, true},
    {"MemoTooLong", -1, 101, false, 0, false, 0, false},
    {"Template1AtLimit", -1, -1, true, 1024, false, 0, true},
    {"Template1TooLarge", -1, -1, true, 1025, false, 0, false},
    {"Template1HugeSize", -1, -1, true, 0xFFFFFFFFu, false, 0, false},
    {"Template2AtLimit", -1, -1, false, 0, true, 1024, true},
    {"Template2TooLarge", -1, -1, false, 0, true, 1025, false},
    // A null template is never copied, whatever its size claims.
    {"NullTemplate1HugeSize", -1, -1, false, 0xFFFFFFFFu, false, 0, true},
    {"NullTemplate2HugeSize", -1, -1, false, 0, false, 0xFFFFFFFFu, true},
    {"EverythingAtLimit", 50, 100, true, 1024, true, 1024, true},
    {"OnlyLastValueTooLarge", 50, 100, true, 1024, true, 1025, false},
};

// Owns the buffers that a FitCase describes.
struct FitInputs {
    // Members are initialised in the order of their declaration, so the strings and vectors have
    // to stay declared ahead of the pointers taken from them. An absent text still gets an empty
    // string here, but its pointer is null, which keeps "not given" apart from "given as empty".
    explicit FitInputs(const FitCase& c)
        : userIDText(c.userIDLength < 0 ? 0 : static_cast<std::size_t>(c.userIDLength), 'u'),
          memoText(c.memoLength < 0 ? 0 : static_cast<std::size_t>(c.memoLength), 'm'),
          // Templates larger than the buffer are never read, so one buffer's worth will do.
          template1Bytes(Bytes(kTemplateBufferSize, 1)),
          template2Bytes(Bytes(kTemplateBufferSize, 2)),
          userID(c.userIDLength < 0 ? nullptr : userIDText.c_str()),
          memo(c.memoLength < 0 ? nullptr : memoText.c_str()),
          template1(c.template1Present ? template1Bytes.data() : nullptr),
          template2(c.template2Present ? template2Bytes.data() : nullptr),
          template1Size(c.template1Size),
          template2Size(c.template2Size) {}

    std::string userIDText;
    std::string memoText;
    std::vector<std::uint8_t> template1Bytes;
    std::vector<std::uint8_t> template2Bytes;
    // These point into the buffers above and are valid only as long as this object is.
    const char* userID;
    const char* memo;
    const std::uint8_t* template1;
    const std::uint8_t* template2;
    std::uint32_t template1Size;
    std::uint32_t template2Size;
};

class FitTest : public RecordListTest, public ::testing::WithParamInterface<FitCase> {};

TEST_P(FitTest, FitsRecordAcceptsOnlyValuesThatFit) {
    const FitInputs in(GetParam());
    EXPECT_EQ(CRecordList::FitsRecord(in.userID, in.template1, in.template1Size, in.template2,
                                      in.template2Size, in.memo),
              GetParam().fits);
}

// Refusal has to be decided before the first write. In the row OnlyLastValueTooLarge four of the
// five variable-size inputs fit, so code that copied as it checked would already have altered the
// record by the time it reached template2.
TEST_P(FitTest, FillRecordChangesNothingWhenRefused) {
    const FitInputs in(GetParam());
    OwnedRecord owned;
    const auto old1 = Bytes(7, 100);
    // Starts from a record with old contents in most fields, so a partial write or an unwanted
    // reset shows up as a difference from the copy taken below.
    ASSERT_TRUE(CRecordList::FillRecord(owned.record, 3, 30, "old", 4, old1.data(), 7, nullptr, 0,
                                        "old memo"));
    const Record before = *owned.record;

    const bool filled =
        CRecordList::FillRecord(owned.record, 9, 90, in.userID, 5, in.template1, in.template1Size,
                                in.template2, in.template2Size, in.memo);

    EXPECT_EQ(filled, GetParam().fits);
    if (!filled) {
        EXPECT_TRUE(SameRecord(*owned.record, before));
    } else {
        // The index is written on every accepted call, even when all other inputs are null, so it
        // shows that the call took effect.
        EXPECT_EQ(owned.record->index, 9);
    }
}

TEST_P(FitTest, AppendRecordAddsNothingWhenRefused) {
    const FitInputs in(GetParam());
    // Both lists are full, so an append that went ahead would also grow the array; the empty
    // one has no array yet.
    for (const int existing : {0, 2}) {
        SCOPED_TRACE(std::to_string(existing) + " records");
        CRecordList db;
        AppendNumbered(db, existing);
        const ListSnapshot before(db);

        const std::int32_t position =
            db.AppendRecord(7, in.userID, 1, in.template1, in.template1Size, in.template2,
                            in.template2Size, in.memo);

        if (GetParam().fits) {
            EXPECT_EQ(position, existing);
        } else {
            // A value that does not fit is reported as -1, unlike a heap failure, which throws.
            // The snapshot also compares the array pointer and capacity, so growing first and
            // refusing afterwards would fail here.
            EXPECT_EQ(position, -1);
            before.ExpectUnchanged(db);
        }
        ExpectConsistent(db);
    }
}

INSTANTIATE_TEST_SUITE_P(RecordList, FitTest, ::testing::ValuesIn(kFitCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// ---- FillRecord -------------------------------------------------------------------------

struct FillArgs {
    std::int32_t index;
    std::int32_t serial;
    const char* userID;
    std::int32_t fingerIndex;
    const std::uint8_t* template1;
    std::uint32_t template1Size;
    const std::uint8_t* template2;
    std::uint32_t template2Size;
    const char* memo;
};

// These have to be defined before kFillCases, which stores their data pointers. Globals within one
// source file are initialised from top to bottom, so moving them below the table would store
// pointers from vectors that are not built yet. The old and new ranges start at different values
// so that leftovers can be told from fresh bytes.
const auto kOld1 = Bytes(10, 0x10);
const auto kOld2 = Bytes(20, 0x40);
const auto kNew1 = Bytes(4, 0xA0);
const auto kNew2 = Bytes(1024, 0xC0);

struct FillCase {
    const char* name;
    FillArgs args;
    // Turns the record as it was into the record as it should become.
    std::function<void(Record&)> change;
};

// Encodes the fill rules: the index is always stored, a serial or finger of -1 keeps the old
// value, a null text keeps the old text, and a template is replaced only when it has both data and
// a non-zero size. An empty text is a real value and clears the field.
const std::vector<FillCase> kFillCases = {
    {"EverythingReplaced",
     {5, 77, "new id", 6, kNew1.data(), 4, kNew2.data(), 1024, "new memo"},
     [](Record& r) {
         r.index = 5;
         r.serial = 77;
         // Seven bytes are six characters plus the NUL; the stored length excludes the NUL and is
         // 6.
         std::memcpy(r.userID, "new id", 7);
         r.userIDLength = 6;
         r.fingerIndex = 6;
         std::memcpy(r.template1, kNew1.data(), 4);
         r.template1Size = 4;
         std::memcpy(r.template2, kNew2.data(), 1024);
         r.template2Size = 1024;
         std::memcpy(r.memo, "new memo", 9);
         r.memoLength = 8;
     }},
    {"UnsetValuesOnlyMoveTheIndex",
     {8, -1, nullptr, -1, nullptr, 0, nullptr, 0, nullptr},
     [](Record& r) { r.index = 8; }},
    {"ZeroSerialAndFingerAreStored",
     {0, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr},
     [](Record& r) {
         r.index = 0;
         r.serial = 0;
         r.fingerIndex = 0;
     }},
    {"NegativeIndexIsStoredAsIs",
     {-4, -1, nullptr, -1, nullptr, 0, nullptr, 0, nullptr},
     [](Record& r) { r.index = -4; }},
    {"Template1WithSizeZeroIsKept",
     {1, -1, nullptr, -1, kNew1.data(), 0, nullptr, 0, nullptr},
     [](Record& r) { r.index = 1; }},
    {"Template1SizeWithoutDataIsKept",
     {1, -1, nullptr, -1, nullptr, 4, nullptr, 0, nullptr},
     [](Record& r) { r.index = 1; }},
    {"Template2WithSizeZeroIsKept",
     {1, -1, nullptr, -1, nullptr, 0, kNew2.data(), 0, nullptr},
     [](Record& r) { r.index = 1; }},
    {"Template2SizeWithoutDataIsKept",
     {1, -1, nullptr, -1, nullptr, 0, nullptr, 30, nullptr},
     [](Record& r) { r.index = 1; }},
    // A shorter template overwrites only its own bytes; the rest of the buffer is not cleared.
    {"ShorterTemplateOverwritesOnlyItsBytes",
     {1, -1, nullptr, -1, kNew1.data(), 4, nullptr, 0, nullptr},
     [](Record& r) {
         r.index = 1;
         std::memcpy(r.template1, kNew1.data(), 4);
         r.template1Size = 4;
     }},
    {"EmptyMemoEmptiesIt",
     {1, -1, nullptr, -1, nullptr, 0, nullptr, 0, ""},
     [](Record& r) {
         r.index = 1;
         r.memo[0] = '\0';
         r.memoLength = 0;
     }},
    {"EmptyUserIDEmptiesIt",
     {1, -1, "", -1, nullptr, 0, nullptr, 0, nullptr},
     [](Record& r) {
         r.index = 1;
         r.userID[0] = '\0';
         r.userIDLength = 0;
     }},
    {"ShorterTextsKeepBytesAfterTheirNul",
     {1, -1, "ab", -1, nullptr, 0, nullptr, 0, "xy"},
     [](Record& r) {
         r.index = 1;
         // Three bytes cover "ab" and its NUL. The old "old user" then reads as "ab", but the
         // buffer still holds " user" behind the NUL, and SameRecord compares those bytes too.
         std::memcpy(r.userID, "ab", 3);
         r.userIDLength = 2;
         std::memcpy(r.memo, "xy", 3);
         r.memoLength = 2;
     }},
};

class FillTest : public RecordListTest, public ::testing::WithParamInterface<FillCase> {};

TEST_P(FillTest, SetsOnlyTheGivenFields) {
    OwnedRecord owned;
    ASSERT_TRUE(CRecordList::FillRecord(owned.record, 3, 30, "old user", 2, kOld1.data(), 10,
                                        kOld2.data(), 20, "old memo text"));
    // The expectation is derived from the record as actually filled, so every byte the case does
    // not mention is checked against its earlier value.
    Record expected = *owned.record;
    GetParam().change(expected);

    const FillArgs& a = GetParam().args;
    EXPECT_TRUE(CRecordList::FillRecord(owned.record, a.index, a.serial, a.userID, a.fingerIndex,
                                        a.template1, a.template1Size, a.template2, a.template2Size,
                                        a.memo));
    EXPECT_TRUE(SameRecord(*owned.record, expected));
}

INSTANTIATE_TEST_SUITE_P(RecordList, FillTest, ::testing::ValuesIn(kFillCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// Source and destination are the same memory here. Clearing a field before copying into it would
// destroy the input, so the record has to come through with its texts, lengths and template
// intact.
TEST_F(RecordListTest, FillRecordAcceptsItsOwnFieldsAsInput) {
    OwnedRecord owned;
    ASSERT_TRUE(CRecordList::FillRecord(owned.record, 0, 1, "same", 0, kOld1.data(), 10, nullptr, 0,
                                        "memo"));
    const Record before = *owned.record;
    Record* r = owned.record;
    EXPECT_TRUE(CRecordList::FillRecord(r, 0, 1, r->userID, 0, r->template1, r->template1Size,
                                        nullptr, 0, r->memo));
    EXPECT_TRUE(SameRecord(*r, before));
}

// ---- AppendRecord -----------------------------------------------------------------------

TEST_F(RecordListTest, AppendRecordStoresValuesAndReturnsPosition) {
    CRecordList db;
    const auto t1 = Bytes(3, 1);
    const auto t2 = Bytes(1024, 9);
    EXPECT_EQ(db.AppendRecord(0, "first", 0, t1.data(), 3, t2.data(), 1024, "memo"), 0);
    // The serial -5 and finger -2 end up as -1 in the checks below: any negative value counts as
    // unset, not just -1 itself. The record still takes position 1.
    EXPECT_EQ(db.AppendRecord(-5, nullptr, -2, nullptr, 0, nullptr, 0, nullptr), 1);
    ASSERT_EQ(db.recordCount, 2);
    ExpectConsistent(db);

    const Record& first = *db.records[0];
    EXPECT_EQ(first.serial, 0);
    EXPECT_STREQ(first.userID, "first");
    EXPECT_EQ(first.userIDLength, 5u);
    EXPECT_EQ(first.fingerIndex, 0);
    EXPECT_EQ(first.template1Size, 3u);
    EXPECT_EQ(std::memcmp(first.template1, t1.data(), 3), 0);
    // The byte right after the three copied ones is still zero from NewRecord, which shows that
    // only the given size was written.
    EXPECT_EQ(first.template1[3], 0);
    EXPECT_EQ(first.template2Size, 1024u);
    EXPECT_EQ(std::memcmp(first.template2, t2.data(), 1024), 0);
    EXPECT_STREQ(first.memo, "memo");
    EXPECT_EQ(first.memoLength, 4u);

    // Unset values keep the new record's initial state.
    Record expected;
    std::memset(&expected, 0, sizeof expected);
    expected.index = 1;
    expected.serial = -1;
    expected.fingerIndex = -1;
    EXPECT_TRUE(SameRecord(*db.records[1], expected));
}

TEST_F(RecordListTest, AppendRecordGrowsByDoublingFromEmpty) {
    CRecordList db;
    std::vector<std::int32_t> capacities;
    for (int i = 0; i < 33; ++i) {
        // Kept to show that an append with a free slot leaves the array where it is, so pointers
        // into it stay valid until the next growth.
        Record* const* before = db.records;
        const std::int32_t oldCapacity = db.capacity;
        AppendNumbered(db, 1);
        if (db.capacity != oldCapacity) {
            capacities.push_back(db.capacity);
            // Record counts 1, 2, 3, 5, 9, ...: the list was full before this append.
            EXPECT_EQ(oldCapacity, i) << "grew when appending record " << i + 1;
        } else {
            EXPECT_EQ(db.records, before);
        }
    }
    // Growth happens when 0, 1, 2, 4, 8, 16 and 32 records are present, which gives seven
    // capacities. The last step, to 64, is reached by the 33rd append, and that is why the loop
    // runs 33 times.
    EXPECT_EQ(capacities, (std::vector<std::int32_t>{1, 2, 4, 8, 16, 32, 64}));
    ExpectConsistent(db);
    std::vector<std::int32_t> expectedSerials(33);
    for (int i = 0; i < 33; ++i) {
        expectedSerials[static_cast<std::size_t>(i)] = i;
    }
    EXPECT_EQ(Serials(db), expectedSerials);
}

TEST_F(RecordListTest, ListSizedForNoRecordsGrowsOnThirdAppend) {
    CRecordList db;
    // As opening the store does: an array sized for the rows it found, none here.
    db.capacity = CRecordList::CapacityFor(0);
    // Allocated from the same heap the list uses, because the list takes the array over: it
    // reallocates it on the third append and frees it in the end.
    db.records = static_cast<Record**>(
        ztd::heap::Allocate(static_cast<std::size_t>(db.capacity) * sizeof(Record*)));
    ASSERT_NE(db.records, nullptr);
    ASSERT_EQ(db.capacity, 2);

    AppendNumbered(db, 2);
    EXPECT_EQ(db.capacity, 2);
    AppendNumbered(db, 1);
    EXPECT_EQ(db.capacity, 4);
    ExpectConsistent(db);
    EXPECT_EQ(Serials(db), (std::vector<std::int32_t>{0, 1, 2}));
}

// The growth step for a full array of each size. Large lists are faked with an array of
// empty slots (slot 0 holds a real record to prove the contents move along), since real
// records for them would take hundreds of megabytes.
struct GrowthCase {
    // The step added is the capacity rounded up to a power of two, but at most 131072. So 3 grows
    // by 4 to 7, 5 grows by 8 to 13, 65537 grows by 131072 to 196609, and 262144 also grows by
    // only 131072, to 393216.
    std::int32_t capacity;
    std::int32_t grown;
};

class GrowthTest : public RecordListTest, public ::testing::WithParamInterface<GrowthCase> {};

TEST_P(GrowthTest, FullListGrowsByTheStepForItsSize) {
    const GrowthCase& c = GetParam();
    CRecordList db;
    db.records = static_cast<Record**>(
        ztd::heap::Allocate(static_cast<std::size_t>(c.capacity) * sizeof(Record*)));
    ASSERT_NE(db.records, nullptr);
    // Unfilled slots would hold stray pointers. Null is a value that FreeRecord accepts, so the
    // faked slots can stand in for records when the list is cleared.
    std::memset(db.records, 0, static_cast<std::size_t>(c.capacity) * sizeof(Record*));
    Record* first = CRecordList::NewRecord();
    db.records[0] = first;
    db.capacity = c.capacity;
    // Count equal to capacity marks the list as full, which forces the append below to grow the
    // array. ExpectConsistent is not used here, since it requires a record in every counted slot.
    db.recordCount = c.capacity;

    EXPECT_EQ(db.AppendRecord(42, "new", 1, nullptr, 0, nullptr, 0, nullptr), c.capacity);

    EXPECT_EQ(db.capacity, c.grown);
    EXPECT_EQ(db.recordCount, c.capacity + 1);
    EXPECT_EQ(db.records[0], first);
    EXPECT_EQ(db.records[c.capacity]->serial, 42);
    EXPECT_EQ(db.records[c.capacity]->index, c.capacity);
}

INSTANTIATE_TEST_SUITE_P(RecordList, GrowthTest,
                         ::testing::Values(GrowthCase{1, 2}, GrowthCase{2, 4}, GrowthCase{3, 7},
                                           GrowthCase{4, 8}, GrowthCase{5, 13},
                                           GrowthCase{16384, 32768}, GrowthCase{16385, 49153},
                                           GrowthCase{32768, 65536}, GrowthCase{32769, 98305},
                                           GrowthCase{65536, 131072}, GrowthCase{65537, 196609},
                                           GrowthCase{131072, 262144}, GrowthCase{262144, 393216}));

// Each allocation that an append makes fails in turn; the list must come out as it went in.
class AppendOutOfMemoryTest : public RecordListTest, public ::testing::WithParamInterface<int> {};

TEST_P(AppendOutOfMemoryTest, EveryFailedAllocationLeavesListAsItWas) {
    CRecordList db;
    AppendNumbered(db, GetParam());
    const auto t1 = Bytes(100, 3);
    int failures = 0;
    // Round n lets n allocations succeed and fails the next one, so the failure moves one
    // allocation further each time. The loop ends in the first round where the append needs no
    // more allocations than are allowed. No count of allocations is assumed, only that it stays
    // below ten.
    for (int successes = 0;; ++successes) {
        ASSERT_LT(successes, 10) << "append never stopped failing";
        const ListSnapshot before(db);
        ztd::heap::FailAfter(successes);
        try {
            const std::int32_t position =
                db.AppendRecord(99, "late", 2, t1.data(), 100, nullptr, 0, "memo");
            // The append finished without using up the armed failure, so it is still pending and
            // has to be removed before anything else allocates.
            ztd::heap::FailAfter(-1);
            EXPECT_EQ(position, GetParam());
            break;
        } catch (const CMemoryException&) {
            ztd::heap::FailAfter(-1);
            ++failures;
            // Compares against the snapshot of this round. An array already enlarged before a
            // later allocation failed would show here as a changed pointer or capacity.
            before.ExpectUnchanged(db);
            ExpectConsistent(db);
        }
    }
    // Guards against a run in which the injection never reached the append and the rollback checks
    // were silently skipped.
    EXPECT_GE(failures, 1);
    ASSERT_EQ(db.recordCount, GetParam() + 1);
    ExpectConsistent(db);
    EXPECT_EQ(db.records[GetParam()]->serial, 99);
    EXPECT_STREQ(db.records[GetParam()]->userID, "late");
}

// 0, 1, 2 and 4 records fill their array, so the append also grows it; 3 does not.
INSTANTIATE_TEST_SUITE_P(RecordList, AppendOutOfMemoryTest, ::testing::Values(0, 1, 2, 3, 4));

TEST_F(RecordListTest, AppendRecordThrowsWhenCapacityCannotGrow) {
    // Faked sizes over a one-slot array: only the capacity arithmetic may run, since the
    // next step would pass 2^31 slots.
    for (const std::int32_t full : {std::numeric_limits<std::int32_t>::max(),
                                    std::numeric_limits<std::int32_t>::max() / 131072 * 131072}) {
        SCOPED_TRACE(full);
        CRecordList db;
        auto* array = static_cast<Record**>(ztd::heap::Allocate(sizeof(Record*)));
        ASSERT_NE(array, nullptr);
        array[0] = nullptr;
        db.records = array;
        db.capacity = full;
        db.recordCount = full;
        EXPECT_THROW(db.AppendRecord(1, "x", 0, nullptr, 0, nullptr, 0, nullptr), CMemoryException);
        EXPECT_EQ(db.records, array);
        EXPECT_EQ(db.capacity, full);
        EXPECT_EQ(db.recordCount, full);
        // Not ClearRecords: the faked slots beyond the first do not exist.
        ztd::heap::Free(db.records);
        // Puts the list back into its empty state, so its destructor does not walk two billion
        // slots that were never allocated.
        db.records = nullptr;
        db.capacity = 0;
        db.recordCount = 0;
    }
}

// ---- CapacityFor ------------------------------------------------------------------------

TEST_F(RecordListTest, CapacityForRoundsUpToPowerOfTwoThenToWholeSteps) {
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    // The largest multiple of 131072 that fits in an int32: 16383 * 131072 = 2147352576.
    constexpr std::int32_t kLastStep = kMax / 131072 * 131072;
    // Counts of 2 or less, negative ones included, give 2. Up to 131072 the result is the next
    // power of two, beyond that the next multiple of 131072: 393216 is three steps and stays as it
    // is, though it is no power of two. Past kLastStep rounding up would overflow, so the result
    // is capped at the int32 maximum.
    const std::vector<std::pair<std::int32_t, std::int32_t>> cases = {
        {-1, 2},
        {std::numeric_limits<std::int32_t>::min(), 2},
        {0, 2},
        {1, 2},
        {2, 2},
        {3, 4},
        {4, 4},
        {5, 8},
        {1000, 1024},
        {65535, 65536},
        {65536, 65536},
        {65537, 131072},
        {131072, 131072},
        {131073, 262144},
        {393216, 393216},
        {kLastStep, kLastStep},
        {kLastStep + 1, kMax},
        {kMax, kMax},
    };
    for (const auto& [n, capacity] : cases) {
        EXPECT_EQ(CRecordList::CapacityFor(n), capacity) << "n = " << n;
    }
}

// ---- Find -------------------------------------------------------------------------------

TEST_F(RecordListTest, FindByUserInfoMatchesExactTextAndFinger) {
    CRecordList db;
    // The rows differ only in case, a trailing space, length or finger, and position 5 repeats
    // position 2. A comparison that folds case, trims or matches prefixes would therefore return a
    // wrong position. The empty ID is stored with finger 0, so looking it up with finger 1 finds
    // nothing.
    const std::vector<std::pair<const char*, std::int32_t>> rows = {
        {"ABC", 1}, {"abc ", 1}, {"abc", 1}, {"abc", 2}, {"ab", 1}, {"abc", 1}, {"", 0},
    };
    for (const auto& [id, finger] : rows) {
        db.AppendRecord(-1, id, finger, nullptr, 0, nullptr, 0, nullptr);
    }
    struct Case {
        const char* userID;
        std::int32_t fingerIndex;
        std::int32_t position;
    };
    const std::vector<Case> cases = {
        {"abc", 1, 2},  // first of the two exact matches
        {"ABC", 1, 0}, {"abc ", 1, 1}, {"abc", 2, 3},   {"ab", 1, 4},
        {"", 0, 6},    {"abc", 3, -1}, {" abc", 1, -1}, {"abcd", 1, -1},
        {"a", 1, -1},  {"ab", 2, -1},  {"", 1, -1},     {nullptr, 1, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(db.FindByUserInfo(c.userID, c.fingerIndex), c.position)
            << (c.userID != nullptr ? c.userID : "(null)") << "/" << c.fingerIndex;
    }
}

TEST_F(RecordListTest, FindOnEmptyListFindsNothing) {
    CRecordList db;
    EXPECT_EQ(db.FindByUserInfo("abc", 1), -1);
    EXPECT_EQ(db.FindByUserInfo("", -1), -1);
    EXPECT_EQ(db.FindBySerial(0), -1);
    EXPECT_EQ(db.FindBySerial(-1), -1);
}

TEST_F(RecordListTest, FindBySerialReturnsFirstMatch) {
    CRecordList db;
    // Serial 20 sits at positions 1 and 3, so the search has to run from the front to return 1.
    // Serial 0 is an ordinary value that can be found.
    for (const std::int32_t serial : {10, 20, 0, 20, 30}) {
        db.AppendRecord(serial, "u", 0, nullptr, 0, nullptr, 0, nullptr);
    }
    const std::vector<std::pair<std::int32_t, std::int32_t>> cases = {
        {10, 0}, {20, 1}, {0, 2}, {30, 4}, {40, -1}, {-1, -1},
    };
    for (const auto& [serial, position] : cases) {
        EXPECT_EQ(db.FindBySerial(serial), position) << "serial " << serial;
    }
}

// ---- CheckIndex -------------------------------------------------------------------------

TEST_F(RecordListTest, CheckIndexAcceptsOnlyPositionsInTheList) {
    struct Case {
        int records;
        std::int32_t position;
        bool valid;
    };
    const std::vector<Case> cases = {
        {3, 0, true},
        {3, 2, true},
        {3, -1, false},
        {3, 3, false},
        {3, std::numeric_limits<std::int32_t>::max(), false},
        {3, std::numeric_limits<std::int32_t>::min(), false},
        {0, 0, false},
        {0, -1, false},
        {0, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("records " + std::to_string(c.records) + ", position " +
                     std::to_string(c.position));
        CRecordList db;
        AppendNumbered(db, c.records);
        const ListSnapshot before(db);
        // Created anew for each case, so the texts compared below come from this call alone.
        MessageCapture capture;
        if (c.valid) {
            EXPECT_EQ(db.CheckIndex(c.position), 1);
            EXPECT_TRUE(capture.texts().empty());
        } else {
            // A bad position both reports one message and throws, so callers never get a return
            // value for it. With 3 records, position 3 is the first invalid one, even though the
            // array has 4 slots.
            EXPECT_THROW(db.CheckIndex(c.position), CUserException);
            EXPECT_EQ(capture.texts(), std::vector<std::string>{"Database Record Index Error"});
        }
        before.ExpectUnchanged(db);
    }
}

// ---- RemoveFromList ---------------------------------------------------------------------

TEST_F(RecordListTest, RemoveFromListClosesUpAndRenumbers) {
    struct Case {
        int records;
        std::int32_t position;
        std::vector<std::int32_t> serialsLeft;
    };
    // Covers the first, a middle and the last position, and a list left empty. Removing position 2
    // of 5 gives serials 0, 1, 3, 4: serials travel with their records, while each index is
    // rewritten to the new position.
    const std::vector<Case> cases = {
        {3, 0, {1, 2}},       {3, 1, {0, 2}},       {3, 2, {0, 1}}, {5, 0, {1, 2, 3, 4}},
        {5, 2, {0, 1, 3, 4}}, {5, 4, {0, 1, 2, 3}}, {1, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("remove " + std::to_string(c.position) + " of " + std::to_string(c.records));
        CRecordList db;
        AppendNumbered(db, c.records);
        db.RemoveFromList(c.position);
        EXPECT_EQ(Serials(db), c.serialsLeft);
        ExpectConsistent(db);
    }
}

// Each step: the position to remove, then the records and slots that should be left, and
// whether the array should have been reallocated to get there.
struct RemoveStep {
    std::int32_t position;
    std::int32_t recordCount;
    std::int32_t capacity;
    bool reallocates;
};

TEST_F(RecordListTest, RemoveFromListShrinksArrayToCapacityFor) {
    CRecordList db;
    AppendNumbered(db, 5);
    ASSERT_EQ(db.capacity, 8);
    // Starting with 5 records in 8 slots, each removal asks for CapacityFor(count): 4 gives 4, so
    // the array shrinks; 3 still gives 4, so nothing happens; 2 gives 2; 1 and 0 also give 2, the
    // smallest size.
    const std::vector<RemoveStep> steps = {
        {1, 4, 4, true}, {0, 3, 4, false}, {2, 2, 2, true}, {0, 1, 2, false}, {0, 0, 2, false},
    };
    for (const RemoveStep& s : steps) {
        SCOPED_TRACE("down to " + std::to_string(s.recordCount));
        if (s.reallocates) {
            db.RemoveFromList(s.position);
        } else {
            // An armed failure that survives the call proves it did not touch the heap.
            ztd::heap::FailAfter(0);
            db.RemoveFromList(s.position);
            EXPECT_TRUE(HeapFailureStillArmed()) << "reallocated without need";
        }
        EXPECT_EQ(db.recordCount, s.recordCount);
        EXPECT_EQ(db.capacity, s.capacity);
        ExpectConsistent(db);
    }
    // Emptied by removals, the array is kept for the next append.
    EXPECT_NE(db.records, nullptr);
}

// Appending to an unallocated list yields one slot, but CapacityFor(0) is 2. The removal therefore
// reallocates upwards, which is the one way a removal makes the array larger here.
TEST_F(RecordListTest, RemovingOnlyRecordOfOneSlotListLeavesTwoSlots) {
    CRecordList db;
    AppendNumbered(db, 1);
    ASSERT_EQ(db.capacity, 1);
    db.RemoveFromList(0);
    EXPECT_EQ(db.recordCount, 0);
    EXPECT_EQ(db.capacity, 2);
    ExpectConsistent(db);
    AppendNumbered(db, 2);
    EXPECT_EQ(db.capacity, 2);
}

// Resizing after a removal is optional: when the heap refuses, no exception leaves the call, the
// record is still removed, and the old array and capacity stay in use.
TEST_F(RecordListTest, RemoveFromListKeepsOldArrayWhenHeapRefuses) {
    struct Case {
        int records;
        std::int32_t position;
        std::int32_t capacity;  // the old one, kept
        std::vector<std::int32_t> serialsLeft;
    };
    const std::vector<Case> cases = {
        {5, 0, 8, {1, 2, 3, 4}},  // would shrink 8 -> 4
        {1, 0, 1, {}},            // would grow 1 -> 2
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.records) + " records");
        CRecordList db;
        AppendNumbered(db, c.records);
        Record** array = db.records;
        ztd::heap::FailAfter(0);
        db.RemoveFromList(c.position);
        // Besides proving that the reallocation was tried, this call disarms the heap, which the
        // append further down depends on.
        EXPECT_FALSE(HeapFailureStillArmed()) << "the reallocation was not attempted";
        EXPECT_EQ(db.records, array);
        EXPECT_EQ(db.capacity, c.capacity);
        EXPECT_EQ(Serials(db), c.serialsLeft);
        ExpectConsistent(db);
        // Still a valid list, so appending to it works.
        AppendNumbered(db, 1);
        ExpectConsistent(db);
    }
}

TEST_F(RecordListTest, RemoveFromListIgnoresPositionOutsideList) {
    CRecordList db;
    AppendNumbered(db, 3);
    const ListSnapshot before(db);
    // With 3 records the array has 4 slots, so position 3 names an allocated slot that holds no
    // record. The bound is the record count, not the capacity. Unlike CheckIndex, the call ignores
    // a bad position without throwing.
    for (const std::int32_t position : {-1, 3, 100}) {
        db.RemoveFromList(position);
        before.ExpectUnchanged(db);
    }
}

// ---- ClearRecords -----------------------------------------------------------------------

TEST_F(RecordListTest, ClearRecordsOnUnallocatedListLeavesItEmpty) {
    CRecordList db;
    db.ClearRecords();
    EXPECT_EQ(db.records, nullptr);
    EXPECT_EQ(db.capacity, 0);
    EXPECT_EQ(db.recordCount, 0);
}

TEST_F(RecordListTest, ClearRecordsFreesEverythingAndListCanBeRefilled) {
    CRecordList db;
    AppendNumbered(db, 5);
    db.ClearRecords();
    EXPECT_EQ(db.records, nullptr);
    EXPECT_EQ(db.capacity, 0);
    EXPECT_EQ(db.recordCount, 0);
    // A second clear meets a null array and must not free anything again.
    db.ClearRecords();
    EXPECT_EQ(db.records, nullptr);

    AppendNumbered(db, 2);
    // Capacity starts over from 0 and goes 1, 2; the earlier 8 slots leave no trace.
    EXPECT_EQ(db.capacity, 2);
    EXPECT_EQ(Serials(db), (std::vector<std::int32_t>{0, 1}));
    // The destructor frees these; the leak checker of the sanitizer build proves it.
}

TEST_F(RecordListTest, ClearRecordsFreesArrayWithRoomLeft) {
    CRecordList db;
    AppendNumbered(db, 3);
    // Three removals leave no records but still an array of 2 slots. Clearing therefore has to
    // depend on the array pointer: code that returned early on a count of 0 would leave the array
    // allocated.
    db.RemoveFromList(0);
    db.RemoveFromList(0);
    db.RemoveFromList(0);
    ASSERT_NE(db.records, nullptr);
    db.ClearRecords();
    EXPECT_EQ(db.records, nullptr);
    EXPECT_EQ(db.capacity, 0);
    EXPECT_EQ(db.recordCount, 0);
}

}  // namespace
