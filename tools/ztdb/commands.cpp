#include "commands.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "base64.h"
#include "input_checks.h"
#include "output_format.h"
#include "record_json.h"

namespace ztdb {

namespace {

// Reads only the fields that bySerial selects, so the others may keep their defaults. Serial 7
// gives "serial 7"; otherwise the text is like "user 'bob' finger 2".
std::string Describe(const RecordKey& key) {
    if (key.bySerial) {
        return "serial " + std::to_string(key.serial);
    }
    return "user '" + key.user + "' finger " + std::to_string(key.finger);
}

// Lets OK pass and throws for everything else. The key may be null when no existing record was
// looked up, as in AddRecord; it only adds detail to the message.
void CheckStatus(std::int32_t status, const RecordKey* key) {
    if (status != ZTD_STATUS_OK) {
        throw StatusFailure(status, key);
    }
}

std::string SizeText(const std::vector<std::uint8_t>& bytes) {
    return bytes.empty() ? "none" : std::to_string(bytes.size()) + " bytes";
}

// Text as long as the width or longer comes back whole, never cut. The comparison also guards the
// subtraction, which is unsigned and would wrap to a huge count for longer text.
std::string Padded(const std::string& text, std::size_t width) {
    return text.size() < width ? text + std::string(width - text.size(), ' ') : text;
}

// Writes two lowercase digits per byte, high half first, so 0x0a 0xff gives "0aff". The dots
// appear only when bytes were left out: with a count of 8, eight bytes give 16 digits alone and
// nine give the same 16 digits plus "...".
std::string HexPrefix(const std::vector<std::uint8_t>& bytes, std::size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < bytes.size() && i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    if (bytes.size() > count) {
        text += "...";
    }
    return text;
}

// Prints rows as columns as wide as their widest cell; the last column is not padded.
void PrintColumns(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        // Taking the larger size keeps widths already gathered when a row is shorter than an
        // earlier one; newly added columns start at width 0.
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            // Two blanks part the columns. With "SERIAL" as the widest cell, "12" is padded to 6
            // and takes 8 positions in all, so the next column starts at the ninth.
            line += i + 1 < row.size() ? Padded(row[i], widths[i]) + "  " : row[i];
        }
        std::cout << line << '\n';
    }
}

// The short form for list --json: it gives template sizes where RecordToJson is used for the full
// record. ordered_json keeps insertion order, so the assignments below fix the order of the keys
// in the output.
nlohmann::ordered_json ListJson(const Record& record) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["serial"] = record.serial;
    object["user"] = record.user;
    object["finger"] = record.finger;
    object["template1_size"] = record.template1.size();
    object["template2_size"] = record.template2.size();
    object["memo"] = record.memo;
    return object;
}

std::string Base64OrEmpty(const std::vector<std::uint8_t>& bytes) {
    return bytes.empty() ? "" : EncodeBase64(bytes);
}

// Headings and cells are matched by position alone, so a column added or moved here needs the same
// change in RecordCsv.
const std::vector<std::string> kRecordCsvHeader = {"serial",    "user",      "finger",
                                                   "template1", "template2", "memo"};

std::vector<std::string> RecordCsv(const Record& record) {
    return {std::to_string(record.serial),   record.user,
            std::to_string(record.finger),   Base64OrEmpty(record.template1),
            Base64OrEmpty(record.template2), record.memo};
}

// One document for programs: text that is not valid UTF-8 shows U+FFFD, as in list --json.
void PrintJson(const nlohmann::ordered_json& document) {
    std::cout << JsonLine(document, false) << '\n';
}

// The header row is printed even when there are no records, so a reader of the CSV finds the
// column names in either case.
void PrintRecordsCsv(const std::vector<Record>& records) {
    std::string text = CsvRow(kRecordCsvHeader);
    for (const Record& record : records) {
        text += CsvRow(RecordCsv(record));
    }
    std::cout << text;
}

// Asks on the terminal; anything but y or yes is no.
bool Confirm(const std::string& question) {
    // The question goes to standard error, which keeps standard output for the command's result.
    std::cerr << question << " [y/N] " << std::flush;
    std::string answer;
    // End of input before any answer counts as no. The line break ends the prompt's line, since no
    // typed Enter did.
    if (!std::getline(std::cin, answer)) {
        std::cerr << '\n';
        return false;
    }
    // The whole line must match one of these spellings; "yes " with a trailing blank or "yEs" is a
    // no.
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
}

}  // namespace

// The key is described only for ZTD_STATUS_ERROR; with a null key or another status the message is
// StatusText alone. The exit code is kExitStatus in each case.
Failure StatusFailure(std::int32_t status, const RecordKey* key) {
    std::string text = StatusText(status);
    if (status == ZTD_STATUS_ERROR && key != nullptr) {
        text += ": no record with " + Describe(*key);
    }
    return Failure(kExitStatus, text);
}

