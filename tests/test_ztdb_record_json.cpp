// ztdb's reading of a record line. Each line is read by both readers: the fast one must give
// nlohmann's answer on every line it takes, and decline the others, whose answer stays
// nlohmann's.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "record_json.h"

namespace ztdb {

bool operator==(const Record& a, const Record& b) {
    return std::tie(a.serial, a.user, a.finger, a.template1, a.template2, a.memo) ==
           std::tie(b.serial, b.user, b.finger, b.template1, b.template2, b.memo);
}

void PrintTo(const Record& record, std::ostream* out) {
    *out << "{serial " << record.serial << ", user '" << record.user << "', finger "
         << record.finger << ", templates of " << record.template1.size() << " and "
         << record.template2.size() << " bytes, memo '" << record.memo << "'}";
}

}  // namespace ztdb

namespace {

using ztdb::Record;

struct Answer {
    std::string refusal;  // empty: read
    Record record;
    bool fast = false;  // whether the fast reader took the line
};

// The line read by each reader and as import reads it, which all must agree.
Answer Read(const std::string& line) {
    Answer full;
    full.record.memo = "untouched";
    full.refusal = ztdb::RecordFromJsonLineFull(line, full.record);

    Record fast;
    fast.memo = "untouched";
    const auto fastRefusal = ztdb::RecordFromJsonLineFast(line, fast);
    full.fast = fastRefusal.has_value();
    if (full.fast) {
        EXPECT_EQ(*fastRefusal, full.refusal) << line;
        EXPECT_EQ(fast, full.record) << line;
    } else {
        EXPECT_EQ(fast.memo, "untouched") << "a declined line leaves the record: " << line;
    }

    Record either;
    either.memo = "untouched";
    EXPECT_EQ(ztdb::RecordFromJsonLine(line, either), full.refusal) << line;
    EXPECT_EQ(either, full.record) << line;
    return full;
}

constexpr bool kFast = true;
constexpr bool kDeclined = false;

struct Case {
    std::string line;
    bool fast;            // whether the fast reader takes it
    std::string refusal;  // empty: read, with this user ID
    std::string user = "";
};

// A line of `user` and finger 1 around `fields` (given first, so that they may be anything).
std::string Line(const std::string& fields, const std::string& user = R"("u")") {
    return "{" + fields + (fields.empty() ? "" : ",") + R"("user":)" + user + R"(,"finger":1})";
}

TEST(ZtdbRecordJson, BothReadersGiveTheSameAnswerOnTrickyLines) {
    const std::string notJson = "not valid JSON";
    const std::vector<Case> cases = {
        // Shapes that the fast reader takes.
        {R"({"serial":1,"user":"a","finger":0,"template1":"TWFu","template2":null,"memo":"m"})",
         kFast, "", "a"},
        {R"({"serial": 1, "user": "a", "finger": 0, "template1": "TWFu", "memo": "m"})", kFast, "",
         "a"},
        {" \t{ \"user\" :\r\n\"a\" , \"finger\":1 }\n\t ", kFast, "", "a"},
        {R"({"memo":"m","finger":1,"template2":"AAEC","user":"a"})", kFast, "", "a"},
        {"{}", kFast, "\"user\" must be given as text"},
        {Line(R"("other":"x","more":-5,"none":null)"), kFast, "", "u"},
        // Escapes of every kind, \u in either case, surrogate pairs, and a key spelled with
        // escapes.
        {Line("", R"("q\"b\\s\/\b\f\n\r\t")"), kFast, "", "q\"b\\s/\b\f\n\r\t"},
        {Line("", R"("\u0041\u00e9\u20AC\ud83d\ude00\uDBFF\uDFFF")"), kFast, "",
         "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
        {R"({"us\u0065r":"a","fin\u0067er":1})", kFast, "", "a"},
        {Line("", R"("a\u0000b")"), kFast, "user ID contains a NUL character"},
        // UTF-8 that is well formed, and DEL, which JSON does not forbid.
        {Line("", "\"J\xc3\xbcrgen \xe2\x9c\x93 \xf0\x9f\x98\x80 \xef\xbf\xbf\x7f\""), kFast, "",
         "J\xc3\xbcrgen \xe2\x9c\x93 \xf0\x9f\x98\x80 \xef\xbf\xbf\x7f"},
        // A key given twice keeps its last value.
        {R"({"user":"a","user":"b","finger":1})", kFast, "", "b"},
        {R"({"user":"a","finger":"x","finger":1})", kFast, "", "a"},
        {R"({"user":"a","finger":1,"finger":"x"})", kFast,
         "\"finger\" must be given as an integer"},
        // Integers: -0 is 0, and 18 digits are still the fast reader's.
        {R"({"user":"a","finger":-0})", kFast, "", "a"},
        {R"({"user":"a","finger":123456789012345678})", kFast,
         "\"finger\" must be from 0 to 2147483647"},
        {R"({"user":"a","finger":-123456789012345678})", kFast,
         "\"finger\" must be from 0 to 2147483647"},
        {R"({"user":"a","finger":2147483648})", kFast, "\"finger\" must be from 0 to 2147483647"},
        {R"({"user":"a","finger":-1})", kFast, "\"finger\" must be from 0 to 2147483647"},
        // Values of the wrong kind that the fast reader still reads.
        {R"({"user":null,"finger":1})", kFast, "\"user\" must be given as text"},
        {R"({"user":5,"finger":1})", kFast, "\"user\" must be given as text"},
        {Line(R"("memo":5)"), kFast, "\"memo\" must be text or null"},
        {Line(R"("template1":7)"), kFast, "template1 must be base64 text or null"},
        {Line(R"("template1":"")"), kFast, "", "u"},
        {Line(R"("template1":"TWE")"), kFast, "template1 is not valid base64"},
        {Line(R"("template2":"TWF=")"), kFast, "template2 is not valid base64"},
        {Line(R"("template1":"TW Fu")"), kFast, "template1 is not valid base64"},
        {Line(R"("template1":"TW\u0046u")"), kFast, "", "u"},
        {Line(R"("user_base64":"Yg==")"), kFast, "give \"user\" or \"user_base64\", not both"},
        {Line(R"("memo_base64":"@@")"), kFast, "\"memo_base64\" is not valid base64"},
        {Line(R"("memo_base64":7)"), kFast, "\"memo_base64\" must be base64 text"},
        {R"({"user_base64":"Y2Fm6Q==","finger":1,"memo_base64":"bf/+"})", kFast, "", "caf\xe9"},
        {Line("", "\"" + std::string(51, 'u') + "\""), kFast,
         "user ID is 51 bytes; at most 50 are allowed"},

        // Lines that the fast reader declines: nlohmann's answers.
        // Other kinds of value, wherever they are.
        {Line(R"("extra":[1,{"a":"b"}],"more":{"c":true})"), kDeclined, "", "u"},
        {Line(R"("memo":{})"), kDeclined, "\"memo\" must be text or null"},
        {Line(R"("template1":true)"), kDeclined, "template1 must be base64 text or null"},
        {R"({"user":"a","finger":false})", kDeclined, "\"finger\" must be given as an integer"},
        // Numbers that are no short integer.
        {R"({"user":"a","finger":1e3})", kDeclined, "\"finger\" must be given as an integer"},
        {R"({"user":"a","finger":1.0})", kDeclined, "\"finger\" must be given as an integer"},
        {R"({"user":"a","finger":1234567890123456789})", kDeclined,
         "\"finger\" must be from 0 to 2147483647"},
        {R"({"user":"a","finger":9223372036854775808})", kDeclined,
         "\"finger\" must be from 0 to 2147483647"},
        {R"({"user":"a","finger":18446744073709551616})", kDeclined,
         "\"finger\" must be given as an integer"},
        {R"({"user":"a","finger":-9223372036854775809})", kDeclined,
         "\"finger\" must be given as an integer"},
        {R"({"user":"a","finger":1e400})", kDeclined, notJson},
        {R"({"user":"a","finger":01})", kDeclined, notJson},
        {R"({"user":"a","finger":-})", kDeclined, notJson},
        {R"({"user":"a","finger":+1})", kDeclined, notJson},
        {R"({"user":"a","finger":1.})", kDeclined, notJson},
        // Strings that JSON does not allow.
        {Line("", R"("\ud83d")"), kDeclined, notJson},
        {Line("", R"("\ud83dx")"), kDeclined, notJson},
        {Line("", R"("\ud83d\u0041")"), kDeclined, notJson},
        {Line("", R"("\ude00")"), kDeclined, notJson},
        {Line("", R"("\x")"), kDeclined, notJson},
        {Line("", R"("\u12")"), kDeclined, notJson},
        {Line("", R"("\u12G4")"), kDeclined, notJson},
        {Line("", "\"a\tb\""), kDeclined, notJson},
        {Line("", std::string("\"a\0b\"", 5)), kDeclined, notJson},
        // Bytes that are not well-formed UTF-8, in a value or in a key.
        {Line("", "\"caf\xe9\""), kDeclined, notJson},
        {Line("", "\"\xc0\xaf\""), kDeclined, notJson},
        {Line("", "\"\xe0\x80\xaf\""), kDeclined, notJson},
        {Line("", "\"\xed\xa0\x80\""), kDeclined, notJson},
        {Line("", "\"\xf4\x90\x80\x80\""), kDeclined, notJson},
        {Line("", "\"\xf5\x80\x80\x80\""), kDeclined, notJson},
        {Line("", "\"\xe2\x9c\""), kDeclined, notJson},
        {Line("", "\"\x80\""), kDeclined, notJson},
        {Line("\"\xff\":1"), kDeclined, notJson},
        // The object itself: what is before it, in it and after it.
        {"\xef\xbb\xbf" + Line(""), kDeclined, "", "u"},  // a byte order mark
        {"", kDeclined, notJson},
        {"   ", kDeclined, notJson},
        {"this is not JSON", kDeclined, notJson},
        {"[1, 2]", kDeclined, "not a JSON object"},
        {R"("text")", kDeclined, "not a JSON object"},
        {"null", kDeclined, "not a JSON object"},
        {Line("") + "x", kDeclined, notJson},
        {Line("") + "{}", kDeclined, notJson},
        // nlohmann's reading stops at a NUL byte between values, as at the end.
        {Line("") + std::string("\0junk", 5), kDeclined, "", "u"},
        {R"({"user":"a","finger":1,})", kDeclined, notJson},
        {R"({"user":"a",,"finger":1})", kDeclined, notJson},
        {R"({"user" "a","finger":1})", kDeclined, notJson},
        {R"({"user":"a","finger":1)", kDeclined, notJson},
        {R"({"user":"a,"finger":1})", kDeclined, notJson},
        {R"({user:"a","finger":1})", kDeclined, notJson},
        {R"({"user":'a',"finger":1})", kDeclined, notJson},
        {R"({"user":"a","finger":nul})", kDeclined, notJson},
        {R"({"user":"a","finger":1} // note)", kDeclined, notJson},
        {"{\"user\":\"a\",\"finger\":1}\f", kDeclined, notJson},
    };
    for (const Case& c : cases) {
        const Answer answer = Read(c.line);
        EXPECT_EQ(answer.fast, c.fast) << c.line;
        EXPECT_EQ(answer.refusal, c.refusal) << c.line;
        if (c.refusal.empty()) {
            EXPECT_EQ(answer.record.user, c.user) << c.line;
        }
    }
}

// Records as export writes them come back whole, all through the fast reader.
TEST(ZtdbRecordJson, ExportedLinesComeBackThroughTheFastReader) {
    std::vector<std::uint8_t> everyByte(256);
    for (int i = 0; i < 256; ++i) {
        everyByte[i] = static_cast<std::uint8_t>(i);
    }
    const std::vector<Record> records = {
        {1, "alice", 0, std::vector<std::uint8_t>(512, 0xab), std::vector<std::uint8_t>(480, 7),
         "right thumb"},
        {2, "bob", 2147483647, {}, std::vector<std::uint8_t>(1024, 0), ""},
        {3, "J\xc3\xbcrgen", 9, everyByte, {1}, "say \"hi\"; then\\go \xe2\x9c\x93\ttab\x01"},
        {4, "caf\xe9", 1, {}, {}, "m\xff\xfe"},  // not UTF-8: exported as their bytes
        {2147483647, std::string(50, 'u'), 3, {1, 2}, {}, std::string(100, 'm')},
    };
    for (const Record& record : records) {
        const std::string line = ztdb::JsonLine(ztdb::RecordToJson(record, true), true);
        const Answer answer = Read(line);
        EXPECT_TRUE(answer.fast) << line;
        EXPECT_EQ(answer.refusal, "") << line;
        EXPECT_EQ(answer.record, record) << line;
    }
}

TEST(ZtdbRecordJson, SerialIsOneToTheLargestInt32OrAbsentOrNullForTheDatabaseToGive) {
    const std::string refused = "\"serial\" must be an integer from 1 to 2147483647";
    const struct {
        std::string serial;  // empty: absent
        std::int32_t read;   // when not refused
        std::string refusal;
    } cases[] = {
        {"", 0, ""},
        {"null", 0, ""},
        {"1", 1, ""},
        {"2147483647", 2147483647, ""},
        {"0", 0, refused},
        {"-0", 0, refused},
        {"-1", 0, refused},
        {"2147483648", 0, refused},
        {"99999999999999999999", 0, refused},
        {"\"5\"", 0, refused},
        {"5.0", 0, refused},
        {"1e2", 0, refused},
        {"true", 0, refused},
        {"[5]", 0, refused},
    };
    for (const auto& c : cases) {
        const std::string line = Line(c.serial.empty() ? "" : R"("serial":)" + c.serial);
        const Answer answer = Read(line);
        EXPECT_EQ(answer.refusal, c.refusal) << line;
        if (c.refusal.empty()) {
            EXPECT_EQ(answer.record.serial, c.read) << line;
        }
    }
    // The identity of the record is told before its serial.
    EXPECT_EQ(Read(R"({"serial":0,"user":"a","finger":-1})").refusal,
              "\"finger\" must be from 0 to 2147483647");
}

}  // namespace
