/*
 * Carries records to JSON lines and back. On the way out RecordToJson builds the object and
 * JsonLine turns it into text; on the way in RecordFromJsonLine parses a line, checks each field
 * it uses and fills a Record. Refusals on the way in come back as text, where an empty string
 * means success, while JsonLine throws a Failure.
 */
#include "record_json.h"

#include <limits>

#include "base64.h"
#include "exit_codes.h"
#include "input_checks.h"

namespace ztdb {

namespace {

nlohmann::ordered_json TemplateJson(const std::vector<std::uint8_t>& bytes) {
    // An empty template is written as null, which ReadTemplate takes back as empty, so the round
    // trip keeps it.
    if (bytes.empty()) {
        return nullptr;
    }
    return EncodeBase64(bytes);
}

// Reads the template field `name`; absent, null and "" all mean no template.
std::string ReadTemplate(const nlohmann::json& object, const char* name,
                         std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    const auto field = object.find(name);
    if (field == object.end() || field->is_null()) {
        return "";
    }
    if (!field->is_string()) {
        return std::string(name) + " must be base64 text or null";
    }
    auto decoded = DecodeBase64(field->get<std::string>());
    if (!decoded) {
        return std::string(name) + " is not valid base64";
    }
    // The limit is on the decoded bytes, not on the text: 1024 bytes take 1368 base64 characters.
    if (decoded->size() > kMaxTemplateBytes) {
        return std::string(name) + " is " + std::to_string(decoded->size()) + " bytes; at most " +
               std::to_string(kMaxTemplateBytes) + " are allowed";
    }
    bytes = std::move(*decoded);
    return "";
}

}  // namespace

nlohmann::ordered_json RecordToJson(const Record& record) {
    // An ordered_json keeps its keys in the order they are added, so the order of these
    // assignments is the order in the output.
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["serial"] = record.serial;
    object["user"] = record.user;
    object["finger"] = record.finger;
    object["template1"] = TemplateJson(record.template1);
    object["template2"] = TemplateJson(record.template2);
    object["memo"] = record.memo;
    return object;
}

std::string JsonLine(const nlohmann::ordered_json& object, bool exact) {
    if (!exact) {
        return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    try {
        // dump without arguments uses the strict handler, which throws type_error on bad UTF-8.
        // The serial is then looked up so that the message can name the record, as in "record 12
        // holds text ...".
        return object.dump();
    } catch (const nlohmann::ordered_json::type_error&) {
        const auto serial = object.find("serial");
        throw Failure(kExitUsage,
                      "record " + (serial != object.end() ? serial->dump() : std::string("?")) +
                          " holds text that is not valid UTF-8 and cannot be written as JSON");
    }
}

std::string RecordFromJsonLine(const std::string& line, Record& record) {
    nlohmann::json object;
    try {
        object = nlohmann::json::parse(line);
    } catch (const nlohmann::json::parse_error&) {
        return "not valid JSON";
    }
    if (!object.is_object()) {
        return "not a JSON object";
    }
    // Filled in place of the caller's record and moved over at the very end, so a refused line
    // leaves that record as it was.
    Record parsed;

    const auto user = object.find("user");
    if (user == object.end() || !user->is_string()) {
        return "\"user\" must be given as text";
    }
    parsed.user = user->get<std::string>();

    const auto finger = object.find("finger");
    if (finger == object.end() || !finger->is_number_integer()) {
        return "\"finger\" must be given as an integer";
    }
    constexpr std::int64_t kMaxFinger = std::numeric_limits<std::int32_t>::max();
    // The parser stores non-negative integers as unsigned, so they are compared as such:
    // 18446744073709551615 read as signed would turn into -1. A negative number such as -5 takes
    // the signed branch and fails there. A number with a fraction, even 1.0, was already refused
    // as no integer.
    const bool inRange =
        finger->is_number_unsigned()
            ? finger->get<std::uint64_t>() <= static_cast<std::uint64_t>(kMaxFinger)
            : finger->get<std::int64_t>() >= 0 && finger->get<std::int64_t>() <= kMaxFinger;
    if (!inRange) {
        return "\"finger\" must be from 0 to 2147483647";
    }
    parsed.finger = static_cast<std::int32_t>(finger->get<std::int64_t>());

    const auto memo = object.find("memo");
    if (memo != object.end() && !memo->is_null()) {
        if (!memo->is_string()) {
            return "\"memo\" must be text or null";
        }
        parsed.memo = memo->get<std::string>();
    }

    for (const auto& [name, target] :
         {std::pair<const char*, std::vector<std::uint8_t>*>{"template1", &parsed.template1},
          {"template2", &parsed.template2}}) {
        const std::string problem = ReadTemplate(object, name, *target);
        if (!problem.empty()) {
            return problem;
        }
    }

    // The same limits as on the command line, with the same wording.
    try {
        CheckUserId(parsed.user);
        CheckMemo(parsed.memo);
    } catch (const Failure& failure) {
        return failure.what();
    }
    record = std::move(parsed);
    return "";
}

}  // namespace ztdb
