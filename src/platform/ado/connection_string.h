// Connection strings: Key=Value pairs separated by ';'.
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

    // Parses `text`. Keys are matched without regard to case, with blanks around keys and
    // unquoted values ignored; a value may be quoted with " or ' (a doubled quote inside
    // stands for one); empty segments between ';' are allowed; a later key replaces an
    // earlier one. Throws ProviderError(kBadConnectionString) for a malformed string; the
    // message names the problem and the key, never a value.
    static ConnectionString Parse(const std::string& text);

    // The value of `key` (any case), or nothing.
    std::optional<std::string> Get(const std::string& key) const;

    // The value of `key` as a whole number from `low` to `high` (`what` describes it in the
    // error); nothing when the key is absent. Throws ProviderError(kBadConnectionString)
    // naming the key and the range, never the value.
    std::optional<long long> GetWholeNumber(const std::string& key, long long low,
                                            long long high, const char* what) const;

    // The one of `choices` that the value of `key` names (any case), spelled as in
    // `choices`; nothing when the key is absent. Throws ProviderError(kBadConnectionString)
    // naming the key and the choices for any other value.
    std::optional<const char*> GetChoice(const std::string& key,
                                         const std::vector<const char*>& choices) const;

    // Throws ProviderError(kBadConnectionString) naming the first key that is not in
    // `allowed` (compared without regard to case).
    void RequireKnownKeys(const std::vector<std::string>& allowed) const;

    const std::vector<Setting>& settings() const { return settings_; }

private:
    std::vector<Setting> settings_;
};

}  // namespace ztd::ado
