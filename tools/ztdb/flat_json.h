// A strict, fast reader of the shape that nearly every record line has: one JSON object whose
// values are all strings, integers or null. It refuses nothing itself: anything else (another
// kind of value, a number that is not a short integer, a byte order mark, invalid JSON) it
// declines, so that a full JSON parser reads that line and has the last word on it.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace ztdb {

struct FlatJsonValue {
    enum class Kind { kNull, kString, kInteger };
    Kind kind = Kind::kNull;
    // kString: the text, its escapes decoded. When it had none (`escaped` false) it views the
    // parsed text itself; otherwise a buffer that the next member reuses.
    std::string_view text;
    bool escaped = false;
    // kInteger: at most 18 digits are taken, so that every one fits.
    std::int64_t integer = 0;
};

// The key (a view that lasts until the next member) and value of one member.
using FlatJsonMember = std::function<void(std::string_view key, const FlatJsonValue& value)>;

// Calls `member` for each member of the object that `text` holds, in their order, then tells
// whether it took the text. False when it declined it: what `member` was given then is of no
// use, since the text was declined after it.
bool ParseFlatJsonObject(std::string_view text, const FlatJsonMember& member);

}  // namespace ztdb
