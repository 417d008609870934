// The store's list as the library hands it out, for comparison with the raw table.
#pragma once

#include <string>
#include <vector>

#include "crash_model.h"
#include "ztdatabase.h"

namespace crash {

// Every record of the store in list order; false with `error` set when a call fails.
bool ReadList(ZTD_HANDLE store, std::vector<Row>* rows, std::string* error);

// Empty when `list` holds the rows of `table` in its order, else what differs first.
std::string ListDifference(const std::vector<Row>& list, const Table& table);

}  // namespace crash
