// The process-wide COM flag of the handle entry points.
#pragma once

#include <cstdint>

// 1 while the library has COM initialised: set by the first ZTD_Open, cleared by the next
// ZTD_Close. A flag for the process, not a count.
extern std::int32_t g_comInitialized;
