/*
 * Turns a format name into its enum value, by exact lower-case match, and builds CSV lines from
 * fields of arbitrary text.
 */
#include "output_format.h"

#include "exit_codes.h"

namespace ztdb {

OutputFormat ParseOutputFormat(const std::string& text) {
    if (text == "table") {
        return OutputFormat::kTable;
    }
    if (text == "json") {
        return OutputFormat::kJson;
    }
    if (text == "csv") {
        return OutputFormat::kCsv;
    }
    throw Failure(kExitUsage, "--format must be table, json or csv, not '" + text + "'");
}

std::string CsvRow(const std::vector<std::string>& fields) {
    std::string row;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            row += ',';
        }
        const std::string& field = fields[i];
        // A field without special characters goes out bare, and an empty one adds nothing: a,
        // empty, b gives a,,b.
        if (field.find_first_of(",\"\r\n") == std::string::npos) {
            row += field;
            continue;
        }
        row += '"';
        for (const char c : field) {
            // A quote inside the field is written twice, so a"b becomes "a""b".
            if (c == '"') {
                row += '"';
            }
            row += c;
        }
        row += '"';
    }
    // RFC 4180's line end, also what spreadsheets expect.
    row += "\r\n";
    return row;
}

}  // namespace ztdb
