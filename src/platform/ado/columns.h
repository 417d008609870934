// Checks that the providers make of the ordinals a caller names.
#pragma once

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

}  // namespace ztd::ado
