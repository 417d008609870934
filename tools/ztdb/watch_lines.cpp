#include "watch_lines.h"

#include <nlohmann/json.hpp>

#include "base64.h"
#include "record_json.h"

namespace ztdb {

namespace {

std::string LocalTime(std::time_t when, const char* layout) {
    std::tm parts{};
    localtime_r(&when, &parts);
    char text[64] = {};
    return std::string(text, std::strftime(text, sizeof text, layout, &parts));
}

// ISO 8601 with the offset from UTC, so that lines from stations in other zones compare.
std::string IsoTime(std::time_t when) {
    std::string text = LocalTime(when, "%Y-%m-%dT%H:%M:%S%z");
    // strftime's +0100 as ISO 8601's extended +01:00.
    if (text.size() >= 5) {
        text.insert(text.size() - 2, ":");
    }
    return text;
}

// In double quotes, with quotes, backslashes and control characters escaped: a user ID or
// memo may hold a line break, which would otherwise split the change's line.
std::string Quoted(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string quoted = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (c == '\n') {
            quoted += "\\n";
        } else if (c == '\r') {
            quoted += "\\r";
        } else if (c == '\t') {
            quoted += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            quoted += "\\x";
            quoted += digits[byte >> 4];
            quoted += digits[byte & 15];
        } else {
            quoted += c;
        }
    }
    return quoted + '"';
}

std::string SizeText(const std::vector<std::uint8_t>& bytes) {
    return bytes.empty() ? "none" : std::to_string(bytes.size()) + " bytes";
}

std::string Joined(const std::vector<std::string>& fields) {
    std::string text;
    for (const std::string& field : fields) {
        text += (text.empty() ? "" : ",") + field;
    }
    return text;
}

std::string TableLine(const RecordChange& change, std::time_t when) {
    const Record& record = change.record;
    std::string kind = KindName(change.kind);
    kind.resize(7, ' ');  // as wide as "changed" and "removed"
    std::string line = LocalTime(when, "%Y-%m-%d %H:%M:%S") + "  " + kind + "  serial " +
                       std::to_string(record.serial) + "  user " + Quoted(record.user) +
                       "  finger " + std::to_string(record.finger) + "  template1 " +
                       SizeText(record.template1) + "  template2 " + SizeText(record.template2) +
                       "  memo " + Quoted(record.memo);
    if (!change.fields.empty()) {
        line += "  fields " + Joined(change.fields);
    }
    return line + '\n';
}

std::string JsonLineOf(const RecordChange& change, std::time_t when) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["time"] = IsoTime(when);
    object["event"] = KindName(change.kind);
    const nlohmann::ordered_json recordFields = RecordToJson(change.record);
    for (const auto& [name, value] : recordFields.items()) {
        object[name] = value;
    }
    if (change.kind == RecordChange::Kind::kChanged) {
        object["fields"] = change.fields;
    }
    // As list does: text that is not valid UTF-8 shows U+FFFD rather than ending the watch.
    return JsonLine(object, false) + '\n';
}

std::string Base64OrEmpty(const std::vector<std::uint8_t>& bytes) {
    return bytes.empty() ? "" : EncodeBase64(bytes);
}

}  // namespace

std::string WatchHeader(OutputFormat format) {
    if (format != OutputFormat::kCsv) {
        return "";
    }
    return CsvRow(
        {"time", "event", "serial", "user", "finger", "template1", "template2", "memo", "fields"});
}

std::string WatchLine(OutputFormat format, const RecordChange& change, std::time_t when) {
    switch (format) {
        case OutputFormat::kTable:
            return TableLine(change, when);
        case OutputFormat::kJson:
            return JsonLineOf(change, when);
        case OutputFormat::kCsv:
            break;
    }
    const Record& record = change.record;
    return CsvRow({IsoTime(when), KindName(change.kind), std::to_string(record.serial), record.user,
                   std::to_string(record.finger), Base64OrEmpty(record.template1),
                   Base64OrEmpty(record.template2), record.memo, Joined(change.fields)});
}

}  // namespace ztdb
