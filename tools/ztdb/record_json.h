// Records as JSON objects, one per line:
// {"serial":N,"user":"..","finger":N,"template1":"<base64>"|null,"template2":..,"memo":".."}
// Losslessly (export), a user ID or memo that is not valid UTF-8, which JSON text cannot
// carry, is written as "user_base64" or "memo_base64", the base64 of its bytes.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "store.h"

namespace ztdb {

nlohmann::ordered_json RecordToJson(const Record& record, bool lossless = false);

// The object as one line of text. JSON cannot carry text that is not valid UTF-8: when
// `exact`, such text throws Failure(kExitUsage); otherwise its bad bytes become U+FFFD.
std::string JsonLine(const nlohmann::ordered_json& object, bool exact);

// Reads one line into `record`, a text from its field or its "_base64" twin; any other key is
// passed over. The serial is 1..2147483647, or 0 (the database gives one) when it is absent or
// null.
// Returns an empty string on success, else why the line is refused.
std::string RecordFromJsonLine(const std::string& line, Record& record);

// The two readers behind RecordFromJsonLine, apart for the tests that hold them to the same
// answers. The fast one takes only objects of strings, integers and nulls (nothing when it
// declines the line); nlohmann's full parser reads any line, and has the last word on every
// line that the fast one declines.
std::optional<std::string> RecordFromJsonLineFast(std::string_view line, Record& record);
std::string RecordFromJsonLineFull(const std::string& line, Record& record);

}  // namespace ztdb
