#include "platform/ado/keyset.h"

#include <algorithm>
#include <utility>

namespace ztd::ado {

Keyset::Keyset(std::vector<std::int64_t> keys) : keys_(std::move(keys)), deleted_(keys_.size(), 0) {
    for (std::size_t i = 1; i < keys_.size() && ascending_; ++i) {
        ascending_ = keys_[i - 1] < keys_[i];
    }
    if (!ascending_) {
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            positions_[keys_[i]] = i;
        }
    }
}

std::size_t Keyset::Append(std::int64_t key) {
    if (ascending_ && !keys_.empty() && key <= keys_.back()) {
        // A key handed out again after its row was deleted: switch to the index.
        ascending_ = false;
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (!deleted(i)) {
                positions_[keys_[i]] = i;
            }
        }
    }
    keys_.push_back(key);
    deleted_.push_back(0);
    if (!ascending_) {
        positions_[key] = keys_.size() - 1;
    }
    return keys_.size() - 1;
}

std::size_t Keyset::Find(std::int64_t key) const {
    std::size_t position = npos;
    if (ascending_) {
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
    return position != npos && !deleted(position) ? position : npos;
}

std::size_t Keyset::NextLive(std::size_t from) const {
    while (from < keys_.size() && deleted(from)) {
        ++from;
    }
    return from;
}

}  // namespace ztd::ado
