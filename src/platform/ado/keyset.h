// The members of a keyset rowset: the keys of the table's rows at open, plus the rows it
// adds, minus those it deletes (which keep their place, marked).
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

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

}  // namespace ztd::ado
