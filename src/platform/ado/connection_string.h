// Connection strings: Key=Value pairs separated by ';'. The one reading and writing of them,
// for the library and for the tools.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ztd::ado {

class ConnectionString {
public:
    struct Setting {
        std::string key;    // as written, blanks around it removed
        std::string value;  // unquoted
    };

    // Why a string is malformed, for callers that word the problem themselves. A braced value
    // is a quoted one here: its problems are those of quotes.
    struct Problem {
        enum class Kind { kNoEquals, kEmptyKey, kUnterminatedQuote, kTextAfterQuote };
        Kind kind = Kind::kNoEquals;
        int segment = 0;  // from 1, empty segments counted
        std::string key;  // the keyword of a malformed quoted value; empty otherwise
    };

    // Parses `text`. Keys are matched without regard to case, with blanks around keys and
    // unquoted values ignored; a value may be quoted with " or ' (a doubled quote inside
    // stands for one) or, as ODBC writes it, braced: {a;b}}c} is the value a;b}c, without
    // its braces; empty segments between ';' are allowed; a later key replaces an earlier
    // one. Throws ProviderError(kBadConnectionString) for a malformed string; the message
    // names the problem and the key, never a value.
    static ConnectionString Parse(const std::string& text);

    // As Parse, but a malformed string gives nothing and `problem` says why.
    static std::optional<ConnectionString> TryParse(const std::string& text, Problem& problem);

    // Every keyword that `text` names, in a malformed string too: a segment without "=" or
    // keyword is passed over, and a keyword whose quoted value is malformed still counts. For
    // checks that must not be defeated by a typo, such as whether a password is given.
    static std::vector<std::string> KeysOf(const std::string& text);

    // `value` in double quotes, each double quote in it doubled: it reads back as `value`
    // whatever it holds.
    static std::string Quote(const std::string& value);

    // The value of `key` (any case), or nothing.
    std::optional<std::string> Get(const std::string& key) const;

    // The value of `key` as a whole number from `low` to `high` (`what` describes it in the
    // error); nothing when the key is absent. Throws ProviderError(kBadConnectionString)
    // naming the key and the range, never the value.
    std::optional<long long> GetWholeNumber(const std::string& key, long long low, long long high,
                                            const char* what) const;

    // The one of `choices` that the value of `key` names (any case), spelled as in
    // `choices`; nothing when the key is absent. Throws ProviderError(kBadConnectionString)
    // naming the key and the choices for any other value.
    std::optional<const char*> GetChoice(const std::string& key,
                                         const std::vector<const char*>& choices) const;

    // The first key, as written, that is not in `allowed` (compared without regard to case).
    std::optional<std::string> FirstUnknownKey(const std::vector<std::string>& allowed) const;

    // Throws ProviderError(kBadConnectionString) naming the first key that is not in
    // `allowed` (compared without regard to case).
    void RequireKnownKeys(const std::vector<std::string>& allowed) const;

    // A copy with `key` set to `value`: a key already there (any case) keeps its place and
    // spelling. Throws ProviderError(kBadConnectionString) for a key that no string can
    // hold: empty, or with "=" or ";" in it.
    ConnectionString With(const std::string& key, const std::string& value) const;

    // The settings as a string that parses back to them, values quoted where they must be.
    std::string Text() const;

    const std::vector<Setting>& settings() const { return settings_; }

private:
    std::vector<Setting> settings_;
};

}  // namespace ztd::ado