void PrintRecordTable(const std::vector<Record>& records) {
    if (records.empty()) {
        std::cout << "(no records)\n";
        return;
    }
    // The headings are an ordinary first row, so PrintColumns counts them when it works out the
    // widths.
    std::vector<std::vector<std::string>> rows = {
        {"SERIAL", "USER", "FINGER", "TEMPLATE1", "TEMPLATE2", "MEMO"}};
    for (const Record& record : records) {
        rows.push_back({std::to_string(record.serial), record.user, std::to_string(record.finger),
                        std::to_string(record.template1.size()),
                        std::to_string(record.template2.size()), record.memo});
    }
    PrintColumns(rows);
}

void PrintTemplateTable(const std::vector<TemplateEntry>& entries) {
    if (entries.empty()) {
        std::cout << "(no templates)\n";
        return;
    }
    std::vector<std::vector<std::string>> rows = {{"ELEMENT", "SERIAL", "SIZE", "FIRST BYTES"}};
    // ELEMENT is the position in the returned list, counted from 0, and not a value held in the
    // entry. ListTemplates numbers its JSON and CSV output the same way.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        rows.push_back({std::to_string(i), std::to_string(entries[i].serial),
                        std::to_string(entries[i].bytes.size()), HexPrefix(entries[i].bytes, 8)});
    }
    PrintColumns(rows);
}

int ListRecords(const DatabaseOptions& db, bool jsonLines, OutputFormat format) {
    Store store = Store::Open(db, Store::Access::kRead);
    const std::vector<Record> records = store.AllRecords();
    store.Close();
    if (jsonLines) {
        for (const Record& record : records) {
            std::cout << JsonLine(ListJson(record), false) << '\n';
        }
        return kExitOk;
    }
    switch (format) {
        case OutputFormat::kTable:
            PrintRecordTable(records);
            break;
        case OutputFormat::kJson: {
            nlohmann::ordered_json array = nlohmann::ordered_json::array();
            for (const Record& record : records) {
                array.push_back(RecordToJson(record));
            }
            PrintJson(array);
            break;
        }
        case OutputFormat::kCsv:
            PrintRecordsCsv(records);
            break;
    }
    return kExitOk;
}

int CountRecords(const DatabaseOptions& db, OutputFormat format) {
    Store store = Store::Open(db, Store::Access::kRead);
    const std::int32_t records = store.RecordCount();
    const std::int32_t templates = store.TemplateCount();
    store.Close();
    switch (format) {
        case OutputFormat::kTable:
            std::cout << "records: " << records << "\ntemplates: " << templates << '\n';
            break;
        case OutputFormat::kJson: {
            nlohmann::ordered_json object = nlohmann::ordered_json::object();
            object["records"] = records;
            object["templates"] = templates;
            PrintJson(object);
            break;
        }
        case OutputFormat::kCsv:
            std::cout << CsvRow({"records", "templates"})
                      << CsvRow({std::to_string(records), std::to_string(templates)});
            break;
    }
    return kExitOk;
}

int GetRecord(const DatabaseOptions& db, const RecordKey& key, const std::string& template1Out,
              const std::string& template2Out, OutputFormat format) {
    Store store = Store::Open(db, Store::Access::kRead);
    Record record;
    const std::int32_t status = key.bySerial ? store.GetBySerial(key.serial, record)
                                             : store.GetByUserInfo(key.user, key.finger, record);
    CheckStatus(status, &key);
    store.Close();

    // A record without the template gives an empty file, as an empty file gives no template.
    if (!template1Out.empty()) {
        WriteFileBytes(template1Out, record.template1);
    }
    if (!template2Out.empty()) {
        WriteFileBytes(template2Out, record.template2);
    }
    // A template written to standard output has it to itself.
    if (template1Out == "-" || template2Out == "-") {
        return kExitOk;
    }
    if (format == OutputFormat::kJson) {
        PrintJson(RecordToJson(record));
        return kExitOk;
    }
    if (format == OutputFormat::kCsv) {
        PrintRecordsCsv({record});
        return kExitOk;
    }
    std::cout << "serial:    " << record.serial << '\n'
              << "user:      " << record.user << '\n'
              << "finger:    " << record.finger << '\n'
              << "template1: " << SizeText(record.template1) << '\n'
              << "template2: " << SizeText(record.template2) << '\n'
              << "memo:      " << record.memo << '\n';
    return kExitOk;
}

