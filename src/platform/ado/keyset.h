// The members of a keyset rowset: the keys of the table's rows at open, plus the rows it
// adds, minus those it deletes (which keep their place, marked).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ado/provider.h"

namespace ztd::ado {

class Keyset {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    Keyset() = default;
    explicit Keyset(std::vector<std::int64_t> keys);

    std::size_t size() const { return keys_.size(); }
    std::int64_t key(std::size_t position) const { return keys_[position]; }
    bool deleted(std::size_t position) const { return deleted_[position] != 0; }

    void MarkDeleted(std::size_t position) { deleted_[position] = 1; }
    // Makes room for one more member; throws std::bad_alloc when there is none. An Append
    // after it cannot fail: a row that the engine has added must not go missing here.
    void ReserveOne();
    // The same for `more` members at once.
    void Reserve(std::size_t more);
    // Adds a member at the end and returns its position. Never fails after ReserveOne.
    std::size_t Append(std::int64_t key);

    // Position of the member with `key` that is not deleted, or npos.
    std::size_t Find(std::int64_t key) const;
    // First position from `from` on that is not deleted, or size().
    std::size_t NextLive(std::size_t from) const;

private:
    std::vector<std::int64_t> keys_;
    std::vector<unsigned char> deleted_;
    // Keys usually ascend (engines hand out growing keys), and binary search needs no index;
    // once one does not, positions are looked up here instead.
    bool ascending_ = true;
    std::unordered_map<std::int64_t, std::size_t> positions_;
    // Set when positions_ could not be kept for want of memory: Find then scans.
    bool scans_ = false;
};

// What a forward-only read of a whole table leaves on its connection for the keyset that
// opens next (as a store's open does once its load is done): the scan's keys and first row,
// and the table's version that they are of. Empty `version`: nothing is kept.
struct ScannedTable {
    std::vector<std::int64_t> keys;
    Row first;
    std::string version;
};

// Follows one forward-only read row by row; never fails the read: what it cannot keep for
// want of memory is read again by the keyset.
class ScanRecord {
public:
    void Add(std::int64_t key, const Row& row) noexcept;
    // The same for a row read as views; only the first row is copied.
    void Add(std::int64_t key, const RowView& row) noexcept;
    // The read has come to its end: hands what it saw, with the stream's version, to `kept`.
    void End(const RowStream& stream, ScannedTable& kept) noexcept;

private:
    // Notes `key`, and with the first key the row that copyFirst(first) copies.
    template <typename CopyFirst>
    void Keep(std::int64_t key, CopyFirst copyFirst) noexcept;

    ScannedTable scanned_;
    bool whole_ = true;
};

// The opening members of a keyset over `table`: the kept keys when no row can have changed
// since their version, read anew otherwise. What was kept is taken either way. `first` receives
// the row of the first key, and true is returned, when it came along. `version`, when given,
// receives the version the kept keys were of when they were taken, and is emptied when the
// keys were read anew.
bool OpeningKeys(TableAccess& table, ScannedTable& kept, std::vector<std::int64_t>& keys,
                 Row& first, std::string* version = nullptr);

}  // namespace ztd::ado
