/*
 * Tests CRecordList, a growable list of fingerprint records kept in blocks, through its public
 * calls, injected heap failures and captured messages. Helpers at the top build inputs, copy a
 * list's state and compare it later, and ExpectConsistent checks the structural rules after most
 * changes. The sections then go from single records, through appending, sizing, searching and
 * removing, to detaching records and putting them back. Table-driven tests run one body over many
 * rows, so a new case is usually a new row. The heap failure switch is shared state outside the
 * list: a test arms it just before the call under test and has it disarmed before appending or
 * allocating again.
 */
#include <gtest/gtest.h>

#include <algorithm>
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
    void TearDown() override { ztd::heap::FailAfter(-1); }
};

// True when an armed heap failure has not been used up yet; disarms it either way.
bool HeapFailureStillArmed() {
    // Depends on Allocate returning null when the injected failure strikes. If the call under test
    // already used the failure up, this probe succeeds and the function returns false.
    void* probe = ztd::heap::Allocate(1);
    // Runs for a null probe too, so one path serves both outcomes.
    ztd::heap::Free(probe);
    ztd::heap::FailAfter(-1);
    return probe == nullptr;
}

// Consecutive values make a shifted or shortened copy visible. The cast wraps at 256, so a run
// that starts at 0xC0 reaches 0xFF after 64 bytes and goes on from 0x00.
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
    // Gathers the names of differing fields instead of stopping at the first, so a record with a
    // wrong serial and memo reports "fields differ: serial memo". Padding between fields is not
    // compared, which is why this is not a single memcmp over the struct.
    std::string diff;
    auto check = [&diff](bool same, const char* field) {
        if (!same) {
            diff += std::string(" ") + field;
        }
    };
    check(actual.index == expected.index, "index");
    check(actual.serial == expected.serial, "serial");
    // sizeof takes in the bytes after the terminating NUL as well. Several tests rely on this to
    // tell a text that was shortened from a buffer that was cleared.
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
    // NewRecord reports a full heap by throwing, so a constructed object holds a usable record and
    // the destructor runs just for those.
    OwnedRecord() : record(CRecordList::NewRecord()) {}
    ~OwnedRecord() { CRecordList::FreeRecord(record); }
    // A copy would free the same record a second time in its destructor.
    OwnedRecord(const OwnedRecord&) = delete;
    OwnedRecord& operator=(const OwnedRecord&) = delete;
    Record* record;
};

// The list's structure and the records it holds, to prove that a failed call changed nothing.
struct ListSnapshot {
    // Keeps both the address and a full copy of each record. Addresses show that records were
    // neither replaced nor reordered, and copies show that their contents were not written to.
    explicit ListSnapshot(const CRecordList& db)
        : capacity(db.capacity()), blocks(db.blockCount()), recordCount(db.count()) {
        for (std::int32_t i = 0; i < db.count(); ++i) {
            pointers.push_back(db.At(i));
            contents.push_back(*db.At(i));
        }
    }

    void ExpectUnchanged(const CRecordList& db) const {
        EXPECT_EQ(db.capacity(), capacity);
        EXPECT_EQ(db.blockCount(), blocks);
        // Must stop here on a mismatch, because the loop below indexes with the old count. ASSERT
        // returns from this helper only; the calling test carries on with the failure recorded.
        ASSERT_EQ(db.count(), recordCount);
        for (std::int32_t i = 0; i < recordCount; ++i) {
            EXPECT_EQ(db.At(i), pointers[static_cast<std::size_t>(i)]) << "position " << i;
            EXPECT_TRUE(SameRecord(*db.At(i), contents[static_cast<std::size_t>(i)]))
                << "position " << i;
        }
    }

    std::int32_t capacity;
    std::int32_t blocks;
    std::int32_t recordCount;
    std::vector<Record*> pointers;
    std::vector<Record> contents;
};

// Positions 0 to count - 1 hold distinct records, each found at its own position, in the
// order that ForEach visits; order keys grow along the list; the list holds memory exactly
// while it has a block.
void ExpectConsistent(const CRecordList& db) {
    EXPECT_GE(db.count(), 0);
    EXPECT_LE(db.count(), db.capacity());
    // Compares two truth values, so it fails both for slots without a block and for a block
    // without slots.
    EXPECT_EQ(db.capacity() == 0, db.blockCount() == 0);
    std::vector<const Record*> visited;
    // Stores addresses, not copies, so the comparison with At below also proves that ForEach hands
    // out the listed records themselves.
    db.ForEach([&visited](const Record& record) { visited.push_back(&record); });
    ASSERT_EQ(visited.size(), static_cast<std::size_t>(db.count()));
    for (std::int32_t i = 0; i < db.count(); ++i) {
        ASSERT_NE(db.At(i), nullptr) << "position " << i;
        EXPECT_EQ(visited[static_cast<std::size_t>(i)], db.At(i)) << "position " << i;
        // PositionOf has to be the exact inverse of At, including for records that lie beyond the
        // first block.
        EXPECT_EQ(db.PositionOf(db.At(i)), i) << "position " << i;
        if (i > 0) {
            // The index field is an order key, not a position: gaps are allowed after removals,
            // but equal or falling keys are not. Strict growth also rules out one record being
            // listed twice.
            EXPECT_LT(db.At(i - 1)->index, db.At(i)->index) << "position " << i;
        }
    }
}

