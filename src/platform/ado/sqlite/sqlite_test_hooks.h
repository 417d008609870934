// What only the tests ask of the SQLite provider.
#pragma once

#include <cstdint>

#include "platform/ado/provider.h"

namespace ztd::ado {

// Steps of the engine's virtual machine in the last FindRows of `table` (a table of the
// SQLite provider): the same for any size of table when the engine found the rows through
// its key or an index.
std::uint64_t LastLookupSteps(TableAccess& table);

}  // namespace ztd::ado
