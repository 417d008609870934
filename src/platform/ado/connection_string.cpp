/*
 * Turns connection strings into an ordered list of settings and back. Parser walks the text once,
 * segment by segment; TryParse runs it strict and Parse throws the problem that TryParse reports,
 * while KeysOf runs it lenient to gather keywords from malformed text. Parser::Store and With both
 * replace the value of a key already there, so a list never holds a key twice, and the lookups can
 * stop at the first match. Text writes the list out, quoting the values that ParseSegment would
 * otherwise read differently.
 */
#include "platform/ado/connection_string.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "platform/ado/hresults.h"
#include "platform/ado/names.h"
#include "platform/ado/provider.h"

namespace ztd::ado {

namespace {

// Line breaks are not blanks: they stay part of a key or value.
bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool SameKey(const std::string& a, const std::string& b) {
    return SameName(a, b);
}

// Works on the range from `begin` up to but not including `end`; a range of blanks only gives an
// empty string.
std::string TrimBlanks(const std::string& text, std::size_t begin, std::size_t end) {
    while (begin < end && IsBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && IsBlank(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// Messages name the keyword or the segment only: the value may be a password.
[[noreturn]] void Fail(const std::string& message) {
    throw ProviderError(kBadConnectionString, message);
}

std::string Quoted(const std::string& key) {
    return "\"" + key + "\"";
}

using Problem = ConnectionString::Problem;

// Reads the settings of a string. Strict, it stops at the first malformed segment; lenient,
// it passes over each one to the next ';', keeping the keyword of a malformed quoted value.
class Parser {
public:
    Parser(const std::string& text, bool lenient) : text_(text), lenient_(lenient) {}

    // False when the string is malformed (strict only), `problem` saying why.
    bool Run(Problem& problem) {
        // One turn per segment, empty ones counted: in "a=1;;b" the "b" without "=" is reported as
        // segment 3.
        for (;;) {
            ++segment_;
            if (std::optional<Problem> found = ParseSegment()) {
                if (!lenient_) {
                    problem = std::move(*found);
                    return false;
                }
                // Moves past the rest of a malformed segment: a="x"y;b=1 still yields both a and
                // b. An unterminated quote has already run to the end of the text, so a="x;b=1
                // yields a alone.
                while (!AtEnd() && Peek() != ';') {
                    ++pos_;
                }
            }
            if (pos_ >= text_.size()) {
                return true;
            }
            ++pos_;  // the ';' that ends the segment
        }
    }

    std::vector<ConnectionString::Setting>& settings() { return settings_; }

private:
    bool AtEnd() const { return pos_ >= text_.size(); }
    // Needs AtEnd() to be false; callers test that first.
    char Peek() const { return text_[pos_]; }

    void SkipBlanks() {
        while (!AtEnd() && IsBlank(Peek())) {
            ++pos_;
        }
    }

    Problem At(Problem::Kind kind, std::string key = std::string()) const {
        return Problem{kind, segment_, std::move(key)};
    }

    // Leaves pos_ at the ';' that ends the segment, or at the end of the text, unless the
    // segment is malformed.
    std::optional<Problem> ParseSegment() {
        SkipBlanks();
        if (AtEnd() || Peek() == ';') {
            return std::nullopt;  // empty segments are allowed
        }
        const std::size_t keyBegin = pos_;
        // The first "=" ends the keyword, so "a=b=c" is key a with value b=c. Stopping at ";" as
        // well keeps "a;b=1" from being read as one keyword "a;b".
        while (!AtEnd() && Peek() != '=' && Peek() != ';') {
            ++pos_;
        }
        if (AtEnd() || Peek() == ';') {
            return At(Problem::Kind::kNoEquals);
        }
        std::string key = TrimBlanks(text_, keyBegin, pos_);
        ++pos_;  // the '='
        SkipBlanks();
        std::string value;
        std::optional<Problem> quoteProblem;
        // A mark opens a quoted value only as its first character after blanks; in x=a"b" the
        // quotes are plain text.
        if (!AtEnd() && (Peek() == '"' || Peek() == '\'' || Peek() == '{')) {
            quoteProblem = ParseQuoted(key, value);
        } else {
            const std::size_t valueBegin = pos_;
            while (!AtEnd() && Peek() != ';') {
                ++pos_;
            }
            value = TrimBlanks(text_, valueBegin, pos_);
        }
        // The value is read first so that a lenient reader goes on after it.
        if (key.empty()) {
            // Returns before Store, so no setting ever has an empty key; this problem also goes
            // ahead of one in the quotes.
            return At(Problem::Kind::kEmptyKey);
        }
        // Strict reading drops the setting. Lenient reading goes on to store it with whatever
        // value was read, which is how KeysOf still sees its keyword.
        if (quoteProblem && !lenient_) {
            return quoteProblem;
        }
        Store(std::move(key), std::move(value));
        // Still returned after storing, so that Run skips what is left of the segment.
        return quoteProblem;
    }

    // A value in quotes, or in ODBC's braces: either way the closing mark doubled stands for
    // one, and nothing else is special inside.
    std::optional<Problem> ParseQuoted(const std::string& key, std::string& value) {
        // Only a brace has a closing mark that differs from its opening one; a further "{" inside
        // is ordinary text.
        const char close = Peek() == '{' ? '}' : Peek();
        ++pos_;
        for (;;) {
            if (AtEnd()) {
                return At(Problem::Kind::kUnterminatedQuote, key);
            }
            // A closing mark is judged by the character after it. In 'it''s' the mark after "t" is
            // followed by another, so one is kept and both are passed; the mark after "s" is not,
            // so the value ends as it's.
            const char c = Peek();
            ++pos_;
            if (c != close) {
                value += c;
            } else if (!AtEnd() && Peek() == close) {
                value += close;
                ++pos_;
            } else {
                break;
            }
        }
        // Blanks may stand between the closing mark and the ";", anything else is a problem.
        SkipBlanks();
        if (!AtEnd() && Peek() != ';') {
            return At(Problem::Kind::kTextAfterQuote, key);
        }
        return std::nullopt;
    }

    // A repeated key keeps its first place and spelling and takes the later value.
    void Store(std::string key, std::string value) {
        // "a=1;B=2;A=3" ends as a=3, B=2.
        for (ConnectionString::Setting& setting : settings_) {
            if (SameKey(setting.key, key)) {
                setting.value = std::move(value);
                return;
            }
        }
        settings_.push_back({std::move(key), std::move(value)});
    }

    // A reference and not a copy: the text must outlive the parser, as the callers' parameter
    // does.
    const std::string& text_;
    const bool lenient_;
    std::size_t pos_ = 0;
    int segment_ = 0;
    std::vector<ConnectionString::Setting> settings_;
};

std::string MessageOf(const Problem& problem) {
    // The first two kinds carry no keyword, so the segment number is all that can point to the
    // place.
    const std::string segment = "Connection string segment " + std::to_string(problem.segment);
    switch (problem.kind) {
        case Problem::Kind::kNoEquals:
            return segment + " has no \"=\".";
        case Problem::Kind::kEmptyKey:
            return segment + " has an empty keyword.";
        case Problem::Kind::kUnterminatedQuote:
            return "Unterminated quoted value for keyword " + Quoted(problem.key) + ".";
        case Problem::Kind::kTextAfterQuote:
            break;
    }
    return "Unexpected text after the quoted value for keyword " + Quoted(problem.key) + ".";
}

// A value read back unquoted is the text between its blanks, up to the next ';'; a quote
// or a brace at its start would open a quoted or braced value.
bool NeedsQuotes(const std::string& value) {
    // The test for empty comes first because front() and back() need at least one character. An
    // "=" or a quote further inside needs no quoting, as an unquoted value runs on to the next
    // ";".
    return !value.empty() && (value.find(';') != std::string::npos || IsBlank(value.front()) ||
                              IsBlank(value.back()) || value.front() == '"' ||
                              value.front() == '\'' || value.front() == '{');
}

}  // namespace

ConnectionString ConnectionString::Parse(const std::string& text) {
    Problem problem;
    std::optional<ConnectionString> parsed = TryParse(text, problem);
    if (!parsed) {
        Fail(MessageOf(problem));
    }
    return std::move(*parsed);
}

std::optional<ConnectionString> ConnectionString::TryParse(const std::string& text,
                                                           Problem& problem) {
    Parser parser(text, /*lenient=*/false);
    if (!parser.Run(problem)) {
        return std::nullopt;
    }
    ConnectionString result;
    result.settings_ = std::move(parser.settings());
    return result;
}

// A repeated keyword is listed once, in its first spelling, because Store merges it.
std::vector<std::string> ConnectionString::KeysOf(const std::string& text) {
    Parser parser(text, /*lenient=*/true);
    Problem unused;
    // The result can be ignored: a lenient Run returns true for any text and leaves the problem
    // alone.
    parser.Run(unused);
    std::vector<std::string> keys;
    for (Setting& setting : parser.settings()) {
        keys.push_back(std::move(setting.key));
    }
    return keys;
}

std::string ConnectionString::Quote(const std::string& value) {
    std::string quoted = "\"";
    for (const char c : value) {
        quoted += c;
        // The value a"b becomes "a""b", which ParseQuoted reads back as a"b.
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + '"';
}

ConnectionString ConnectionString::With(const std::string& key, const std::string& value) const {
    const std::string name = TrimBlanks(key, 0, key.size());
    // Parsing would end the keyword at "=" and the segment at ";", so such a key could not be read
    // back. The value has no such limit, since Text quotes it where needed.
    if (name.empty() || name.find_first_of("=;") != std::string::npos) {
        Fail("A connection string cannot hold the keyword " + Quoted(key) + ".");
    }
    // Changes go to the copy; this object keeps its settings.
    ConnectionString result = *this;
    for (Setting& setting : result.settings_) {
        if (SameKey(setting.key, name)) {
            setting.value = value;
            return result;
        }
    }
    result.settings_.push_back({name, value});
    return result;
}

std::string ConnectionString::Text() const {
    std::string text;
    for (const Setting& setting : settings_) {
        const std::string& value = setting.value;
        // An empty `text` marks the first setting reliably, since each one written adds at least
        // its "=".
        text += (text.empty() ? "" : ";") + setting.key + "=" +
                (NeedsQuotes(value) ? Quote(value) : value);
    }
    return text;
}

// A key that is present without a value gives an empty string, not nothing.
std::optional<std::string> ConnectionString::Get(const std::string& key) const {
    const std::string wanted = TrimBlanks(key, 0, key.size());
    for (const Setting& setting : settings_) {
        if (SameKey(setting.key, wanted)) {
            return setting.value;
        }
    }
    return std::nullopt;
}

std::optional<std::string> ConnectionString::FirstUnknownKey(
    const std::vector<std::string>& allowed) const {
    // Goes in the order of the string, so the earliest unknown key is the one reported.
    for (const Setting& setting : settings_) {
        bool known = false;
        for (const std::string& name : allowed) {
            if (SameKey(setting.key, TrimBlanks(name, 0, name.size()))) {
                known = true;
                break;
            }
        }
        if (!known) {
            return setting.key;
        }
    }
    return std::nullopt;
}

void ConnectionString::RequireKnownKeys(const std::vector<std::string>& allowed) const {
    if (const std::optional<std::string> unknown = FirstUnknownKey(allowed)) {
        Fail("Unknown connection string keyword " + Quoted(*unknown) + ".");
    }
}

// Only digits are accepted, so a sign, a blank or a decimal point is refused, and no negative
// number can be read even when `low` is below zero. Leading zeros are allowed.
std::optional<long long> ConnectionString::GetWholeNumber(const std::string& key, long long low,
                                                          long long high, const char* what) const {
    const std::optional<std::string> text = Get(key);
    if (!text) {
        return std::nullopt;
    }
    long long number = 0;
    // A key with an empty value is an error here; only an absent key gives nothing.
    bool valid = !text->empty();
    for (const char c : *text) {
        if (c < '0' || c > '9') {
            valid = false;
            break;
        }
        // Checked before the step, so that no `high` can make the number overflow.
        const int digit = c - '0';
        // Allows the step only if number * 10 + digit stays within `high`. With high 255, "256"
        // fails at the 6, as 25 > (255 - 6) / 10 = 24, while "255" passes with 25 against 25. The
        // test of `high` against the digit is needed on its own: for high 3 and digit 5 the
        // division gives 0, and a number of 0 would pass.
        if (high < digit || number > (high - digit) / 10) {
            valid = false;
            break;
        }
        number = number * 10 + digit;
    }
    // `low` is tested only on the whole number, since the first digits of a valid one may be below
    // it: 15 passes through 1 when low is 10.
    if (!valid || number < low) {
        throw ProviderError(kBadConnectionString, "The value of \"" + key + "\" is not " + what +
                                                      " from " + std::to_string(low) + " to " +
                                                      std::to_string(high) + ".");
    }
    return number;
}

std::optional<const char*> ConnectionString::GetChoice(
    const std::string& key, const std::vector<const char*>& choices) const {
    const std::optional<std::string> text = Get(key);
    if (!text) {
        return std::nullopt;
    }
    for (const char* choice : choices) {
        if (SameName(*text, choice)) {
            // The pointer comes from `choices`, not from the local `text`, so it stays valid as
            // long as the caller's strings do.
            return choice;
        }
    }
    std::string message = "The value of \"" + key + "\" is not one of";
    for (std::size_t i = 0; i < choices.size(); ++i) {
        message += (i == 0 ? " " : ", ");
        message += choices[i];
    }
    throw ProviderError(kBadConnectionString, message + ".");
}

}  // namespace ztd::ado