// Reduces a list to its serials, so that a test can state the expected order as a plain list of
// numbers.
std::vector<std::int32_t> Serials(const CRecordList& db) {
    std::vector<std::int32_t> serials;
    for (std::int32_t i = 0; i < db.count(); ++i) {
        serials.push_back(db.At(i)->serial);
    }
    return serials;
}

// Appends records whose serial is their append order: 0, 1, 2, ...
void AppendNumbered(CRecordList& db, int count) {
    for (int i = 0; i < count; ++i) {
        // Serial and user ID both come from the current count, so a second call continues the
        // numbering on a list without removals. After removals, numbers can repeat: a list left
        // with serials 1, 2, 3, 4 gets another 4.
        const std::string id = "user" + std::to_string(db.count());
        // A refused append would return -1. The finger index is 0 for these records, which matters
        // when looking them up by user ID.
        ASSERT_GE(db.AppendRecord(db.count(), id.c_str(), 0, nullptr, 0, nullptr, 0, nullptr), 0);
    }
}

// ---- NewRecord / FreeRecord -------------------------------------------------------------

TEST_F(RecordListTest, NewRecordStartsEmptyWithUnsetNumbers) {
    OwnedRecord owned;
    Record expected;
    // Zeroes the text and template buffers as well, since SameRecord compares them to their last
    // byte. The number fields then get -1, the value that stands for unset, because 0 is a valid
    // serial and finger index.
    std::memset(&expected, 0, sizeof expected);
    expected.index = -1;
    expected.serial = -1;
    expected.fingerIndex = -1;
    EXPECT_TRUE(SameRecord(*owned.record, expected));
}

TEST_F(RecordListTest, NewRecordThrowsMemoryExceptionWhenHeapRunsOut) {
    // Zero allocations may succeed, so the very next one fails.
    ztd::heap::FailAfter(0);
    EXPECT_THROW(CRecordList::NewRecord(), CMemoryException);
}

TEST_F(RecordListTest, FreeRecordAcceptsNull) {
    CRecordList::FreeRecord(nullptr);
}

// ---- FitsRecord -------------------------------------------------------------------------

// A value at each limit and one byte past it; -1 as a length means a null pointer.
struct FitCase {
    // Presence and size of a template are separate fields, so that a row can pair a null pointer
    // with a large size. The texts need no such pair, because their length is found from the text
    // itself.
    const char* name;
    int userIDLength;
    int memoLength;
    bool template1Present;
    std::uint32_t template1Size;
    bool template2Present;
    std::uint32_t template2Size;
    bool fits;
};

// The limits are 50 characters for a user ID, 100 for a memo and 1024 bytes for a template. The
// size 0xFFFFFFFF stands apart from 1025 because a signed comparison would see it as -1 and let it
// pass. The last row is wrong in its second template alone, which catches code that copies the
// earlier values before checking the rest.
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
    // Builds real buffers from the lengths in the row and points the arguments at them, or at null
    // where the row says absent. A length of 0 gives a pointer to an empty text, which is a
    // different input from null.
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

    // The buffers must be declared before the pointers: members are initialised in declaration
    // order, and the pointers are taken from finished buffers. The pointers refer to this object's
    // own members, so it is used where it was built and not copied.
    std::string userIDText;
    std::string memoText;
    std::vector<std::uint8_t> template1Bytes;
    std::vector<std::uint8_t> template2Bytes;
    const char* userID;
    const char* memo;
    const std::uint8_t* template1;
    const std::uint8_t* template2;
    std::uint32_t template1Size;
    std::uint32_t template2Size;
};

// Inherits the fixture for its disarming TearDown and the interface for GetParam. The three tests
// below share one table, so the check, the fill and the append are held to the same limits.
class FitTest : public RecordListTest, public ::testing::WithParamInterface<FitCase> {};

TEST_P(FitTest, FitsRecordAcceptsOnlyValuesThatFit) {
    const FitInputs in(GetParam());
    // Needs neither a list nor a record; it judges the values alone.
    EXPECT_EQ(CRecordList::FitsRecord(in.userID, in.template1, in.template1Size, in.template2,
                                      in.template2Size, in.memo),
              GetParam().fits);
}