// Store::Add gives back only a status, so the new serial is learned by looking the record up again
// by user and finger while the store is still open.
int AddRecord(const DatabaseOptions& db, const Record& record) {
    Store store = Store::Open(db);
    CheckStatus(store.Add(record), nullptr);
    Record added;
    // A failed lookup is not passed to CheckStatus: the record has been added by now, and throwing
    // would report the command as refused. The message then just leaves out the serial, as it does
    // for serial 0.
    const bool found = store.GetByUserInfo(record.user, record.finger, added) == ZTD_STATUS_OK;
    store.Close();
    std::cout << "added";
    if (found && added.serial != 0) {
        std::cout << " serial " << added.serial << ':';
    }
    std::cout << " user '" << record.user << "' finger " << record.finger << '\n';
    return kExitOk;
}

int UpdateRecord(const DatabaseOptions& db, const RecordKey& key, const TemplateChange& template1,
                 const TemplateChange& template2, const MemoChange& memo) {
    Store store = Store::Open(db);
    // The key picks the store call, and the three changes are handed on as they came. Nothing is
    // read back, so the success message names the key and not the new contents.
    const std::int32_t status =
        key.bySerial ? store.UpdateBySerial(key.serial, template1, template2, memo)
                     : store.UpdateByUserInfo(key.user, key.finger, template1, template2, memo);
    CheckStatus(status, &key);
    store.Close();
    std::cout << "updated " << Describe(key) << '\n';
    return kExitOk;
}

int RemoveRecords(const DatabaseOptions& db, const RemoveTarget& target) {
    // Refused before opening, so that a script without --yes changes nothing at all.
    if (target.kind == RemoveTarget::Kind::kAll && !target.yes && isatty(STDIN_FILENO) == 0) {
        throw Failure(kExitNotConfirmed,
                      "remove --all needs --yes when standard input is not a terminal");
    }
    Store store = Store::Open(db);
    // Counted before any removal, as the number serves both the question for --all and the
    // difference reported at the end.
    const std::int32_t before = store.RecordCount();
    std::int32_t status = ZTD_STATUS_OK;
    switch (target.kind) {
        case RemoveTarget::Kind::kSerial:
            status = store.RemoveBySerial(target.key.serial);
            break;
        case RemoveTarget::Kind::kUserFinger:
            status = store.RemoveByUserInfo(target.key.user, target.key.finger);
            break;
        case RemoveTarget::Kind::kUser:
            status = store.RemoveByUserId(target.key.user);
            // Handled here because Describe would name a finger, which a removal by user alone
            // does not have. Other statuses go on to CheckStatus below.
            if (status == ZTD_STATUS_ERROR) {
                throw Failure(kExitStatus,
                              StatusText(status) + ": no record of user '" + target.key.user + "'");
            }
            break;
        case RemoveTarget::Kind::kAll:
            // With --yes the question is skipped. Without it, a no throws before RemoveAll is
            // called, so the records stay.
            if (!target.yes && !Confirm("Remove all " + std::to_string(before) + " records?")) {
                throw Failure(kExitNotConfirmed, "nothing removed");
            }
            status = store.RemoveAll();
            break;
    }
    // The switch goes by kind but the message goes by key.bySerial, so a caller must set the two
    // to agree for the error to name the right record.
    CheckStatus(status, &target.key);
    const std::int32_t after = store.RecordCount();
    store.Close();
    // With 10 records before and 7 after, this prints "removed 3 records"; a difference of exactly
    // 1 takes the singular, and 0 takes the plural.
    const std::int32_t removed = before - after;
    std::cout << "removed " << removed << (removed == 1 ? " record" : " records") << '\n';
    return kExitOk;
}

int ListTemplates(const DatabaseOptions& db, OutputFormat format) {
    Store store = Store::Open(db, Store::Access::kRead);
    const std::vector<TemplateEntry> entries = store.Templates();
    store.Close();
    switch (format) {
        case OutputFormat::kTable:
            PrintTemplateTable(entries);
            break;
        case OutputFormat::kJson: {
            nlohmann::ordered_json array = nlohmann::ordered_json::array();
            for (std::size_t i = 0; i < entries.size(); ++i) {
                nlohmann::ordered_json object = nlohmann::ordered_json::object();
                object["element"] = i;
                object["serial"] = entries[i].serial;
                object["size"] = entries[i].bytes.size();
                object["template"] = EncodeBase64(entries[i].bytes);
                array.push_back(std::move(object));
            }
            PrintJson(array);
            break;
        }
        case OutputFormat::kCsv: {
            std::string text = CsvRow({"element", "serial", "size", "template"});
            for (std::size_t i = 0; i < entries.size(); ++i) {
                text += CsvRow({std::to_string(i), std::to_string(entries[i].serial),
                                std::to_string(entries[i].bytes.size()),
                                EncodeBase64(entries[i].bytes)});
            }
            std::cout << text;
            break;
        }
    }
    return kExitOk;
}

}  // namespace ztdb
