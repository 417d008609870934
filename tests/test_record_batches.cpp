// Many records added with one call, inside a transaction, on real databases of each engine:
// serials kept or given, the records refused as single adds would be, a batch that the table
// refuses part-way leaving nothing behind, and what the table and a later add see.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/record_batches.h"
#include "support/api_calls.h"
#include "support/fingerprint_file.h"
#include "support/message_capture.h"
#include "support/temp_dir.h"
#include "support/test_database.h"
#include "ztdatabase.h"

namespace {

using api_test::RecordsOf;
using store_test::Engine;
using store_test::Entry;
using store_test::TestDatabase;
using ztd::api::AddOutcome;
using ztd::api::AddRecords;

struct StatusMode : api_test::FailureMode {
    StatusMode() : FailureMode(ZTD_FAILURE_STATUS) {}
};

// Records to add, owning what NewRecord points at.
class Batch {
public:
    Batch& Add(std::int32_t serial, const std::string& user, std::int32_t finger,
               const std::string& memo = "memo") {
        entries_.push_back({serial, user, finger,
                            std::string(40 + static_cast<std::size_t>(finger), 'a' + finger % 26),
                            std::string(), memo});
        return *this;
    }
    // The records as AddRecords takes them; valid until the next Add.
    std::vector<ztd::api::NewRecord> Records() const {
        std::vector<ztd::api::NewRecord> records;
        for (const Entry& e : entries_) {
            records.push_back({static_cast<std::int32_t>(e.serial), e.userID.c_str(),
                               static_cast<std::int32_t>(e.fingerIndex), Bytes(e.template1),
                               static_cast<std::uint32_t>(e.template1.size()), nullptr, 0,
                               e.memo.c_str()});
        }
        return records;
    }
    std::size_t size() const { return entries_.size(); }
    const Entry& operator[](std::size_t i) const { return entries_[i]; }

private:
    static const std::uint8_t* Bytes(const std::string& text) {
        return reinterpret_cast<const std::uint8_t*>(text.data());
    }
    std::vector<Entry> entries_;
};

class RecordBatchTest : public testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        ZTD_SKIP_UNLESS_ENGINE_RUNS(GetParam());
        db_ = store_test::NewTestDatabase(GetParam(), dir_, "fingerprints.db",
                                          store_test::kCheckedSchema);
        Open();
    }
    void TearDown() override {
        if (handle_ != nullptr) {
            EXPECT_EQ(ZTD_Close(handle_), ZTD_STATUS_OK);
        }
    }
    void Open() {
        ASSERT_EQ(ZTD_Open(db_->ConnectionString().c_str(), nullptr, db_->Password(), &handle_),
                  ZTD_STATUS_OK);
    }
    void Reopen() {
        ASSERT_EQ(ZTD_Close(handle_), ZTD_STATUS_OK);
        handle_ = nullptr;
        Open();
    }

    // Adds the batch and returns the status, with the outcomes in `outcomes`.
    std::int32_t AddAll(const Batch& batch, std::vector<AddOutcome>& outcomes) {
        const std::vector<ztd::api::NewRecord> records = batch.Records();
        outcomes.assign(records.size(), AddOutcome::kInvalid);
        return AddRecords(handle_, records.data(), static_cast<std::int32_t>(records.size()),
                          outcomes.data());
    }
    std::int32_t AddAll(const Batch& batch) {
        std::vector<AddOutcome> outcomes;
        return AddAll(batch, outcomes);
    }

    // A batch of `count` records of users "<prefix>N", each keeping serial first + N * step
    // when `first` is not 0.
    static Batch Many(const std::string& prefix, int count, std::int32_t first = 0,
                      std::int32_t step = 1) {
        Batch batch;
        for (int i = 0; i < count; ++i) {
            batch.Add(first == 0 ? 0 : first + i * step, prefix + std::to_string(i), i % 10);
        }
        return batch;
    }

    TempDir dir_;
    std::unique_ptr<TestDatabase> db_;
    ZTD_HANDLE handle_ = nullptr;
};