TEST_P(FitTest, FillRecordChangesNothingWhenRefused) {
    const FitInputs in(GetParam());
    OwnedRecord owned;
    const auto old1 = Bytes(7, 100);
    // Gives the record non-empty contents first. On a blank record, a refused fill that cleared a
    // field would go unnoticed.
    ASSERT_TRUE(CRecordList::FillRecord(owned.record, 3, 30, "old", 4, old1.data(), 7, nullptr, 0,
                                        "old memo"));
    // A copy by value, so later writes through the owned record do not reach it.
    const Record before = *owned.record;

    const bool filled =
        CRecordList::FillRecord(owned.record, 9, 90, in.userID, 5, in.template1, in.template1Size,
                                in.template2, in.template2Size, in.memo);

    EXPECT_EQ(filled, GetParam().fits);
    if (!filled) {
        EXPECT_TRUE(SameRecord(*owned.record, before));
    } else {
        // The index is the one field that a successful fill sets whatever the other arguments are,
        // so it shows that the call took effect even in the row where they are all null.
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
            // A refusal is reported by the return value, not by an exception, and the snapshot
            // then shows that no slot or block was added on the way.
            EXPECT_EQ(position, -1);
            before.ExpectUnchanged(db);
        }
        ExpectConsistent(db);
    }
}

