// Bringing the list in line with the table that other stations change: the rows are read
// again and compared with the records by serial, and the differences are made in one go.
#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "db/failure_report.h"
#include "platform/mfc/exception.h"
#include "store/fingerprint_database.h"

namespace {

// The record a load would make of `row`, into `record`, which the heap gave.
void MakeLoaded(FingerprintRecord* record, const LoadedRow& row) {
    CRecordList::InitRecord(record);
    CRecordList::FillRecord(record, -1, row.serial, row.userID, row.fingerIndex, row.template1,
                            row.template1Size, row.template2, row.template2Size, row.memo);
}

bool SameValues(const FingerprintRecord& a, const FingerprintRecord& b) {
    return a.serial == b.serial && a.fingerIndex == b.fingerIndex &&
           std::strcmp(a.userID, b.userID) == 0 && std::strcmp(a.memo, b.memo) == 0 &&
           a.template1Size == b.template1Size && a.template2Size == b.template2Size &&
           std::memcmp(a.template1, b.template1, a.template1Size) == 0 &&
           std::memcmp(a.template2, b.template2, a.template2Size) == 0;
}

// The rows of a read, against the list as it stands: what is new, what has changed and what
// is gone, held apart until the read has ended. A read of every row makes gone what it did
// not meet; a read of the changed rows only, what it names.
class RefreshCollector final : public RefreshTarget {
public:
    explicit RefreshCollector(CRecordList& list) : list_(list) {}
    ~RefreshCollector() {
        Discard();
        if (scratch_ != nullptr) {
            CRecordList::FreeRecord(scratch_);
        }
    }
    RefreshCollector(const RefreshCollector&) = delete;
    RefreshCollector& operator=(const RefreshCollector&) = delete;

    void Reserve(std::int32_t) override {}

    void Take(const LoadedRow& row) override {
        Start();
        if (scratch_ == nullptr) {
            scratch_ = CRecordList::NewRecord();
        }
        MakeLoaded(scratch_, row);
        const std::int32_t position = list_.FindBySerial(row.serial);
        const bool held = position >= 0 && seen_[static_cast<std::size_t>(position)] == 0;
        if (held) {
            seen_[static_cast<std::size_t>(position)] = 1;
            if (SameValues(*list_.At(position), *scratch_)) {
                return;
            }
        }
        try {
            if (held) {
                changed_.push_back({position, scratch_});
            } else {
                added_.push_back(scratch_);
            }
        } catch (const std::bad_alloc&) {
            AfxThrowMemoryException();
        }
        scratch_ = nullptr;  // kept; the next row gets a record of its own
    }

    void TakeOnlyChanges() override { onlyChanges_ = true; }

    void TakeRemoved(std::int32_t serial) override {
        Start();
        const std::int32_t position = list_.FindBySerial(serial);
        if (position >= 0 && seen_[static_cast<std::size_t>(position)] == 0) {
            seen_[static_cast<std::size_t>(position)] = kGone;
        }
    }

    void Discard() override {
        onlyChanges_ = false;
        started_ = false;
        for (const Change& change : changed_) {
            CRecordList::FreeRecord(change.record);
        }
        for (FingerprintRecord* record : added_) {
            CRecordList::FreeRecord(record);
        }
        changed_.clear();
        added_.clear();
    }

    // Makes the differences in the list: the rows new to it after the records it holds, in
    // serial order; the changed values in place; the records whose rows are gone removed.
    // Returns how many records were added, changed or removed. Throws CMemoryException, with
    // the list as it was, when the heap cannot take the new records.
    std::int32_t Apply() {
        Start();  // a read of an empty table took no row
        std::sort(added_.begin(), added_.end(),
                  [](const FingerprintRecord* a, const FingerprintRecord* b) {
                      return a->serial < b->serial;
                  });
        std::size_t appended = 0;
        try {
            for (const FingerprintRecord* record : added_) {
                list_.AppendRecord(record->serial, record->userID, record->fingerIndex,
                                   record->template1, record->template1Size, record->template2,
                                   record->template2Size, record->memo);
                ++appended;
            }
        } catch (const CMemoryException&) {
            for (; appended > 0; --appended) {
                list_.RemoveFromList(list_.count() - 1);
            }
            throw;
        }
        // From here on nothing needs memory.
        bool keysMoved = false;
        for (const Change& change : changed_) {
            FingerprintRecord* held = list_.At(change.position);
            keysMoved = keysMoved || held->fingerIndex != change.record->fingerIndex ||
                        std::strcmp(held->userID, change.record->userID) != 0;
            const std::int32_t key = held->index;
            *held = *change.record;
            held->index = key;
        }
        if (keysMoved) {
            // Another station changed a user ID or a finger index (not a change this library
            // makes): the lookups are made afresh.
            list_.RebuildIndex();
        }
        std::int32_t removed = 0;
        const char removal = onlyChanges_ ? kGone : 0;
        for (std::size_t i = seen_.size(); i > 0; --i) {
            if (seen_[i - 1] == removal) {
                list_.RemoveFromList(static_cast<std::int32_t>(i - 1));
                ++removed;
            }
        }
        const auto changes = static_cast<std::int32_t>(added_.size() + changed_.size()) + removed;
        Discard();
        return changes;
    }

private:
    // Made when the table is read, not before: a refresh that finds nothing changed needs
    // no memory.
    void Start() {
        if (started_) {
            return;
        }
        try {
            seen_.assign(static_cast<std::size_t>(list_.count()), 0);
        } catch (const std::bad_alloc&) {
            AfxThrowMemoryException();
        }
        started_ = true;
    }

    struct Change {
        std::int32_t position;
        FingerprintRecord* record;  // the new values
    };

    static constexpr char kGone = 2;

    CRecordList& list_;
    bool started_ = false;
    bool onlyChanges_ = false;
    // By position: 1 when the read met the record's row, kGone when it named it gone.
    std::vector<char> seen_;
    std::vector<Change> changed_;
    std::vector<FingerprintRecord*> added_;
    FingerprintRecord* scratch_ = nullptr;  // the row being compared
};

}  // namespace

std::int32_t CFingerprintDatabase::Refresh() {
    if (inTransaction_) {
        return 0;  // the table's rows would be the transaction's, not yet committed
    }
    if (table_.RenewConnection(kRefreshErrorFormat)) {
        refreshPending_ = true;  // what the old connection read may be out of date
    }
    RefreshCollector collector(list_);
    // Until the differences are made, the next refresh reads the table whatever it says.
    const bool force = refreshPending_;
    refreshPending_ = true;
    if (table_.Refresh(collector, force) == 0) {
        refreshPending_ = force;
        return 0;
    }
    const std::int32_t changes = collector.Apply();
    refreshPending_ = false;
    return changes;
}
