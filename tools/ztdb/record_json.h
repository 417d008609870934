// Records as JSON objects, one per line:
// {"serial":N,"user":"..","finger":N,"template1":"<base64>"|null,"template2":..,"memo":".."}
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "store.h"

namespace ztdb {

nlohmann::ordered_json RecordToJson(const Record& record);

// The object as one line of text. JSON cannot carry text that is not valid UTF-8: when
// `exact`, such text throws Failure(kExitUsage); otherwise its bad bytes become U+FFFD.
std::string JsonLine(const nlohmann::ordered_json& object, bool exact);

// Reads one line into `record` (its serial is ignored: the database gives its own).
// Returns an empty string on success, else why the line is refused.
std::string RecordFromJsonLine(const std::string& line, Record& record);

}  // namespace ztdb
