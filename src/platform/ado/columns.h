// Checks that the providers make of the ordinals a caller names.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/ado/hresults.h"
#include "platform/ado/provider.h"

namespace ztd::ado {

// The name of column `ordinal` among `columns`; ProviderError(kInvalidArgument) when there
// is no such column.
inline const std::string& ColumnAt(const std::vector<std::string>& columns, int ordinal) {
    if (ordinal < 1 || ordinal > static_cast<int>(columns.size())) {
        throw ProviderError(kInvalidArgument, "Column ordinal " + std::to_string(ordinal) +
                                                  " is not a column of the table.");
    }
    return columns[static_cast<std::size_t>(ordinal - 1)];
}

// The ordinals of `values` in their order, each a column of `columns` and written once.
inline std::vector<int> OrdinalsOf(const std::vector<std::string>& columns,
                                   const std::vector<ColumnWrite>& values) {
    std::vector<int> ordinals;
    for (const ColumnWrite& write : values) {
        ColumnAt(columns, write.ordinal);
        for (const int seen : ordinals) {
            if (seen == write.ordinal) {
                throw ProviderError(
                    kInvalidArgument,
                    "Column ordinal " + std::to_string(write.ordinal) + " is written twice.");
            }
        }
        ordinals.push_back(write.ordinal);
    }
    return ordinals;
}

// The ordinals of the first row of `rows`, in its order, each row checked as OrdinalsOf
// checks it; ProviderError(kInvalidArgument) when `rows` is empty or a row writes other
// columns than the first (in any order).
inline std::vector<int> OrdinalsOfRows(const std::vector<std::string>& columns,
                                       const std::vector<std::vector<ColumnWrite>>& rows) {
    if (rows.empty()) {
        throw ProviderError(kInvalidArgument, "There are no rows to add.");
    }
    const std::vector<int> ordinals = OrdinalsOf(columns, rows.front());
    std::vector<bool> written(columns.size() + 1, false);
    for (const int ordinal : ordinals) {
        written[static_cast<std::size_t>(ordinal)] = true;
    }
    for (std::size_t i = 1; i < rows.size(); ++i) {
        bool same = rows[i].size() == ordinals.size();
        for (const int ordinal : OrdinalsOf(columns, rows[i])) {
            same = same && written[static_cast<std::size_t>(ordinal)];
        }
        if (!same) {
            throw ProviderError(kInvalidArgument, "Row " + std::to_string(i + 1) +
                                                      " to add writes other columns than the "
                                                      "first; every row must write the same.");
        }
    }
    return ordinals;
}

// Refuses an ordinal of `ordinals` that is no column of `columns`, as ColumnAt does.
inline void RequireColumns(const std::vector<std::string>& columns,
                           const std::vector<int>& ordinals) {
    for (const int ordinal : ordinals) {
        ColumnAt(columns, ordinal);
    }
}

}  // namespace ztd::ado
