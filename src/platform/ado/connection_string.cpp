#include "platform/ado/connection_string.h"

#include <cstddef>
#include <string>
#include <utility>

#include "platform/ado/hresults.h"
#include "platform/ado/names.h"
#include "platform/ado/provider.h"

namespace ztd::ado {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool SameKey(const std::string& a, const std::string& b) { return SameName(a, b); }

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

class Parser {
  public:
    explicit Parser(const std::string& text) : text_(text) {}

    std::vector<ConnectionString::Setting> Run() {
        for (;;) {
            ++segment_;
            ParseSegment();
            if (pos_ >= text_.size()) {
                return std::move(settings_);
            }
            ++pos_;  // the ';' that ends the segment
        }
    }

  private:
    bool AtEnd() const { return pos_ >= text_.size(); }
    char Peek() const { return text_[pos_]; }

    void SkipBlanks() {
        while (!AtEnd() && IsBlank(Peek())) {
            ++pos_;
        }
    }

    // Leaves pos_ at the ';' that ends the segment, or at the end of the text.
    void ParseSegment() {
        SkipBlanks();
        if (AtEnd() || Peek() == ';') {
            return;  // empty segments are allowed
        }
        const std::size_t keyBegin = pos_;
        while (!AtEnd() && Peek() != '=' && Peek() != ';') {
            ++pos_;
        }
        if (AtEnd() || Peek() == ';') {
            Fail("Connection string segment " + std::to_string(segment_) + " has no \"=\".");
        }
        std::string key = TrimBlanks(text_, keyBegin, pos_);
        if (key.empty()) {
            Fail("Connection string segment " + std::to_string(segment_) +
                 " has an empty keyword.");
        }
        ++pos_;  // the '='
        SkipBlanks();
        std::string value;
        if (!AtEnd() && (Peek() == '"' || Peek() == '\'')) {
            value = ParseQuoted(key);
        } else {
            const std::size_t valueBegin = pos_;
            while (!AtEnd() && Peek() != ';') {
                ++pos_;
            }
            value = TrimBlanks(text_, valueBegin, pos_);
        }
        Store(std::move(key), std::move(value));
    }

    std::string ParseQuoted(const std::string& key) {
        const char quote = Peek();
        ++pos_;
        std::string value;
        for (;;) {
            if (AtEnd()) {
                Fail("Unterminated quoted value for keyword " + Quoted(key) + ".");
            }
            const char c = Peek();
            ++pos_;
            if (c != quote) {
                value += c;
            } else if (!AtEnd() && Peek() == quote) {
                value += quote;  // a doubled quote stands for one
                ++pos_;
            } else {
                break;
            }
        }
        SkipBlanks();
        if (!AtEnd() && Peek() != ';') {
            Fail("Unexpected text after the quoted value for keyword " + Quoted(key) + ".");
        }
        return value;
    }

    // A repeated key keeps its first place and spelling and takes the later value.
    void Store(std::string key, std::string value) {
        for (ConnectionString::Setting& setting : settings_) {
            if (SameKey(setting.key, key)) {
                setting.value = std::move(value);
                return;
            }
        }
        settings_.push_back({std::move(key), std::move(value)});
    }

    const std::string& text_;
    std::size_t pos_ = 0;
    int segment_ = 0;
    std::vector<ConnectionString::Setting> settings_;
};

}  // namespace

ConnectionString ConnectionString::Parse(const std::string& text) {
    ConnectionString result;
    result.settings_ = Parser(text).Run();
    return result;
}

std::optional<std::string> ConnectionString::Get(const std::string& key) const {
    const std::string wanted = TrimBlanks(key, 0, key.size());
    for (const Setting& setting : settings_) {
        if (SameKey(setting.key, wanted)) {
            return setting.value;
        }
    }
    return std::nullopt;
}

void ConnectionString::RequireKnownKeys(const std::vector<std::string>& allowed) const {
    for (const Setting& setting : settings_) {
        bool known = false;
        for (const std::string& name : allowed) {
            if (SameKey(setting.key, TrimBlanks(name, 0, name.size()))) {
                known = true;
                break;
            }
        }
        if (!known) {
            Fail("Unknown connection string keyword " + Quoted(setting.key) + ".");
        }
    }
}

std::optional<long long> ConnectionString::GetWholeNumber(const std::string& key, long long low,
                                                          long long high,
                                                          const char* what) const {
    const std::optional<std::string> text = Get(key);
    if (!text) {
        return std::nullopt;
    }
    long long number = 0;
    bool valid = !text->empty();
    for (const char c : *text) {
        if (c < '0' || c > '9') {
            valid = false;
            break;
        }
        number = number * 10 + (c - '0');
        if (number > high) {
            valid = false;
            break;
        }
    }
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
