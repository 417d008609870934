// The connection-string grammar on arbitrary bytes. Besides not crashing or leaking, what the
// header of ConnectionString says must hold: a parse is deterministic, Text() parses back to
// the same settings, Quote() reads back as its value, lookups ignore case and blanks, the
// number and choice readers give only what the value names, and KeysOf() of a well-formed
// string is the keys that Parse() found.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/ado/connection_string.h"
#include "platform/ado/hresults.h"
#include "platform/ado/names.h"
#include "platform/ado/provider.h"

using ztd::ado::ConnectionString;
using ztd::ado::ProviderError;

namespace {

void Require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "fuzz_connection_string: %s\n", what);
        std::abort();
    }
}

// Only the grammar's own refusal may leave a reader: anything else reaches libFuzzer.
template <typename Call>
bool Refused(Call&& call) {
    try {
        call();
        return false;
    } catch (const ProviderError& error) {
        Require(error.hr() == ztd::ado::kBadConnectionString, "refused with another HRESULT");
        return true;
    }
}

bool SameSettings(const ConnectionString& a, const ConnectionString& b) {
    if (a.settings().size() != b.settings().size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.settings().size(); ++i) {
        if (a.settings()[i].key != b.settings()[i].key ||
            a.settings()[i].value != b.settings()[i].value) {
            return false;
        }
    }
    return true;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string Upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// The decimal value of a text of digits alone, leading zeros allowed, when it is at most
// `high`; computed on digits so that no value can overflow.
std::optional<long long> Decimal(const std::string& text, long long high) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::size_t first = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    while (first + 1 < text.size() && text[first] == '0') {
        ++first;
    }
    const std::string digits = text.substr(first);
    const std::string limit = std::to_string(high);
    if (high < 0 || digits.size() > limit.size() ||
        (digits.size() == limit.size() && digits > limit)) {
        return std::nullopt;
    }
    return std::stoll(digits);
}

// The ranges that callers read numbers with (a port, a timeout in ms or s, the tool's own),
// the widest there is, and ranges that hold no value.
struct Range {
    long long low;
    long long high;
};
constexpr Range kRanges[] = {
    {1, 65535},
    {0, std::numeric_limits<int>::max()},
    {0, std::numeric_limits<int>::max() / 1000},
    {5, 5},
    {10, 1},
    {0, std::numeric_limits<long long>::max() / 10 - 1},
    {0, std::numeric_limits<long long>::max()},
    {-3, -1},
};

void CheckNumbers(const ConnectionString& parsed, const std::string& key,
                  const std::string& value) {
    for (const Range& range : kRanges) {
        std::optional<long long> number;
        const bool refused = Refused(
            [&] { number = parsed.GetWholeNumber(key, range.low, range.high, "a number"); });
        const std::optional<long long> expected = Decimal(value, range.high);
        if (expected && *expected >= range.low) {
            Require(!refused && number == expected, "GetWholeNumber misread a number in range");
        } else {
            Require(refused, "GetWholeNumber took a value that is no number in range");
        }
    }
}

void CheckChoice(const ConnectionString& parsed, const std::string& key, const std::string& value) {
    static const std::vector<const char*> kChoices = {"WAL",    "DELETE",  "FULL",
                                                      "NORMAL", "require", ""};
    std::optional<const char*> choice;
    const bool refused = Refused([&] { choice = parsed.GetChoice(key, kChoices); });
    const char* expected = nullptr;
    for (const char* candidate : kChoices) {
        if (ztd::ado::SameName(value, candidate)) {
            expected = candidate;
            break;
        }
    }
    if (expected != nullptr) {
        Require(!refused && choice && *choice == expected, "GetChoice missed its choice");
    } else {
        Require(refused, "GetChoice took a value that is none of the choices");
    }
}

