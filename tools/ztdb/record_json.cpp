#include "record_json.h"

#include <limits>

#include "base64.h"
#include "exit_codes.h"
#include "input_checks.h"

namespace ztdb {

namespace {

// The field of a text's bytes, for a text that JSON text cannot carry.
constexpr const char* kBytesSuffix = "_base64";

nlohmann::ordered_json TemplateJson(const std::vector<std::uint8_t>& bytes) {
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
    if (!DecodeBase64(field->get_ref<const std::string&>(), bytes)) {
        bytes.clear();
        return std::string(name) + " is not valid base64";
    }
    if (bytes.size() > kMaxTemplateBytes) {
        const std::size_t size = bytes.size();
        bytes.clear();
        return std::string(name) + " is " + std::to_string(size) + " bytes; at most " +
               std::to_string(kMaxTemplateBytes) + " are allowed";
    }
    return "";
}

bool IsUtf8(const std::string& text) {
    try {
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

// Text as JSON text or, losslessly, a text that is not UTF-8 as the base64 of its bytes under
// "<name>_base64".
void PutText(nlohmann::ordered_json& object, const char* name, const std::string& text,
             bool lossless) {
    if (lossless && !IsUtf8(text)) {
        object[std::string(name) + kBytesSuffix] =
            EncodeBase64(std::vector<std::uint8_t>(text.begin(), text.end()));
    } else {
        object[name] = text;
    }
}

// Reads the text field `name`, or its "<name>_base64" twin; `required` when one must be
// there. Empty when read, or what is wrong.
std::string ReadText(const nlohmann::json& object, const char* name, bool required,
                     std::string& text) {
    const auto plain = object.find(name);
    const auto bytes = object.find(std::string(name) + kBytesSuffix);
    const bool havePlain = plain != object.end() && !plain->is_null();
    const bool haveBytes = bytes != object.end() && !bytes->is_null();
    if (havePlain && haveBytes) {
        return "give \"" + std::string(name) + "\" or \"" + name + kBytesSuffix + "\", not both";
    }
    if (haveBytes) {
        if (!bytes->is_string()) {
            return "\"" + std::string(name) + kBytesSuffix + "\" must be base64 text";
        }
        std::vector<std::uint8_t> decoded;
        if (!DecodeBase64(bytes->get_ref<const std::string&>(), decoded)) {
            return "\"" + std::string(name) + kBytesSuffix + "\" is not valid base64";
        }
        text.assign(decoded.begin(), decoded.end());
        return "";
    }
    if (plain == object.end() || (plain->is_null() && !required)) {
        if (required) {
            return "\"" + std::string(name) + "\" must be given as text";
        }
        return "";
    }
    if (!plain->is_string()) {
        return required ? "\"" + std::string(name) + "\" must be given as text"
                        : "\"" + std::string(name) + "\" must be text or null";
    }
    text = plain->get<std::string>();
    return "";
}

}  // namespace

nlohmann::ordered_json RecordToJson(const Record& record, bool lossless) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["serial"] = record.serial;
    PutText(object, "user", record.user, lossless);
    object["finger"] = record.finger;
    object["template1"] = TemplateJson(record.template1);
    object["template2"] = TemplateJson(record.template2);
    PutText(object, "memo", record.memo, lossless);
    return object;
}

std::string JsonLine(const nlohmann::ordered_json& object, bool exact) {
    if (!exact) {
        return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    try {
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
    Record parsed;

    std::string problem = ReadText(object, "user", true, parsed.user);
    if (!problem.empty()) {
        return problem;
    }

    const auto finger = object.find("finger");
    if (finger == object.end() || !finger->is_number_integer()) {
        return "\"finger\" must be given as an integer";
    }
    constexpr std::int64_t kMaxFinger = std::numeric_limits<std::int32_t>::max();
    const bool inRange =
        finger->is_number_unsigned()
            ? finger->get<std::uint64_t>() <= static_cast<std::uint64_t>(kMaxFinger)
            : finger->get<std::int64_t>() >= 0 && finger->get<std::int64_t>() <= kMaxFinger;
    if (!inRange) {
        return "\"finger\" must be from 0 to 2147483647";
    }
    parsed.finger = static_cast<std::int32_t>(finger->get<std::int64_t>());

    problem = ReadText(object, "memo", false, parsed.memo);
    if (!problem.empty()) {
        return problem;
    }

    for (const auto& [name, target] :
         {std::pair<const char*, std::vector<std::uint8_t>*>{"template1", &parsed.template1},
          {"template2", &parsed.template2}}) {
        problem = ReadTemplate(object, name, *target);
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