TEST_P(RecordBatchTest, CallsOutOfPlaceAreRefusedAndChangeNothing) {
    const Batch batch = Many("u", 3);
    EXPECT_EQ(AddAll(batch), ZTD_STATUS_NOT_SUPPORTED) << "outside a transaction";
    ASSERT_EQ(ZTD_BeginTransaction(handle_), ZTD_STATUS_OK);
    Batch mixed;
    mixed.Add(0, "given", 1).Add(7, "kept", 1);
    EXPECT_EQ(AddAll(mixed), ZTD_STATUS_INVALID_PARAMETERS);
    std::vector<AddOutcome> outcomes(1);
    const std::vector<ztd::api::NewRecord> records = batch.Records();
    EXPECT_EQ(AddRecords(nullptr, records.data(), 1, outcomes.data()),
              ZTD_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(AddRecords(handle_, nullptr, 1, outcomes.data()), ZTD_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(AddRecords(handle_, records.data(), 1, nullptr), ZTD_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(AddRecords(handle_, records.data(), -1, outcomes.data()),
              ZTD_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(AddRecords(handle_, nullptr, 0, nullptr), ZTD_STATUS_OK);
    ASSERT_EQ(ZTD_CommitTransaction(handle_), ZTD_STATUS_OK);
    EXPECT_TRUE(RecordsOf(handle_).empty());
    EXPECT_EQ(db_->Count(), 0);
}

// More records than one statement takes, each keeping its serial, or each given one by the
// table: the list and the table agree, and an add after them gets a serial of its own.
TEST_P(RecordBatchTest, RecordsKeepTheirSerialsOrTakeTheTablesAndLaterAddsComeAfter) {
    for (const bool kept : {true, false}) {
        SCOPED_TRACE(kept ? "serials kept" : "serials given");
        ASSERT_EQ(ZTD_RemoveAllData(handle_), ZTD_STATUS_OK);
        const Batch batch = Many(kept ? "kept" : "given", 1500, kept ? 5000 : 0, 3);
        ASSERT_EQ(ZTD_BeginTransaction(handle_), ZTD_STATUS_OK);
        std::vector<AddOutcome> outcomes;
        ASSERT_EQ(AddAll(batch, outcomes), ZTD_STATUS_OK);
        EXPECT_EQ(outcomes, std::vector<AddOutcome>(batch.size(), AddOutcome::kAdded));
        EXPECT_EQ(db_->Count(), 0) << "another connection sees nothing before the commit";
        ASSERT_EQ(ZTD_CommitTransaction(handle_), ZTD_STATUS_OK);

        const std::vector<Entry> records = RecordsOf(handle_);
        ASSERT_EQ(records.size(), batch.size());
        for (std::size_t i = 0; i < batch.size(); ++i) {
            Entry expected = batch[i];
            if (!kept) {
                expected.serial = records[i].serial;  // the table's, checked against it below
            }
            EXPECT_EQ(records[i], expected);
        }
        EXPECT_EQ(db_->Rows(), records);
        Reopen();
        EXPECT_EQ(RecordsOf(handle_), records);

        const std::vector<unsigned char> t = api_test::Bytes(10, 1);
        ASSERT_EQ(ZTD_AddData(handle_, "later", 1, t.data(), 10, nullptr, 0, ""), ZTD_STATUS_OK);
        const std::vector<Entry> after = RecordsOf(handle_);
        EXPECT_GT(after.back().serial, records.back().serial);
        EXPECT_EQ(db_->Rows(), after);
    }
}

// Each record is refused or taken as a single add would be, the records before it in the
// batch counting as if already added.
TEST_P(RecordBatchTest, RecordsAreRefusedAsSingleAddsWouldBe) {
    ASSERT_EQ(ZTD_BeginTransaction(handle_), ZTD_STATUS_OK);
    Batch first;
    first.Add(10, "held", 1).Add(20, "other", 1);
    ASSERT_EQ(AddAll(first), ZTD_STATUS_OK);

    Batch batch;
    batch
        .Add(30, "new", 1)                 // added
        .Add(31, "held", 1)                // the list holds the pair
        .Add(10, "fresh", 1)               // the list holds the serial
        .Add(40, "twice", 2)               // added
        .Add(41, "twice", 2)               // the pair came earlier in the batch
        .Add(30, "again", 1)               // so did the serial
        .Add(50, std::string(51, 'x'), 1)  // a user ID that does not fit
        .Add(-5, "negative", 1)            // a serial below 0
        .Add(60, "held", 2);               // another finger of a held user: added
    std::vector<AddOutcome> outcomes;
    ASSERT_EQ(AddAll(batch, outcomes), ZTD_STATUS_OK);
    const std::vector<AddOutcome> expected = {
        AddOutcome::kAdded,   AddOutcome::kSameFingerExists, AddOutcome::kSerialTaken,
        AddOutcome::kAdded,   AddOutcome::kSameFingerExists, AddOutcome::kSerialTaken,
        AddOutcome::kInvalid, AddOutcome::kInvalid,          AddOutcome::kAdded};
    EXPECT_EQ(outcomes, expected);
    ASSERT_EQ(ZTD_CommitTransaction(handle_), ZTD_STATUS_OK);
    const std::vector<Entry> records = RecordsOf(handle_);
    std::vector<std::int64_t> serials;
    for (const Entry& record : records) {
        serials.push_back(record.serial);
    }
    EXPECT_EQ(serials, (std::vector<std::int64_t>{10, 20, 30, 40, 60}));
    EXPECT_EQ(db_->Rows(), records);
}

// The table refuses one row of a batch (a trigger, a serial that another station took since
// the open): the call fails with its report, none of the batch is in the list or the table,
// and the transaction goes on to commit or roll back what else it holds.
TEST_P(RecordBatchTest, ABatchTheTableRefusesLeavesNothingAndTheTransactionGoesOn) {
    StatusMode mode;
    struct Case {
        const char* name;
        void (*spoil)(TestDatabase& db);
        void (*mend)(TestDatabase& db);
    };
    const Case cases[] = {
        {"a trigger refuses row 700",
         [](TestDatabase& db) {
             db.RefuseChanges("INSERT", "NEW.UserID = 'bulk699'", "row 700 is refused");
         },
         [](TestDatabase& db) { db.AllowChanges(); }},
        {"another station took serial 9000 since the open",
         [](TestDatabase& db) {
             Entry taken;
             taken.serial = 9000;
             taken.userID = "elsewhere";
             db.Insert(taken);
         },
         [](TestDatabase&) {}},
    };
    for (const Case& c : cases) {
        for (const bool commit : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (commit ? ", committed" : ", rolled back"));
            db_->Exec("DELETE FROM Fingerprints");
            Reopen();
            c.spoil(*db_);
            const std::vector<Entry> table = db_->Rows();
            MessageCapture capture;
            ASSERT_EQ(ZTD_BeginTransaction(handle_), ZTD_STATUS_OK);
            ASSERT_EQ(AddAll(Many("early", 5, 100)), ZTD_STATUS_OK);
            const std::vector<Entry> before = RecordsOf(handle_);
            EXPECT_EQ(AddAll(Many("bulk", 1000, 8301)), ZTD_STATUS_DATABASE_FAILURE);
            EXPECT_EQ(capture.texts().size(), 1u);
            EXPECT_EQ(RecordsOf(handle_), before);
            ASSERT_EQ(AddAll(Many("late", 5, 200)), ZTD_STATUS_OK);
            const std::vector<Entry> made = RecordsOf(handle_);
            ASSERT_EQ((commit ? ZTD_CommitTransaction : ZTD_RollbackTransaction)(handle_),
                      ZTD_STATUS_OK);
            EXPECT_EQ(RecordsOf(handle_), commit ? made : std::vector<Entry>());
            EXPECT_EQ(db_->Count(), static_cast<std::int64_t>(table.size()) + (commit ? 10 : 0));
            EXPECT_EQ(db_->Count("UserID LIKE 'bulk%'"), 0);
            c.mend(*db_);
        }
    }
}

TEST_P(RecordBatchTest, ARollbackTakesBackEveryBatch) {
    const std::vector<unsigned char> t = api_test::Bytes(10, 1);
    ASSERT_EQ(ZTD_AddData(handle_, "before", 1, t.data(), 10, nullptr, 0, ""), ZTD_STATUS_OK);
    const std::vector<Entry> before = RecordsOf(handle_);
    ASSERT_EQ(ZTD_BeginTransaction(handle_), ZTD_STATUS_OK);
    ASSERT_EQ(AddAll(Many("a", 600, 1000)), ZTD_STATUS_OK);
    ASSERT_EQ(AddAll(Many("b", 600)), ZTD_STATUS_OK);
    ASSERT_EQ(ZTD_RemoveDataByUserID(handle_, "before"), ZTD_STATUS_OK);
    ASSERT_EQ(ZTD_RollbackTransaction(handle_), ZTD_STATUS_OK);
    EXPECT_EQ(RecordsOf(handle_), before);
    EXPECT_EQ(db_->Rows(), before);
    for (const Entry& record : before) {
        EXPECT_EQ(ZTD_GetDataBySerial(handle_, static_cast<std::int32_t>(record.serial), nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                  ZTD_STATUS_OK);
    }
    EXPECT_NE(ZTD_GetDataBySerial(handle_, 1000, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr),
              ZTD_STATUS_OK);
}

TEST_P(RecordBatchTest, AReadOnlyStoreRefusesBatches) {
    ASSERT_EQ(ZTD_Close(handle_), ZTD_STATUS_OK);
    handle_ = nullptr;
    ASSERT_EQ(
        ZTD_Open(db_->ConnectionString("Mode=Read").c_str(), nullptr, db_->Password(), &handle_),
        ZTD_STATUS_OK);
    EXPECT_EQ(AddAll(Many("u", 3, 10)), ZTD_STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(RecordsOf(handle_).empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, RecordBatchTest, store_test::EveryEngine(),
                         store_test::EngineName);

}  // namespace
