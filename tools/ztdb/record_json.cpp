#include "record_json.h"

#include <limits>
#include <string_view>
#include <utility>

#include "base64.h"
#include "exit_codes.h"
#include "flat_json.h"
#include "input_checks.h"

namespace ztdb {

namespace {

// The field of a text's bytes, for a text that JSON text cannot carry.
constexpr const char* kBytesSuffix = "_base64";

nlohmann::ordered_json TemplateJson(const std::vector<std::uint8_t>& bytes) {
    // An empty template is written as null, which ReadTemplate takes back as empty, so the round
    // trip keeps it.
    if (bytes.empty()) {
        return nullptr;
    }
    return EncodeBase64(bytes);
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

// One field of a line, as either reader found it: only its kind and value matter to the rules
// below, so that both readers give the same answers.
struct Field {
    enum class Kind { kAbsent, kNull, kText, kInteger, kOther };
    Kind kind = Kind::kAbsent;
    std::string_view text;     // kText
    std::int64_t integer = 0;  // kInteger
    std::string storage;       // what `text` views when the reader's own text does not last

    bool Given() const { return kind != Kind::kAbsent && kind != Kind::kNull; }
};

// The fields that a line may give; any other key is passed over.
struct LineFields {
    Field serial, user, userBytes, finger, memo, memoBytes, template1, template2;
};

constexpr std::pair<const char*, Field LineFields::*> kFieldNames[] = {
    {"serial", &LineFields::serial},
    {"user", &LineFields::user},
    {"user_base64", &LineFields::userBytes},
    {"finger", &LineFields::finger},
    {"memo", &LineFields::memo},
    {"memo_base64", &LineFields::memoBytes},
    {"template1", &LineFields::template1},
    {"template2", &LineFields::template2},
};

Field* FindField(LineFields& fields, std::string_view key) {
    for (const auto& [name, field] : kFieldNames) {
        if (key == name) {
            return &(fields.*field);
        }
    }
    return nullptr;
}

// The fast reader; false when the line is not of its shape. A key given twice keeps its last
// value, as nlohmann's objects do.
bool ReadFieldsFast(std::string_view line, LineFields& fields) {
    return ParseFlatJsonObject(line, [&fields](std::string_view key, const FlatJsonValue& value) {
        Field* field = FindField(fields, key);
        if (field == nullptr) {
            return;
        }
        switch (value.kind) {
            case FlatJsonValue::Kind::kNull:
                field->kind = Field::Kind::kNull;
                break;
            case FlatJsonValue::Kind::kInteger:
                field->kind = Field::Kind::kInteger;
                field->integer = value.integer;
                break;
            case FlatJsonValue::Kind::kString:
                field->kind = Field::Kind::kText;
                // Text that had no escapes views the line itself, which lasts.
                if (value.escaped) {
                    field->storage.assign(value.text);
                    field->text = field->storage;
                } else {
                    field->text = value.text;
                }
                break;
        }
    });
}

// nlohmann's reading of any line into `fields`, which then view `object`; or why the line is
// refused.
std::string ReadFieldsFull(const std::string& line, nlohmann::json& object, LineFields& fields) {
    try {
        object = nlohmann::json::parse(line);
    } catch (const nlohmann::json::exception&) {
        // Not only parse_error: a number too large for a double is out_of_range.
        return "not valid JSON";
    }
    if (!object.is_object()) {
        return "not a JSON object";
    }
    for (const auto& [name, member] : kFieldNames) {
        const auto found = object.find(name);
        if (found == object.end()) {
            continue;
        }
        Field& field = fields.*member;
        if (found->is_null()) {
            field.kind = Field::Kind::kNull;
        } else if (found->is_string()) {
            field.kind = Field::Kind::kText;
            field.text = found->get_ref<const std::string&>();
        } else if (found->is_number_integer()) {
            field.kind = Field::Kind::kInteger;
            // Integers are only checked against ranges within 32 bits, which an unsigned one
            // beyond 64-bit signed fails as its largest value does.
            constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
            const bool beyond = found->is_number_unsigned() &&
                                found->get<std::uint64_t>() > static_cast<std::uint64_t>(kLargest);
            field.integer = beyond ? kLargest : found->get<std::int64_t>();
        } else {
            field.kind = Field::Kind::kOther;
        }
    }
    return "";
}

// Reads the template field `name`; absent, null and "" all mean no template.
std::string ReadTemplate(const Field& field, const char* name, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    if (!field.Given()) {
        return "";
    }
    if (field.kind != Field::Kind::kText) {
        return std::string(name) + " must be base64 text or null";
    }
    if (!DecodeBase64(field.text, bytes)) {
        return std::string(name) + " is not valid base64";
    }
    if (bytes.size() > kMaxTemplateBytes) {
        return std::string(name) + " is " + std::to_string(bytes.size()) + " bytes; at most " +
               std::to_string(kMaxTemplateBytes) + " are allowed";
    }
    return "";
}

// Reads the text field `name` from `plain`, or from `bytes`, its "<name>_base64" twin;
// `required` when one must be there. Empty when read, or what is wrong.
std::string ReadText(const Field& plain, const Field& bytes, const std::string& name, bool required,
                     std::string& text) {
    if (plain.Given() && bytes.Given()) {
        return "give \"" + name + "\" or \"" + name + kBytesSuffix + "\", not both";
    }
    if (bytes.Given()) {
        if (bytes.kind != Field::Kind::kText) {
            return "\"" + name + kBytesSuffix + "\" must be base64 text";
        }
        std::vector<std::uint8_t> decoded;
        if (!DecodeBase64(bytes.text, decoded)) {
            return "\"" + name + kBytesSuffix + "\" is not valid base64";
        }
        text.assign(decoded.begin(), decoded.end());
        return "";
    }
    if (plain.kind == Field::Kind::kAbsent || (plain.kind == Field::Kind::kNull && !required)) {
        return required ? "\"" + name + "\" must be given as text" : "";
    }
    if (plain.kind != Field::Kind::kText) {
        return required ? "\"" + name + "\" must be given as text"
                        : "\"" + name + "\" must be text or null";
    }
    text.assign(plain.text);
    return "";
}

// The rules of a record line, the same whichever reader found its fields.
std::string RecordFromFields(const LineFields& fields, Record& record) {
    Record parsed;

    std::string problem = ReadText(fields.user, fields.userBytes, "user", true, parsed.user);
    if (!problem.empty()) {
        return problem;
    }

    constexpr std::int64_t kMaxInt32 = std::numeric_limits<std::int32_t>::max();
    if (fields.finger.kind != Field::Kind::kInteger) {
        return "\"finger\" must be given as an integer";
    }
    if (fields.finger.integer < 0 || fields.finger.integer > kMaxInt32) {
        return "\"finger\" must be from 0 to 2147483647";
    }
    parsed.finger = static_cast<std::int32_t>(fields.finger.integer);

    // Absent or null: the database gives one.
    const Field& serial = fields.serial;
    const bool serialInRange =
        serial.kind == Field::Kind::kInteger && serial.integer >= 1 && serial.integer <= kMaxInt32;
    if (serial.Given() && !serialInRange) {
        return "\"serial\" must be an integer from 1 to 2147483647";
    }
    parsed.serial = serialInRange ? static_cast<std::int32_t>(serial.integer) : 0;

    problem = ReadText(fields.memo, fields.memoBytes, "memo", false, parsed.memo);
    if (!problem.empty()) {
        return problem;
    }

    problem = ReadTemplate(fields.template1, "template1", parsed.template1);
    if (!problem.empty()) {
        return problem;
    }
    problem = ReadTemplate(fields.template2, "template2", parsed.template2);
    if (!problem.empty()) {
        return problem;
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

std::optional<std::string> RecordFromJsonLineFast(std::string_view line, Record& record) {
    LineFields fields;
    if (!ReadFieldsFast(line, fields)) {
        return std::nullopt;
    }
    return RecordFromFields(fields, record);
}

std::string RecordFromJsonLineFull(const std::string& line, Record& record) {
    nlohmann::json object;
    LineFields fields;
    const std::string problem = ReadFieldsFull(line, object, fields);
    if (!problem.empty()) {
        return problem;
    }
    return RecordFromFields(fields, record);
}

std::string RecordFromJsonLine(const std::string& line, Record& record) {
    if (auto answer = RecordFromJsonLineFast(line, record)) {
        return std::move(*answer);
    }
    return RecordFromJsonLineFull(line, record);
}

}  // namespace ztdb
