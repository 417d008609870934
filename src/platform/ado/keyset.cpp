/*
 * Tracks a table's rows by key and by position, where a deleted row keeps its position. Lookup by
 * key moves one way through three states: binary search while keys ascend, a hash index once one
 * does not, and a linear scan when Append cannot find memory for that index. The rest carries keys
 * from a finished forward-only read to the next keyset: rows pass through Add into a private
 * record, End hands it over with the stream's version, and OpeningKeys takes it once, using it
 * only if the table has not changed since.
 */
#include "platform/ado/keyset.h"

#include <algorithm>
#include <new>
#include <utility>

namespace ztd::ado {

Keyset::Keyset(std::vector<std::int64_t> keys) : keys_(std::move(keys)) {
    // Room for the rows that are added next, so that the first of them does not copy the
    // keys of a whole table the open has just read.
    const std::size_t room = keys_.size() + keys_.size() / 16 + 16;
    try {
        // 1000 keys get room for 1000 + 62 + 16 = 1078 members, and an empty set for 16.
        keys_.reserve(room);
        deleted_.reserve(room);
    } catch (const std::bad_alloc&) {
        // The room is a convenience: ReserveOne grows the members as they come.
    }
    deleted_.resize(keys_.size(), 0);
    for (std::size_t i = 1; i < keys_.size() && ascending_; ++i) {
        ascending_ = keys_[i - 1] < keys_[i];
    }
    if (!ascending_) {
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            positions_[keys_[i]] = i;
        }
    }
}

void Keyset::ReserveOne() {
    Reserve(1);
}

void Keyset::Reserve(std::size_t more) {
    if (keys_.capacity() - keys_.size() < more) {
        // Capacity at least doubles, so that repeated ReserveOne calls do not copy all the keys
        // each time: a full vector of 100 grows to max(101, 200, 16) = 200.
        keys_.reserve(std::max({keys_.size() + more, keys_.capacity() * 2, std::size_t{16}}));
    }
    if (deleted_.capacity() - deleted_.size() < more) {
        deleted_.reserve(
            std::max({deleted_.size() + more, deleted_.capacity() * 2, std::size_t{16}}));
    }
}

std::size_t Keyset::Append(std::int64_t key) {
    keys_.push_back(key);
    deleted_.push_back(0);
    const std::size_t position = keys_.size() - 1;
    if (scans_) {
        return position;
    }
    try {
        // With 5 (deleted) and 9 present, a new 5 is not above 9: the index is built from the live
        // members, then maps 5 to position 2.
        if (ascending_ && position > 0 && key <= keys_[position - 1]) {
            // A key handed out again after its row was deleted: switch to the index.
            ascending_ = false;
            for (std::size_t i = 0; i < position; ++i) {
                if (!deleted(i)) {
                    positions_[keys_[i]] = i;
                }
            }
        }
        if (!ascending_) {
            positions_[key] = position;
        }
    } catch (const std::bad_alloc&) {
        // A half-built index would miss members, so it is dropped for good. The new member is
        // already in both vectors, and its position is still returned.
        ascending_ = false;
        scans_ = true;
        positions_.clear();
    }
    return position;
}

std::size_t Keyset::Find(std::int64_t key) const {
    std::size_t position = npos;
    if (scans_) {
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (keys_[i] == key && !deleted(i)) {
                return i;
            }
        }
    } else if (ascending_) {
        const auto found = std::lower_bound(keys_.begin(), keys_.end(), key);
        if (found != keys_.end() && *found == key) {
            position = static_cast<std::size_t>(found - keys_.begin());
        }
    } else {
        const auto found = positions_.find(key);
        if (found != positions_.end()) {
            position = found->second;
        }
    }
    // Binary search and the index can both land on a deleted member, since deletion changes
    // neither.
    return position != npos && !deleted(position) ? position : npos;
}

std::size_t Keyset::NextLive(std::size_t from) const {
    while (from < keys_.size() && deleted(from)) {
        ++from;
    }
    return from;
}

template <typename CopyFirst>
void ScanRecord::Keep(std::int64_t key, CopyFirst copyFirst) noexcept {
    if (!whole_) {
        return;
    }
    try {
        if (scanned_.keys.empty()) {
            copyFirst(scanned_.first);
        }
        scanned_.keys.push_back(key);
    } catch (...) {
        // Keys with a gap would pass for the whole table, so one failure ends the recording and
        // End then keeps nothing.
        whole_ = false;
        scanned_ = ScannedTable();
    }
}

void ScanRecord::Add(std::int64_t key, const Row& row) noexcept {
    Keep(key, [&](Row& first) { first = row; });
}

void ScanRecord::Add(std::int64_t key, const RowView& row) noexcept {
    Keep(key, [&](Row& first) {
        first.resize(row.size);
        for (std::size_t i = 0; i < row.size; ++i) {
            row.values[i].CopyTo(first[i]);
        }
    });
}

void ScanRecord::End(const RowStream& stream, ScannedTable& kept) noexcept {
    kept = ScannedTable();
    if (!whole_) {
        return;
    }
    try {
        std::string version = stream.Version();
        if (!version.empty()) {
            kept = std::move(scanned_);
            // Set after the move, which overwrites the whole of `kept`.
            kept.version = std::move(version);
        }
    } catch (...) {
        kept = ScannedTable();
    }
    scanned_ = ScannedTable();
}

bool OpeningKeys(TableAccess& table, ScannedTable& kept, std::vector<std::int64_t>& keys,
                 Row& first, std::string* version) {
    // `kept` is emptied before ChangedSince is asked, so nothing stale stays behind if that call
    // throws.
    ScannedTable taken = std::move(kept);
    kept = ScannedTable();
    if (version != nullptr) {
        version->clear();
    }
    if (!taken.version.empty() && !table.ChangedSince(taken.version)) {
        keys = std::move(taken.keys);
        first = std::move(taken.first);
        if (version != nullptr) {
            *version = std::move(taken.version);
        }
        // An unchanged but empty table gives false: its keys are known, but no first row came
        // along.
        return !keys.empty();
    }
    keys = table.ScanKeys();
    return false;
}

}  // namespace ztd::ado
