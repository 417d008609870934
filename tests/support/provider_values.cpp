/*
 * Builds column values and records, sends them through a TableAccess and turns rows into text, so
 * that a mismatch prints readably. Record makes the writes, InsertAll stores them and returns
 * their keys, and Stored gives the text that Describe should yield for the same row when read
 * back. ExpectError checks a raised error the same way, with its code as text. EveryAccess wraps
 * the table's calls as named functions, so that one loop can try them against a changed table or
 * engine.
 */
#include "support/provider_values.h"

#include <cstdio>
#include <memory>

namespace provider_test {

using ztd::ado::ColumnWrite;
using ztd::ado::ProviderError;
using ztd::ado::Row;
using ztd::ado::RowStream;
using ztd::ado::TableAccess;
using ztd::ado::Value;

std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

Value Null() {
    return Value{};
}
Value Int(std::int64_t n) {
    return Value{Value::Kind::Integer, n, {}};
}
Value Txt(const std::string& text) {
    return Value{Value::Kind::Text, 0, text};
}
Value Blob(const std::string& bytes) {
    return Value{Value::Kind::Binary, 0, bytes};
}

// Keeps the three kinds of nothing apart: a null gives "null", an empty text "text ''" and an
// empty blob "blob []".
std::string Describe(const Value& value) {
    switch (value.kind) {
        case Value::Kind::Null:
            return "null";
        case Value::Kind::Integer:
            return "int " + std::to_string(value.integer);
        case Value::Kind::Text:
            return "text '" + value.bytes + "'";
        case Value::Kind::Binary: {
            std::string hex = "blob [";
            for (const char c : value.bytes) {
                char digits[4];
                // The cast matters where char is signed: 0xff would widen to ffffffff and no
                // longer fit in `digits`, instead of giving "ff".
                std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(c));
                hex += digits;
            }
            return hex + "]";
        }
    }
    return "?";
}

std::vector<std::string> Describe(const Row& row) {
    std::vector<std::string> described;
    for (const Value& value : row) {
        described.push_back(Describe(value));
    }
    return described;
}

// The ordinals start at 2 because column 1 is the serial, which the table assigns on insert.
std::vector<ColumnWrite> Record(const std::string& user, std::int64_t finger, Value t1, Value t2,
                                Value memo) {
    return {{2, Txt(user)}, {3, Int(finger)}, {4, t1}, {5, t2}, {6, memo}};
}

// Takes the values in the order of the list and ignores the ordinals, so `record` must be in
// column order. Stored(7, Record("a", 1)) gives "int 7", "text 'a'", "int 1" and three times
// "null".
std::vector<std::string> Stored(std::int64_t serial, const std::vector<ColumnWrite>& record) {
    Row row{Int(serial)};
    for (const ColumnWrite& write : record) {
        row.push_back(write.value);
    }
    return Describe(row);
}

// Between them the records hold null, empty and filled blobs and memos, so that a provider that
// confuses null with empty shows up.
const std::vector<std::vector<ColumnWrite>> kRecords = {
    Record("zoe", 1, Blob("\x01\x02"), Null(), Txt("left thumb")),
    Record("mia", 2, Blob(""), Blob("\xff"), Null()),
    Record("abe", 1, Null(), Null(), Txt("")),
};

std::vector<std::int64_t> InsertAll(TableAccess& table,
                                    const std::vector<std::vector<ColumnWrite>>& records) {
    std::vector<std::int64_t> keys;
    for (const std::vector<ColumnWrite>& record : records) {
        Row stored;
        keys.push_back(table.Insert(record, stored));
    }
    return keys;
}

// Both checks are non-fatal, so a wrong code does not hide a wrong text. An empty `part` matches
// every description.
void ExpectError(const ProviderError& error, HRESULT hr, const std::string& part) {
    EXPECT_EQ(Hex(error.hr()), Hex(hr)) << error.description();
    EXPECT_NE(error.description().find(part), std::string::npos)
        << "\"" << error.description() << "\" lacks \"" << part << "\"";
}

std::vector<std::int64_t> ScannedKeys(TableAccess& table) {
    std::vector<std::int64_t> keys;
    std::unique_ptr<RowStream> stream = table.ScanRows();
    std::int64_t key = 0;
    Row row;
    while (stream->Next(key, row)) {
        keys.push_back(key);
    }
    return keys;
}

// Insert writes the same user and finger at each run, so a second run on a table with the UNIQUE
// constraint is a duplicate.
std::vector<std::pair<const char*, std::function<void(TableAccess&)>>> EveryAccess() {
    return {
        {"ScanRows",
         [](TableAccess& t) {
             std::unique_ptr<RowStream> stream = t.ScanRows();
             std::int64_t key = 0;
             Row row;
             // Reads to the end, so that an error raised only at a later row is met too.
             while (stream->Next(key, row)) {
             }
         }},
        {"ScanKeys", [](TableAccess& t) { t.ScanKeys(); }},
        {"FetchRow",
         [](TableAccess& t) {
             Row row;
             t.FetchRow(1, row);
         }},
        {"FindRows", [](TableAccess& t) { t.FindRows(3, 1); }},
        {"Insert",
         [](TableAccess& t) {
             Row stored;
             t.Insert(Record("inserted", 1), stored);
         }},
        {"Update", [](TableAccess& t) { t.Update(1, Record("a", 1)); }},
        {"Delete", [](TableAccess& t) { t.Delete(99); }},
    };
}

}  // namespace provider_test