void CheckWellFormed(const std::string& text, const ConnectionString& parsed) {
    const std::vector<ConnectionString::Setting>& settings = parsed.settings();
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < settings.size(); ++i) {
        const std::string& key = settings[i].key;
        const std::string& value = settings[i].value;
        keys.push_back(key);
        Require(!key.empty() && !IsBlank(key.front()) && !IsBlank(key.back()) &&
                    key.find_first_of("=;") == std::string::npos,
                "a key that no string could have written");
        for (std::size_t j = 0; j < i; ++j) {
            Require(!ztd::ado::SameName(settings[j].key, key), "a key listed twice");
        }
        Require(parsed.Get(key) == value, "Get of a key misses its value");
        Require(parsed.Get(Upper(key)) == value && parsed.Get(" \t" + key + "\t ") == value,
                "Get depends on case or blanks");
        CheckNumbers(parsed, key, value);
        CheckChoice(parsed, key, value);

        // Quote(): the value in quotes reads back as itself.
        Require(ConnectionString::Parse("k=" + ConnectionString::Quote(value)).Get("k") == value,
                "a quoted value reads back as another");
        // With(): a key already there keeps its place and spelling.
        const ConnectionString changed = parsed.With(Upper(key), value + "x");
        Require(changed.settings().size() == settings.size() && changed.settings()[i].key == key &&
                    changed.Get(key) == value + "x",
                "With moved or respelled a key");
    }
    Require(ConnectionString::KeysOf(text) == keys, "KeysOf differs from Parse");

    // Text() parses back to the same settings, and so does it once more.
    const std::string written = parsed.Text();
    ConnectionString::Problem problem;
    const std::optional<ConnectionString> reread = ConnectionString::TryParse(written, problem);
    Require(reread && SameSettings(*reread, parsed), "Text() does not parse back");
    Require(reread->Text() == written, "Text() of its own parse differs");

    // A new key goes last; one that no string can hold is refused.
    const bool wasThere = parsed.Get("fuzz added key").has_value();
    const ConnectionString added = parsed.With("  Fuzz Added Key ", text);
    Require(added.Get("fuzz added key") == text &&
                (wasThere || added.settings().back().key == "Fuzz Added Key"),
            "With lost a new key or its value");
    Require(Refused([&] { (void)parsed.With("a=b", "v"); }) &&
                Refused([&] { (void)parsed.With(" ", "v"); }) &&
                Refused([&] { (void)parsed.With("a;b", "v"); }),
            "With took a key that no string can hold");

    // RequireKnownKeys refuses exactly when FirstUnknownKey finds one, and that is the first
    // key not allowed.
    const std::vector<std::vector<std::string>> allowedLists = {
        {}, {"Provider", "Data Source", " busy timeout "}, keys};
    for (const std::vector<std::string>& allowed : allowedLists) {
        const std::optional<std::string> unknown = parsed.FirstUnknownKey(allowed);
        Require(Refused([&] { parsed.RequireKnownKeys(allowed); }) == unknown.has_value(),
                "RequireKnownKeys and FirstUnknownKey disagree");
        std::optional<std::string> first;
        for (const std::string& key : keys) {
            bool known = false;
            for (std::string name : allowed) {
                while (!name.empty() && IsBlank(name.front())) {
                    name.erase(0, 1);
                }
                while (!name.empty() && IsBlank(name.back())) {
                    name.pop_back();
                }
                known = known || ztd::ado::SameName(name, key);
            }
            if (!known) {
                first = key;
                break;
            }
        }
        Require(unknown == first, "FirstUnknownKey found another key");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(bytes), size);

    ConnectionString::Problem first;
    ConnectionString::Problem second;
    const std::optional<ConnectionString> parsed = ConnectionString::TryParse(text, first);
    const std::optional<ConnectionString> again = ConnectionString::TryParse(text, second);
    Require(parsed.has_value() == again.has_value(), "TryParse is not deterministic");

    std::optional<ConnectionString> thrown;
    const bool refused = Refused([&] { thrown = ConnectionString::Parse(text); });
    Require(refused == !parsed.has_value(), "Parse and TryParse disagree");

    // A malformed string still gives its keys, each once.
    const std::vector<std::string> keys = ConnectionString::KeysOf(text);
    Require(keys == ConnectionString::KeysOf(text), "KeysOf is not deterministic");
    for (std::size_t i = 0; i < keys.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            Require(!ztd::ado::SameName(keys[i], keys[j]), "KeysOf gave a key twice");
        }
    }

    if (!parsed) {
        Require(
            first.kind == second.kind && first.segment == second.segment && first.key == second.key,
            "TryParse gave two problems");
        Require(first.segment >= 1, "a problem in no segment");
        return 0;
    }
    Require(SameSettings(*parsed, *again) && SameSettings(*parsed, *thrown),
            "two parses gave other settings");
    CheckWellFormed(text, *parsed);
    return 0;
}
