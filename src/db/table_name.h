// The table that every store keeps its records in.
#pragma once

inline constexpr const char* kTableName = "Fingerprints";
