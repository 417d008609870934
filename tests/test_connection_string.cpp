/*
 * Runs the connection string parser over tables of literal texts and compares what it gives with
 * expected pairs, problems or messages. Parsed settings pass through one helper that turns them
 * into an ordered list of pairs, and raised errors through another that checks the error code and
 * hands back the description. The later tests go the other way: they build or alter settings,
 * write them out and parse the result again. The tests share constants and helpers but no mutable
 * state, so they can run in any order. Malformed cases carry a marker as their value, so that a
 * message which leaks a value can be caught.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ado/connection_string.h"
#include "platform/ado/hresults.h"
#include "platform/ado/provider.h"

namespace {

using ztd::ado::ConnectionString;
using ztd::ado::kBadConnectionString;
using ztd::ado::ProviderError;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Every error case carries this as a value; no message may repeat it.
const char kSecret[] = "Hunter2";

// The whole literal, embedded NULs included.
template <std::size_t N>
std::string Bytes(const char (&literal)[N]) {
    // N counts the NUL that ends the literal, so N - 1 drops just that one. Passing the length
    // keeps embedded NULs: "\xFF\x01\0x" has N = 5 and gives four bytes, where a plain conversion
    // from a pointer would stop after two.
    return std::string(literal, N - 1);
}

// Flattens the settings in their stored order, so that one comparison covers number, order, values
// and the exact spelling of the keys.
Pairs PairsOf(const ConnectionString& settings) {
    Pairs pairs;
    for (const ConnectionString::Setting& setting : settings.settings()) {
        pairs.emplace_back(setting.key, setting.value);
    }
    return pairs;
}

// The error that `action` raises; fails the test when it raises none.
template <typename Action>
std::string ErrorOf(Action action) {
    // Only ProviderError is caught. An exception of another type leaves the helper and fails the
    // test that called it.
    try {
        action();
    } catch (const ProviderError& error) {
        // EXPECT rather than ASSERT, because the fatal form returns without a value and so cannot
        // be used in a function that returns a string.
        EXPECT_EQ(error.hr(), kBadConnectionString);
        return error.description();
    }
    // Reached only when the action returned normally. The failure is recorded without ending the
    // test, and the caller goes on with an empty description.
    ADD_FAILURE() << "no ProviderError";
    return {};
}

struct ParseCase {
    const char* name;
    // A std::string rather than a pointer, since one case holds a NUL inside the text.
    std::string text;
    // In the order that the parser must keep: the place of a key is that of its first appearance.
    Pairs expected;
};

TEST(ConnectionStringTest, ParsesWellFormedStrings) {
    // Two cases traced. In {a;b}}c=d} the first brace opens the value, "}}" stands for one "}" and
    // the last brace closes it, which gives a;b}c=d. In Mode=1;B=2;mode=3;MODE=4 the last value,
    // 4, lands in the first entry, which stays ahead of B and keeps the spelling "Mode".
    const std::vector<ParseCase> cases = {
        {"single pair", "Data Source=fp.db", {{"Data Source", "fp.db"}}},
        {"pairs keep their order",
         "Provider=SQLite;Data Source=fp.db;User ID=admin",
         {{"Provider", "SQLite"}, {"Data Source", "fp.db"}, {"User ID", "admin"}}},
        {"blanks around keys and values go, inner ones stay",
         " \tUser ID \t=  ad min\t ;Mode = Read Write ",
         {{"User ID", "ad min"}, {"Mode", "Read Write"}}},
        {"'=' inside an unquoted value", "Filter=a=b==", {{"Filter", "a=b=="}}},
        {"quote after the start of an unquoted value is ordinary", "A=ab\"c'd", {{"A", "ab\"c'd"}}},
        {"double quotes hold ';' and '='", "Password=\"a;b=c\"", {{"Password", "a;b=c"}}},
        {"single quotes hold ';' and '='",
         "Password='a;b=c';X=1",
         {{"Password", "a;b=c"}, {"X", "1"}}},
        {"doubled double quote", "A=\"a\"\"b\"", {{"A", "a\"b"}}},
        {"doubled single quote", "A='it''s'", {{"A", "it's"}}},
        {"the other quote is ordinary",
         "A=\"it's\";B='say \"hi\"'",
         {{"A", "it's"}, {"B", "say \"hi\""}}},
        {"only doubled quotes", "A='''';B=\"\"\"\"", {{"A", "'"}, {"B", "\""}}},
        {"blanks inside quotes stay, blanks after go",
         "A = \"  x  \" \t; B=1",
         {{"A", "  x  "}, {"B", "1"}}},
        {"empty quoted value", "A=\"\";B=''", {{"A", ""}, {"B", ""}}},
        {"braces hold ';' and '=', doubled '}' stands for one",
         "Driver={SQL Server};PWD={a;b}}c=d}",
         {{"Driver", "SQL Server"}, {"PWD", "a;b}c=d"}}},
        {"quotes and '{' inside braces are ordinary",
         "A={say \"hi\" {x 'y'}",
         {{"A", "say \"hi\" {x 'y'"}}},
        {"blanks inside braces stay, blanks after go",
         "A = {  x  } \t; B=1",
         {{"A", "  x  "}, {"B", "1"}}},
        {"empty braces and a lone doubled '}'", "A={};B={}}}", {{"A", ""}, {"B", "}"}}},
        {"braces after the start of an unquoted value are ordinary",
         "A=x{y}}z;B=};C=}}",
         {{"A", "x{y}}z"}, {"B", "}"}, {"C", "}}"}}},
        {"braces inside quotes are ordinary", "A=\"{x\";B='}'", {{"A", "{x"}, {"B", "}"}}},
        {"empty values", "A=;B=  \t", {{"A", ""}, {"B", ""}}},
        {"empty text", "", {}},
        {"only blank and empty segments", " ; \t;;", {}},
        {"leading, doubled and trailing ';'", ";;A=1;;B=2;", {{"A", "1"}, {"B", "2"}}},
        {"later value wins, first place and spelling stay",
         "Mode=1;B=2;mode=3;MODE=4",
         {{"Mode", "4"}, {"B", "2"}}},
        {"duplicate with other blanks", "  User ID =x; user id\t=y", {{"User ID", "y"}}},
        {"later empty value replaces", "A=1;a=", {{"A", ""}}},
        {"UTF-8 and other bytes pass through",
         Bytes("Name=Gr\xC3\xBC\xC3\x9F;Raw='\xFF\x01\0x'"),
         {{"Name", "Gr\xC3\xBC\xC3\x9F"}, {"Raw", Bytes("\xFF\x01\0x")}}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PairsOf(ConnectionString::Parse(c.text)), c.expected);
    }
}

TEST(ConnectionStringTest, GetIgnoresCaseAndBlanksAroundTheKey) {
    const ConnectionString settings =
        ConnectionString::Parse("Data Source=fp.db;Password=;user id=Admin");
    // An empty value and a missing key must stay distinct: "Password" gives an empty string, while
    // "Data" gives nullopt because a prefix of a key is no match. "DataSource" is missing too,
    // since blanks inside a key count.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"Data Source", "fp.db"}, {"DATA SOURCE", "fp.db"}, {" \tdata source ", "fp.db"},
        {"User ID", "Admin"},     {"Password", ""},         {"DataSource", std::nullopt},
        {"Data", std::nullopt},   {"", std::nullopt},
    };
    for (const auto& [key, expected] : cases) {
        SCOPED_TRACE(key);
        EXPECT_EQ(settings.Get(key), expected);
    }
}

struct ErrorCase {
    const char* name;
    std::string text;
    // The whole message, compared exactly, so a change of wording in the parser has to be made
    // here as well.
    std::string message;
};

TEST(ConnectionStringTest, RejectsMalformedStringsWithoutShowingValues) {
    // Segments are counted from 1, and empty ones count, but a ';' inside quotes starts none: in
    // A="x;y";;Hunter2;B=1 the bare word is segment 3. In 'Hunter2'' the last two quotes are one
    // doubled quote, so the value is never closed. In {Hunt}er2} the first "}" closes the value,
    // which makes er2} the unexpected text.
    const std::vector<ErrorCase> cases = {
        {"segment without '='", "Hunter2", "Connection string segment 1 has no \"=\"."},
        {"unquoted ';' in a password", "Data Source=x;Password=abc;Hunter2",
         "Connection string segment 3 has no \"=\"."},
        {"segments count empty ones, not quoted ';'", "A=\"x;y\";;Hunter2;B=1",
         "Connection string segment 3 has no \"=\"."},
        {"empty key", "=Hunter2", "Connection string segment 1 has an empty keyword."},
        {"blank key", "A=1; \t=Hunter2", "Connection string segment 2 has an empty keyword."},
        {"unterminated double quote", "Password=\"Hunter2;Mode=1",
         "Unterminated quoted value for keyword \"Password\"."},
        {"unterminated after a doubled quote", " Password ='Hunter2''",
         "Unterminated quoted value for keyword \"Password\"."},
        {"quote opened at the end", "User ID=Hunter2;Password=\"",
         "Unterminated quoted value for keyword \"Password\"."},
        {"text after the closing quote", "Password=\"Hunt\"Hunter2",
         "Unexpected text after the quoted value for keyword \"Password\"."},
        {"second quoted part", "Password='Hunter2' 'x';A=1",
         "Unexpected text after the quoted value for keyword \"Password\"."},
        {"unterminated brace", "PWD={Hunter2;UID=u",
         "Unterminated quoted value for keyword \"PWD\"."},
        {"brace closed only by a doubled '}'", "PWD={Hunter2}}",
         "Unterminated quoted value for keyword \"PWD\"."},
        {"text after the closing brace", "PWD={Hunt}Hunter2;UID=u",
         "Unexpected text after the quoted value for keyword \"PWD\"."},
        {"a single '}' inside braces closes them", " PWD = {Hunt}er2} ",
         "Unexpected text after the quoted value for keyword \"PWD\"."},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = ErrorOf([&] { ConnectionString::Parse(c.text); });
        EXPECT_EQ(message, c.message);
        // Not implied by the comparison above: it also fails when the expected message in the
        // table itself repeats the marker.
        EXPECT_EQ(message.find(kSecret), std::string::npos);
    }
}

// Whatever the text stops at, Parse either succeeds or raises ProviderError.
TEST(ConnectionStringTest, EveryPrefixParsesOrFailsCleanly) {
    // Holds both kinds of quotes, doubled ones, braces, an empty segment and blanks, so the cuts
    // fall inside each construct. Success and failure alternate: the text cut after 'x' parses,
    // one character more opens a doubled quote and leaves the value unterminated.
    const std::string text = " A = 'x''y' ; B=\"p;q\"\"r\" ;;C=d=e; E = {f;}}g} ; D = ";
    // Both ends are included: length 0 is the empty text and text.size() the whole of it.
    for (std::size_t length = 0; length <= text.size(); ++length) {
        const std::string prefix = text.substr(0, length);
        SCOPED_TRACE(prefix);
        // ErrorOf does not fit here, as it would count a prefix that parses as a failure.
        try {
            ConnectionString::Parse(prefix);
        } catch (const ProviderError& error) {
            EXPECT_EQ(error.hr(), kBadConnectionString);
        }
    }
}

// The problem TryParse gives is the one that Parse words: same segment, same keyword.
TEST(ConnectionStringTest, TryParseGivesTheProblemThatParseReports) {
    using Kind = ConnectionString::Problem::Kind;
    struct Case {
        const char* name;
        std::string text;
        Kind kind;
        int segment;
        // Empty for the two kinds that are found before there is a keyword to name.
        std::string key;
    };
    // The second case shows the order of the checks: ="Hunter2 has both an empty key and an open
    // quote, and the empty key is the one reported.
    const std::vector<Case> cases = {
        {"segment without '='", "A=1;;Hunter2", Kind::kNoEquals, 3, ""},
        {"empty key before a bad quote", "=\"Hunter2", Kind::kEmptyKey, 1, ""},
        {"blank key", "A=1; \t=Hunter2", Kind::kEmptyKey, 2, ""},
        {"unterminated quote", " Password ='Hunter2''", Kind::kUnterminatedQuote, 1, "Password"},
        {"text after the quote", "A=1;Password='Hunter2' x", Kind::kTextAfterQuote, 2, "Password"},
        {"unterminated brace", "A=1;PWD={Hunter2", Kind::kUnterminatedQuote, 2, "PWD"},
        {"text after the brace", "PWD={Hunter}2", Kind::kTextAfterQuote, 1, "PWD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so that no field left from the case before can satisfy the
        // checks.
        ConnectionString::Problem problem;
        EXPECT_FALSE(ConnectionString::TryParse(c.text, problem).has_value());
        EXPECT_EQ(problem.kind, c.kind);
        EXPECT_EQ(problem.segment, c.segment);
        EXPECT_EQ(problem.key, c.key);
        // Parse names a segment number or a keyword, never both in these cases. Without a key the
        // text looked for is, say, "segment 3", otherwise the keyword itself.
        EXPECT_NE(ErrorOf([&] {
                      ConnectionString::Parse(c.text);
                  }).find(c.key.empty() ? "segment " + std::to_string(c.segment) : c.key),
                  std::string::npos);
    }
    // TryParse needs somewhere to put a problem even when it succeeds. Its content is not checked
    // after a success.
    ConnectionString::Problem unused;
    const std::optional<ConnectionString> parsed =
        ConnectionString::TryParse("A='x;y';b=2", unused);
    // Fatal, because the next line dereferences the result.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(PairsOf(*parsed), (Pairs{{"A", "x;y"}, {"b", "2"}}));
}

// A malformed segment hides neither its own keyword nor those after it.
TEST(ConnectionStringTest, KeysOfReadsEveryKeywordOfAMalformedStringToo) {
    using Keys = std::vector<std::string>;
    // Quoting is still honoured in a bad segment: in =';Password=x';User ID=u the quoted part
    // belongs to the keyless segment, so Password is no keyword there. After stray text reading
    // resumes at the next ';', while an unterminated brace takes in all the rest, x=y included. A
    // repeated key is listed once, and a segment without '=' gives none.
    const std::vector<std::pair<std::string, Keys>> cases = {
        {"Data Source=x; pwd = 'a;b'", {"Data Source", "pwd"}},
        {"junk;Password=Hunter2", {"Password"}},
        {"=';Password=x';User ID=u", {"User ID"}},
        {"Password='Hunter2", {"Password"}},
        {"Password=\"Hunt\"er2;User ID=u", {"Password", "User ID"}},
        {"PWD={Hunt}er2;UID=u", {"PWD", "UID"}},
        {"UID=u;PWD={Hunter2;x=y", {"UID", "PWD"}},
        {"A=1;a=2;;B", {"A"}},
        {"", {}},
    };
    for (const auto& [text, keys] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ConnectionString::KeysOf(text), keys);
    }
}

// What With and Text write, Parse reads back as it was given, whatever the value holds.
TEST(ConnectionStringTest, WrittenStringsParseBackToTheirValues) {
    // Most of these would be read back differently if written bare: blanks at the ends would be
    // trimmed, a ';' would end the value, and a leading quote or brace would open a quoted one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "fp.db"},
        {"empty", ""},
        {"';' inside", "semi;colon.db"},
        {"double quotes", "dou\"ble\"\".db"},
        {"leading double quote", "\"x"},
        {"leading single quote", "'x"},
        {"single quote inside", "it's.db"},
        {"leading brace", "{x}"},
        {"braces inside", "a{b}}c}"},
        {"lone closing brace", "}"},
        {"blanks at the ends", " blank ends .db "},
        {"tab at the end", "x\t"},
        {"settings inside", "Provider=Other;x.db"},
        {"NUL and other bytes", Bytes("a\0\xFF=b")},
    };
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name);
        const ConnectionString written = ConnectionString().With("Data Source", value);
        EXPECT_EQ(PairsOf(ConnectionString::Parse(written.Text())),
                  (Pairs{{"Data Source", value}}));
        // Quote must also hold up by itself, in a string put together by hand without With or
        // Text.
        EXPECT_EQ(PairsOf(ConnectionString::Parse("A=" + ConnectionString::Quote(value))),
                  (Pairs{{"A", value}}));
    }
    // Reading back cannot tell how a value was written, so the exact forms are fixed here: the
    // inner quote is doubled, and Text leaves SQLite bare but quotes a;b.
    EXPECT_EQ(ConnectionString::Quote("a\"b"), "\"a\"\"b\"");
    EXPECT_EQ(ConnectionString().With("Provider", "SQLite").With("Data Source", "a;b").Text(),
              "Provider=SQLite;Data Source=\"a;b\"");
}

TEST(ConnectionStringTest, WithReplacesInPlaceOrAddsAtTheEnd) {
    const ConnectionString settings = ConnectionString::Parse("Provider=PostgreSQL;Host=h;Port=1");
    // The key is matched without regard to case or outer blanks, and the entry keeps its own
    // spelling "Host" and its place between the other two.
    EXPECT_EQ(PairsOf(settings.With(" host ", "other")),
              (Pairs{{"Provider", "PostgreSQL"}, {"Host", "other"}, {"Port", "1"}}));
    EXPECT_EQ(PairsOf(settings.With("Application Name", "ztdb")),
              (Pairs{{"Provider", "PostgreSQL"},
                     {"Host", "h"},
                     {"Port", "1"},
                     {"Application Name", "ztdb"}}));
    // With returns a changed copy, so the settings it was called on must still hold the three
    // original pairs.
    EXPECT_EQ(PairsOf(settings), (Pairs{{"Provider", "PostgreSQL"}, {"Host", "h"}, {"Port", "1"}}));
    // Keys that could not be read back: A=B written with the value v would be A=B=v, which parses
    // as key A with value B=v. ErrorOf fails the test if With accepts one of them.
    for (const std::string key : {"", " \t", "A=B", "A;B"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(ErrorOf([&] { settings.With(key, kSecret); }).find(kSecret), std::string::npos);
    }
}

struct KnownKeysCase {
    const char* name;
    std::string text;
    std::vector<std::string> allowed;
    std::string message;  // empty when every key is allowed
};

TEST(ConnectionStringTest, RequireKnownKeysNamesTheFirstUnknownKey) {
    // Keys are compared without regard to case, but reported as the string first spelled them: "
    // colour =Hunter2;COLOUR=2" is one setting, named "colour" in the message.
    const std::vector<KnownKeysCase> cases = {
        {"all known, any case", "provider=x;DATA SOURCE=y", {"Provider", "Data Source"}, ""},
        {"no settings, nothing allowed", ";;", {}, ""},
        {"nothing allowed", "Mode=Hunter2", {}, "Unknown connection string keyword \"Mode\"."},
        {"first unknown in string order",
         "Provider=x;Colour=Hunter2;Size=Hunter2",
         {"Size", "Provider"},
         "Unknown connection string keyword \"Colour\"."},
        {"named as first written",
         " colour =Hunter2;COLOUR=2",
         {"Provider"},
         "Unknown connection string keyword \"colour\"."},
    };
    for (const KnownKeysCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ConnectionString settings = ConnectionString::Parse(c.text);
        // The two functions must agree: where RequireKnownKeys accepts the settings,
        // FirstUnknownKey has nothing to name.
        if (c.message.empty()) {
            EXPECT_NO_THROW(settings.RequireKnownKeys(c.allowed));
            EXPECT_EQ(settings.FirstUnknownKey(c.allowed), std::nullopt);
            continue;
        }
        const std::optional<std::string> unknown = settings.FirstUnknownKey(c.allowed);
        ASSERT_TRUE(unknown.has_value());
        // The quotes around the keyword make this a match of the whole name, so a shortened one
        // would not pass.
        EXPECT_NE(c.message.find("\"" + *unknown + "\""), std::string::npos);
        const std::string message = ErrorOf([&] { settings.RequireKnownKeys(c.allowed); });
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(message.find(kSecret), std::string::npos);
    }
}

// Whole numbers up to the widest range: a value past `high` is refused however many digits
// it has, and none makes the reading overflow.
TEST(ConnectionStringNumbers, WholeNumbersAreReadUpToTheirRangeWithoutOverflow) {
    constexpr long long kMax = std::numeric_limits<long long>::max();
    struct Case {
        const char* value;
        long long low;
        long long high;
        std::optional<long long> expected;  // none: refused
    };
    // The second value is one more than the widest range, so a reader that multiplies by ten and
    // adds before it checks would overflow on the last digit. Leading zeros show that the number
    // of digits is no limit. With low 10 and high 1 no value can fit, and -1 is refused although
    // it lies within -3 to -1, as a sign is not accepted.
    const Case cases[] = {
        {"9223372036854775807", 0, kMax, kMax},
        {"9223372036854775808", 0, kMax, std::nullopt},
        {"99999999999999999999999", 0, kMax, std::nullopt},
        {"0000000000000000000000042", 0, kMax, 42},
        {"65535", 1, 65535, 65535},
        {"65536", 1, 65535, std::nullopt},
        {"0", 1, 65535, std::nullopt},
        {"5", 10, 1, std::nullopt},
        {"", 0, kMax, std::nullopt},
        {"-1", -3, -1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // An empty value gives "N=", a setting that is present but holds no digits, which must be
        // refused rather than taken for a missing one.
        const ConnectionString settings = ConnectionString::Parse(std::string("N=") + c.value);
        if (c.expected) {
            EXPECT_EQ(settings.GetWholeNumber("N", c.low, c.high, "a number"), c.expected);
        } else {
            EXPECT_THROW(settings.GetWholeNumber("N", c.low, c.high, "a number"), ProviderError);
        }
    }
}

}  // namespace