// Uses the row's name as the test's name. GoogleTest wants such names unique and made of letters
// and digits, so the table spells them without spaces.
INSTANTIATE_TEST_SUITE_P(RecordList, FitTest, ::testing::ValuesIn(kFitCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// ---- FillRecord -------------------------------------------------------------------------

struct FillArgs {
    // The arguments of one FillRecord call, in the order it takes them. A serial or finger index
    // of -1 and a null pointer mean "leave as it is". The index has no such value and is stored
    // even when it is negative.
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

// The four patterns start far apart (0x10, 0x40, 0xA0, 0xC0), which makes old and new bytes easy
// to tell apart at the start of a buffer. They must be defined above the case table, which takes
// their addresses while it is being initialised, top to bottom, at start-up.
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

// A row states its expected result as a change to the old record instead of as a full record.
// Bytes that the change does not mention are thereby expected to survive.
const std::vector<FillCase> kFillCases = {
    {"EverythingReplaced",
     {5, 77, "new id", 6, kNew1.data(), 4, kNew2.data(), 1024, "new memo"},
     [](Record& r) {
         r.index = 5;
         r.serial = 77;
         // Seven bytes are six letters and the NUL, while the stored length is six. The old text
         // was "old user", so its last letter "r" stays in the buffer behind the NUL.
         std::memcpy(r.userID, "new id", 7);
         r.userIDLength = 6;
         r.fingerIndex = 6;
         // Replaces the first 4 of the 10 old bytes. Bytes 4 to 9 still hold 0x14 to 0x19, but the
         // size of 4 puts them outside the template.
         std::memcpy(r.template1, kNew1.data(), 4);
         r.template1Size = 4;
         std::memcpy(r.template2, kNew2.data(), 1024);
         r.template2Size = 1024;
         // Nine bytes include the NUL. The old memo was "old memo text", so the letters "text"
         // remain after it in the buffer.
         std::memcpy(r.memo, "new memo", 9);
         r.memoLength = 8;
     }},
    {"UnsetValuesOnlyMoveTheIndex",
     {8, -1, nullptr, -1, nullptr, 0, nullptr, 0, nullptr},
     [](Record& r) { r.index = 8; }},
    {"ZeroSerialAndFingerAreStored",
     {0, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr},
     [](Record& r) {
         // Guards against treating 0 as unset: here serial 30 and finger index 2 must really
         // become 0.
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
         // An empty text is a request to empty the field, unlike null, which keeps it. Just the
         // first byte changes; the other old letters stay in the buffer.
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
         // Three bytes: two letters and the NUL. The rest of "old user" from its space onwards is
         // expected to stay.
         std::memcpy(r.userID, "ab", 3);
         r.userIDLength = 2;
         std::memcpy(r.memo, "xy", 3);
         r.memoLength = 2;
     }},
};

class FillTest : public RecordListTest, public ::testing::WithParamInterface<FillCase> {};

TEST_P(FillTest, SetsOnlyTheGivenFields) {
    OwnedRecord owned;
    // Fills all fields, so that a value the second call should leave alone is distinguishable from
    // a blank one.
    ASSERT_TRUE(CRecordList::FillRecord(owned.record, 3, 30, "old user", 2, kOld1.data(), 10,
                                        kOld2.data(), 20, "old memo text"));
    // The expected record starts from what the first fill really produced, so this test judges the
    // second call alone.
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

TEST_F(RecordListTest, FillRecordAcceptsItsOwnFieldsAsInput) {
    OwnedRecord owned;
    ASSERT_TRUE(CRecordList::FillRecord(owned.record, 0, 1, "same", 0, kOld1.data(), 10, nullptr, 0,
                                        "memo"));
    const Record before = *owned.record;
    Record* r = owned.record;
    // Source and destination are the same buffers here. A fill that cleared a field before copying
    // into it, or wrote the NUL too early, would lose the text.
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
    // Other negative numbers count as unset too: serial -5 and finger index -2 leave -1 in the new
    // record, as checked below.
    EXPECT_EQ(db.AppendRecord(-5, nullptr, -2, nullptr, 0, nullptr, 0, nullptr), 1);
    ASSERT_EQ(db.count(), 2);
    ExpectConsistent(db);

    const Record& first = *db.At(0);
    EXPECT_EQ(first.serial, 0);
    EXPECT_STREQ(first.userID, "first");
    EXPECT_EQ(first.userIDLength, 5u);
    EXPECT_EQ(first.fingerIndex, 0);
    EXPECT_EQ(first.template1Size, 3u);
    EXPECT_EQ(std::memcmp(first.template1, t1.data(), 3), 0);
    // The byte right after the three copied ones is still 0 from the new record, so the copy
    // stopped at the given size.
    EXPECT_EQ(first.template1[3], 0);
    EXPECT_EQ(first.template2Size, 1024u);
    EXPECT_EQ(std::memcmp(first.template2, t2.data(), 1024), 0);
    EXPECT_STREQ(first.memo, "memo");
    EXPECT_EQ(first.memoLength, 4u);

    // Unset values keep the new record's initial state.
    Record expected;
    std::memset(&expected, 0, sizeof expected);
    expected.index = 1;  // the order key of a new list's second record
    expected.serial = -1;
    expected.fingerIndex = -1;
    EXPECT_TRUE(SameRecord(*db.At(1), expected));
}

TEST_F(RecordListTest, AppendRecordGrowsByDoublingFromEmpty) {
    CRecordList db;
    std::vector<std::int32_t> capacities;
    // 33 is one more than 32, so the last append finds a full list and forces the final doubling
    // to 64.
    for (int i = 0; i < 33; ++i) {
        const std::int32_t oldCapacity = db.capacity();
        AppendNumbered(db, 1);
        if (db.capacity() != oldCapacity) {
            capacities.push_back(db.capacity());
            // Record counts 1, 2, 3, 5, 9, ...: the list was full before this append.
            EXPECT_EQ(oldCapacity, i) << "grew when appending record " << i + 1;
        }
        EXPECT_EQ(db.blockCount(), 1);
    }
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
    // As opening the store does: room for the rows it found, none here.
    db.Reserve(0);
    ASSERT_EQ(db.capacity(), 2);

    AppendNumbered(db, 2);
    EXPECT_EQ(db.capacity(), 2);
    AppendNumbered(db, 1);
    EXPECT_EQ(db.capacity(), 4);
    ExpectConsistent(db);
    EXPECT_EQ(Serials(db), (std::vector<std::int32_t>{0, 1, 2}));
}

TEST_F(RecordListTest, ReserveSizesOneBlockByTheSizingRuleAndLongerListsByBlocks) {
    // Up to the block size, the reserve rounds the rows up: 3 rows get 4 slots. Above it, just the
    // first block is reserved, so 1025 rows in blocks of 1024 still start with 1024 slots.
    struct Case {
        std::int32_t blockSlots;
        std::int32_t rows;
        std::int32_t capacity;  // what the reserve leaves before any append
    };
    const std::vector<Case> cases = {
        {1024, 0, 2},       {1024, 3, 4},         {1024, 1000, 1024}, {1024, 1024, 1024},
        {1024, 1025, 1024}, {1024, 100000, 1024}, {8, 8, 8},          {8, 9, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows in blocks of " + std::to_string(c.blockSlots));
        CRecordList db(c.blockSlots);
        db.Reserve(c.rows);
        EXPECT_EQ(db.capacity(), c.capacity);
        EXPECT_EQ(db.blockCount(), 1);
        // Filling what was reserved grows nothing but the blocks that follow the first.
        AppendNumbered(db, std::min(c.rows, 3000));
        // Within one block the reserved capacity must not change. Beyond it, the count is rounded
        // up to whole blocks: 9 rows in blocks of 8 give (9 + 7) / 8 * 8 = 16, and 3000 records in
        // blocks of 1024 give 3072.
        EXPECT_EQ(db.capacity(),
                  c.rows <= c.blockSlots
                      ? c.capacity
                      : (std::min(c.rows, 3000) + c.blockSlots - 1) / c.blockSlots * c.blockSlots);
        ExpectConsistent(db);
    }
}

// The growth of a full list: a lone block doubles up to the block size, and from there on
// the list grows by whole blocks. The records already listed never move.
struct GrowthCase {
    // The full value has to be a capacity that appending reaches by itself: a power of two up to
    // the block size, or a multiple of the block size. Other values would fail the assertion on
    // capacity before the append under test.
    std::int32_t blockSlots;
    std::int32_t full;  // records that fill the list exactly
    std::int32_t grown;
};

class GrowthTest : public RecordListTest, public ::testing::WithParamInterface<GrowthCase> {};

TEST_P(GrowthTest, FullListGrowsByTheStepForItsSize) {
    const GrowthCase& c = GetParam();
    CRecordList db(c.blockSlots);
    AppendNumbered(db, c.full);
    ASSERT_EQ(db.capacity(), c.full);
    const ListSnapshot before(db);

    // With blocks of 8, a list of 4 doubles to 8, a list of 8 gets a second block for 16, and a
    // list of 16 gets a third for 24.
    EXPECT_EQ(db.AppendRecord(42, "new", 1, nullptr, 0, nullptr, 0, nullptr), c.full);

    EXPECT_EQ(db.capacity(), c.grown);
    ASSERT_EQ(db.count(), c.full + 1);
    for (std::int32_t i = 0; i < c.full; ++i) {
        // Callers may hold record pointers across an append, so growth may move the slots but not
        // the records. ASSERT ends the test at the first moved record instead of reporting
        // thousands.
        ASSERT_EQ(db.At(i), before.pointers[static_cast<std::size_t>(i)]) << "position " << i;
    }
    EXPECT_EQ(db.At(c.full)->serial, 42);
    ExpectConsistent(db);
}

INSTANTIATE_TEST_SUITE_P(RecordList, GrowthTest,
                         ::testing::Values(GrowthCase{8, 1, 2}, GrowthCase{8, 2, 4},
                                           GrowthCase{8, 4, 8}, GrowthCase{8, 8, 16},
                                           GrowthCase{8, 16, 24}, GrowthCase{1024, 512, 1024},
                                           GrowthCase{1024, 1024, 2048},
                                           GrowthCase{1024, 3072, 4096}));

// Each allocation that an append makes fails in turn; the list must come out as it went in.
// The pointers per block, and the records listed before the append.
struct OutOfMemoryCase {
    std::int32_t blockSlots;
    int records;
};

class AppendOutOfMemoryTest : public RecordListTest,
                              public ::testing::WithParamInterface<OutOfMemoryCase> {
protected:
    int Records() const { return GetParam().records; }
};

TEST_P(AppendOutOfMemoryTest, EveryFailedAllocationLeavesListAsItWas) {
    CRecordList db(GetParam().blockSlots);
    AppendNumbered(db, Records());
    const auto t1 = Bytes(100, 3);
    int failures = 0;
    // Lets one more allocation succeed on each pass, so the failure moves through the append step
    // by step. An append that needs two allocations fails at 0 and at 1 and goes through at 2.
    for (int successes = 0;; ++successes) {
        // Ends the loop if the append keeps throwing however many allocations are allowed.
        ASSERT_LT(successes, 10) << "append never stopped failing";
        // Taken before the failure is armed, so it describes the list that this pass starts from.
        const ListSnapshot before(db);
        ztd::heap::FailAfter(successes);
        try {
            const std::int32_t position =
                db.AppendRecord(99, "late", 2, t1.data(), 100, nullptr, 0, "memo");
            // Disarms at once, in case the append needed fewer allocations than were allowed and
            // left the failure pending.
            ztd::heap::FailAfter(-1);
            EXPECT_EQ(position, Records());
            break;
        } catch (const CMemoryException&) {
            ztd::heap::FailAfter(-1);
            ++failures;
            before.ExpectUnchanged(db);
            ExpectConsistent(db);
        }
    }
    // Without this, an append that bypassed the injected heap would pass on its first try and
    // prove nothing.
    EXPECT_GE(failures, 1);
    // Exactly one record was added, so no failed pass left one behind.
    ASSERT_EQ(db.count(), Records() + 1);
    ExpectConsistent(db);
    EXPECT_EQ(db.At(Records())->serial, 99);
    EXPECT_STREQ(db.At(Records())->userID, "late");
}

// 0, 1, 2 and 4 records fill their block, so the append also grows it; 3 does not. In blocks
// of 4, 4 records fill the first block and 16 the directory's first room as well.
INSTANTIATE_TEST_SUITE_P(RecordList, AppendOutOfMemoryTest,
                         ::testing::Values(OutOfMemoryCase{1024, 0}, OutOfMemoryCase{1024, 1},
                                           OutOfMemoryCase{1024, 2}, OutOfMemoryCase{1024, 3},
                                           OutOfMemoryCase{1024, 4}, OutOfMemoryCase{4, 4},
                                           OutOfMemoryCase{4, 16}, OutOfMemoryCase{4, 18}));

// ---- CapacityFor ------------------------------------------------------------------------

TEST_F(RecordListTest, CapacityForRoundsUpToPowerOfTwoThenToWholeSteps) {
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    // The largest multiple of 131072 that fits in 32 bits: 16383 * 131072 = 2147352576. One more
    // step would be 2^31 and overflow, so anything above this value gets the maximum itself.
    constexpr std::int32_t kLastStep = kMax / 131072 * 131072;
    // The smallest answer is 2, for negative input as well. Powers of two apply up to 65536, and
    // above that come multiples of 131072. The row 393216 tells the two rules apart: it is three
    // whole steps and stays, while the next power of two would be 524288.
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
    // The rows differ by case, by a trailing space, by finger index and by a shared prefix, so a
    // loose comparison would hit an earlier row than the expected one. Positions 2 and 5 are
    // identical on purpose.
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
    // -1 is both the unset serial and the "not found" result; on an empty list it must simply not
    // be found.
    EXPECT_EQ(db.FindBySerial(-1), -1);
}

TEST_F(RecordListTest, FindBySerialReturnsFirstMatch) {
    CRecordList db;
    // Serial 20 sits at positions 1 and 3, and the search must return 1. Serial 0 is an ordinary
    // value that can be found.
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
    // A bad position is reported twice over: one message is shown and an exception is thrown. A
    // good one returns 1 in silence.
    for (const Case& c : cases) {
        SCOPED_TRACE("records " + std::to_string(c.records) + ", position " +
                     std::to_string(c.position));
        CRecordList db;
        AppendNumbered(db, c.records);
        const ListSnapshot before(db);
        // Created inside the loop, so that the exact comparison below deals with the messages of
        // one case.
        MessageCapture capture;
        if (c.valid) {
            EXPECT_EQ(db.CheckIndex(c.position), 1);
            EXPECT_TRUE(capture.texts().empty());
        } else {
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
    const std::vector<Case> cases = {
        {3, 0, {1, 2}},       {3, 1, {0, 2}},       {3, 2, {0, 1}}, {5, 0, {1, 2, 3, 4}},
        {5, 2, {0, 1, 3, 4}}, {5, 4, {0, 1, 2, 3}}, {1, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("remove " + std::to_string(c.position) + " of " + std::to_string(c.records));
        // In one block, and across blocks of 2.
        for (const std::int32_t blockSlots : {CRecordList::kBlockSlots, 2}) {
            CRecordList db(blockSlots);
            AppendNumbered(db, c.records);
            db.RemoveFromList(c.position);
            EXPECT_EQ(Serials(db), c.serialsLeft);
            ExpectConsistent(db);
        }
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
    // Growth by doubling gives 8 slots for 5 records. The first removal leaves 4 records, for
    // which the sizing rule asks for 4 slots, so the array shrinks; at 3 records the rule still
    // says 4 and nothing is reallocated.
    AppendNumbered(db, 5);
    ASSERT_EQ(db.capacity(), 8);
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
            // Also disarms the failure, so that the next step may reallocate if it has to.
            EXPECT_TRUE(HeapFailureStillArmed()) << "reallocated without need";
        }
        EXPECT_EQ(db.count(), s.recordCount);
        EXPECT_EQ(db.capacity(), s.capacity);
        ExpectConsistent(db);
    }
    // Emptied by removals, the block is kept for the next append.
    EXPECT_EQ(db.blockCount(), 1);
}

TEST_F(RecordListTest, RemovingOnlyRecordOfOneSlotListLeavesTwoSlots) {
    CRecordList db;
    AppendNumbered(db, 1);
    ASSERT_EQ(db.capacity(), 1);
    // The sizing rule gives 2 slots even for no records, so this removal makes the array larger,
    // from 1 to 2.
    db.RemoveFromList(0);
    EXPECT_EQ(db.count(), 0);
    EXPECT_EQ(db.capacity(), 2);
    ExpectConsistent(db);
    AppendNumbered(db, 2);
    EXPECT_EQ(db.capacity(), 2);
}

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
        ztd::heap::FailAfter(0);
        // The removal must succeed although the resize fails: it does not throw, the record is
        // gone, and the list goes on with its old array.
        db.RemoveFromList(c.position);
        // The opposite use of the probe: the failure must have been used up, or the test would not
        // have exercised a refused resize.
        EXPECT_FALSE(HeapFailureStillArmed()) << "the reallocation was not attempted";
        EXPECT_EQ(db.capacity(), c.capacity);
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
    // A position outside the list is ignored in silence here, unlike CheckIndex, which throws for
    // it.
    for (const std::int32_t position : {-1, 3, 100}) {
        db.RemoveFromList(position);
        before.ExpectUnchanged(db);
    }
}

// Removals from a list of several blocks, in blocks of 4: an emptied block is freed, two
// neighbours that fit half a block become one, and none of it asks the heap for memory.
TEST_F(RecordListTest, RemovalsAcrossBlocksFreeAndMergeBlocksWithoutTheHeap) {
    struct Step {
        std::int32_t position;
        std::int32_t blocks;    // after the removal
        std::int32_t capacity;  // after the removal
    };
    // 12 records fill three blocks: serials 0-3, 4-7 and 8-11.
    const std::vector<Step> steps = {
        {5, 3, 12},  // 4 6 7 stay in the middle block
        {4, 3, 12},  // 6 7
        {4, 3, 12},  // 7 alone: its neighbours are full
        {4, 2, 8},   // the middle block emptied: freed
        {0, 2, 8},   // 1 2 3 | 8 9 10 11
        {0, 2, 8},   // 2 3 | 8 9 10 11
        {3, 2, 8},   // 2 3 | 8 10 11
        {2, 2, 8},   // 2 3 | 10 11
        {0, 2, 8},   // 3 | 10 11: three records do not fit half a block
        {2, 1, 2},   // 3 | 10 fit it and merge; the lone block then takes the sizing rule
    };
    CRecordList db(4);
    AppendNumbered(db, 12);
    ASSERT_EQ(db.blockCount(), 3);
    // A plain vector that goes through the same removals serves as the reference for order and
    // content.
    std::vector<std::int32_t> model = Serials(db);
    for (const Step& step : steps) {
        SCOPED_TRACE("remove position " + std::to_string(step.position) + " of " +
                     std::to_string(model.size()));
        // The last step leaves a single block, which is resized from 4 slots to 2 and so does need
        // the heap. The failure is therefore armed just for steps that end with several blocks.
        const bool staysSeveral = step.blocks > 1;
        if (staysSeveral) {
            // An armed failure that survives the call proves it did not touch the heap.
            ztd::heap::FailAfter(0);
        }
        db.RemoveFromList(step.position);
        if (staysSeveral) {
            EXPECT_TRUE(HeapFailureStillArmed()) << "a removal asked the heap for memory";
        }
        model.erase(model.begin() + step.position);
        EXPECT_EQ(Serials(db), model);
        EXPECT_EQ(db.blockCount(), step.blocks);
        EXPECT_EQ(db.capacity(), step.capacity);
        ExpectConsistent(db);
    }
    // Serials 3 and 10 are what the ten removals leave, at positions 0 and 1. Both searches must
    // work on the merged block.
    EXPECT_EQ(db.FindBySerial(10), 1);
    EXPECT_EQ(db.FindByUserInfo("user3", 0), 0);
}

// The order keys run out after 2^31 appends to one list; the list then numbers its records
// afresh, and positions and first matches stay right across it.
TEST_F(RecordListTest, OrderKeysThatRunOutAreNumberedAfresh) {
    for (const std::int32_t blockSlots : {CRecordList::kBlockSlots, 2}) {
        SCOPED_TRACE("blocks of " + std::to_string(blockSlots));
        CRecordList db(blockSlots);
        // Five key values are left, counting the starting one and the maximum, so twelve appends
        // have to run past the end.
        db.StartOrderKeysAt(std::numeric_limits<std::int32_t>::max() - 4);
        std::vector<std::int32_t> model;
        for (std::int32_t i = 0; i < 12; ++i) {
            // Serial 7 three times, so that the first match is tested across the renumbering.
            const std::int32_t serial = i % 4 == 1 ? 7 : i;
            ASSERT_EQ(db.AppendRecord(serial, "u", i % 3, nullptr, 0, nullptr, 0, nullptr),
                      static_cast<std::int32_t>(model.size()));
            model.push_back(serial);
            // Removes the front record after every third append, so the first key is no longer the
            // starting one and the records left are not numbered from position 0.
            if (i % 3 == 2) {
                db.RemoveFromList(0);
                model.erase(model.begin());
            }
            EXPECT_EQ(Serials(db), model);
            ExpectConsistent(db);
            // Serial 0 goes with the first removal and must then be missing, 7 occurs more than
            // once, and 11 arrives with the last append.
            for (const std::int32_t probe : {0, 7, 11}) {
                const auto found = std::find(model.begin(), model.end(), probe);
                EXPECT_EQ(
                    db.FindBySerial(probe),
                    found == model.end() ? -1 : static_cast<std::int32_t>(found - model.begin()))
                    << "serial " << probe << " after append " << i;
            }
        }
        // Without renumbering, the last key would still be near 2^31. A small one shows that
        // numbering restarted, and ExpectConsistent has already checked that the keys still grow.
        EXPECT_LT(db.At(db.count() - 1)->index, 100) << "never numbered afresh";
    }
}

// ---- ClearRecords -----------------------------------------------------------------------

TEST_F(RecordListTest, ClearRecordsOnUnallocatedListLeavesItEmpty) {
    CRecordList db;
    db.ClearRecords();
    EXPECT_EQ(db.blockCount(), 0);
    EXPECT_EQ(db.capacity(), 0);
    EXPECT_EQ(db.count(), 0);
}

TEST_F(RecordListTest, ClearRecordsFreesEverythingAndListCanBeRefilled) {
    CRecordList db;
    AppendNumbered(db, 5);
    db.ClearRecords();
    EXPECT_EQ(db.blockCount(), 0);
    EXPECT_EQ(db.capacity(), 0);
    EXPECT_EQ(db.count(), 0);
    // A second clear finds nothing to free and must leave the list as it is.
    db.ClearRecords();
    EXPECT_EQ(db.capacity(), 0);

    AppendNumbered(db, 2);
    // A cleared list grows as a new one does, 1 and then 2.
    EXPECT_EQ(db.capacity(), 2);
    EXPECT_EQ(Serials(db), (std::vector<std::int32_t>{0, 1}));
    // The destructor frees these; the leak checker of the sanitizer build proves it.
}

TEST_F(RecordListTest, ClearRecordsFreesArrayWithRoomLeft) {
    CRecordList db;
    AppendNumbered(db, 3);
    db.RemoveFromList(0);
    db.RemoveFromList(0);
    db.RemoveFromList(0);
    // The list is empty here but still owns a block of 2 slots. A clear that returned early on a
    // count of 0 would leave that block behind.
    ASSERT_EQ(db.capacity(), 2);
    db.ClearRecords();
    EXPECT_EQ(db.blockCount(), 0);
    EXPECT_EQ(db.capacity(), 0);
    EXPECT_EQ(db.count(), 0);
}

// Records taken out and put back newest first, as a rollback does, leave the list as it was
// (order, lookups) through block splits, merges and emptied blocks.
TEST(RecordListUndo, DetachedRecordsPutBackInReverseRestoreTheList) {
    // A removal position refers to the list as it stands at that step. For "one block", positions
    // 0, 4, 7, 0 take out records 0, 5, 9 and 1 of the ten. In "every other one", the rising
    // positions on a shrinking list take records 0, 2, 4 and so on up to 24.
    struct Case {
        const char* name;
        std::int32_t blockSlots;
        std::int32_t records;
        std::vector<std::int32_t> removals;  // positions, in order
    };
    const std::vector<Case> cases = {
        {"one block", 1024, 10, {0, 4, 7, 0}},
        {"from the front of many small blocks", 4, 40, std::vector<std::int32_t>(25, 0)},
        {"every other one", 4, 40, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"from the end", 4, 21, {20, 19, 18, 17, 16, 15, 14, 13}},
        {"all of them", 2, 9, std::vector<std::int32_t>(9, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRecordList list(c.blockSlots);
        for (std::int32_t i = 0; i < c.records; ++i) {
            const std::string user = "u" + std::to_string(i);
            ASSERT_EQ(list.AppendRecord(100 + i, user.c_str(), i % 3, nullptr, 0, nullptr, 0, ""),
                      i);
        }
        struct Taken {
            std::int32_t position;
            FingerprintRecord* record;
        };
        std::vector<Taken> taken;
        for (const std::int32_t position : c.removals) {
            // Unlike RemoveFromList, detaching hands the record to the caller without freeing it.
            // InsertAt below gives it back to the list.
            taken.push_back({position, list.DetachFromList(position)});
            ASSERT_NE(taken.back().record, nullptr);
        }
        EXPECT_EQ(list.count(), c.records - static_cast<std::int32_t>(c.removals.size()));
        // The reverse order is what makes the stored positions valid: each insert meets the list
        // in the state its detach left. In the first case, record 1 goes back to 0, 9 to 7, 5 to 4
        // and finally 0 to 0.
        for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
            list.InsertAt(it->position, it->record);
        }
        ASSERT_EQ(list.count(), c.records);
        for (std::int32_t i = 0; i < c.records; ++i) {
            const std::string user = "u" + std::to_string(i);
            EXPECT_EQ(list.At(i)->serial, 100 + i);
            // Reinserted records need a correct place in the order as well as in the slots, so
            // both lookup directions and both searches are checked for the whole list. Serials and
            // user IDs are unique here, which makes the first match the one at position i.
            EXPECT_EQ(list.PositionOf(list.At(i)), i);
            EXPECT_EQ(list.FindBySerial(100 + i), i);
            EXPECT_EQ(list.FindByUserInfo(user.c_str(), i % 3), i);
        }
        // Appends after it go on at the end.
        EXPECT_EQ(list.AppendRecord(999, "last", 0, nullptr, 0, nullptr, 0, ""), c.records);
        EXPECT_EQ(list.PositionOf(list.At(c.records)), c.records);
    }
}

}  // namespace
