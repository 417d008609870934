// The ODBC connection string made of arbitrary settings. Besides not crashing or leaking:
// a driver manager and ConnectionString::Parse read the same pairs from it, each key once;
// no value adds a key (every key is one that the settings wrote or an ODBC name of the
// mapping); the open's user and password are UID's and PWD's values exactly; and
// WithoutPassword hides the value of PWD and changes nothing else.
//
// The input is the connection string, then optionally a NUL and the user ID, then optionally
// a NUL and the password.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ado/connection_string.h"
#include "platform/ado/hresults.h"
#include "platform/ado/names.h"
#include "platform/ado/odbc/odbc_connection_string.h"
#include "platform/ado/provider.h"
#include "support/odbc_reading.h"

using ztd::ado::ConnectionString;
using ztd::ado::SameName;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

void Require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "fuzz_odbc_connection_string: %s\n", what);
        std::abort();
    }
}

// The names under which the mapping writes keys of its own.
constexpr const char* kOdbcNames[] = {"Driver",
                                      "DSN",
                                      "DBQ",
                                      "UID",
                                      "PWD",
                                      "Server",
                                      "Database",
                                      "APP",
                                      "Trusted_Connection",
                                      "Encrypt",
                                      "TrustServerCertificate"};

bool Contains(const std::vector<std::string>& names, const std::string& name) {
    for (const std::string& candidate : names) {
        if (SameName(candidate, name)) {
            return true;
        }
    }
    return false;
}

// Every key that the settings write themselves: their own, and those of an ODBC string that
// Extended Properties holds.
std::vector<std::string> KeysWritten(const ConnectionString& settings) {
    std::vector<std::string> keys(std::begin(kOdbcNames), std::end(kOdbcNames));
    for (const ConnectionString::Setting& setting : settings.settings()) {
        keys.push_back(setting.key);
        if (SameName(setting.key, "Extended Properties")) {
            ConnectionString::Problem problem;
            if (const std::optional<ConnectionString> inner =
                    ConnectionString::TryParse(setting.value, problem)) {
                for (const ConnectionString::Setting& own : inner->settings()) {
                    keys.push_back(own.key);
                }
            }
        }
    }
    return keys;
}

std::optional<std::string> ValueOf(const Pairs& pairs, const char* key) {
    for (const auto& [name, value] : pairs) {
        if (SameName(name, key)) {
            return value;
        }
    }
    return std::nullopt;
}

// A key read with the blanks around it dropped, as a driver may read it.
bool EndsWithName(std::string key, const std::string& name) {
    const char* const blanks = " \t\r\n\v\f";
    key.erase(0, std::min(key.find_first_not_of(blanks), key.size()));
    key.erase(key.find_last_not_of(blanks) + 1);
    return key.size() >= name.size() && SameName(key.substr(key.size() - name.size()), name);
}

void CheckWritten(const ConnectionString& settings, const std::string& odbc, const char* userID,
                  const char* password) {
    const std::optional<Pairs> read = ReadOdbcString(odbc);
    Require(read.has_value(), "a driver manager cannot read the ODBC string");
    ConnectionString::Problem problem;
    const std::optional<ConnectionString> parsed = ConnectionString::TryParse(odbc, problem);
    Require(parsed.has_value(), "ConnectionString::Parse cannot read the ODBC string");
    Pairs parsedPairs;
    for (const ConnectionString::Setting& setting : parsed->settings()) {
        parsedPairs.emplace_back(setting.key, setting.value);
    }
    Require(parsedPairs == *read, "the two readers read other pairs, or a key twice");

    const std::vector<std::string> written = KeysWritten(settings);
    for (const auto& [key, value] : *read) {
        Require(Contains(written, key), "a value added a key");
    }
    if (userID != nullptr) {
        Require(ValueOf(*read, "UID") == std::string(userID), "UID is not the user ID given");
    }
    if (password != nullptr) {
        Require(ValueOf(*read, "PWD") == std::string(password), "PWD is not the password given");
    }

    Pairs hidden = *read;
    for (auto& [key, value] : hidden) {
        if (EndsWithName(key, "PWD") || EndsWithName(key, "Password")) {
            value = "***";
        }
    }
    Require(ReadOdbcString(ztd::ado::WithoutPassword(odbc)) == hidden,
            "WithoutPassword hid another value or changed the string otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(bytes), size);
    std::vector<std::string> parts(1);
    for (const char c : input) {
        if (c == '\0') {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    const std::string& text = parts[0];
    const char* user = parts.size() > 1 ? parts[1].c_str() : nullptr;
    const char* secret = parts.size() > 2 ? parts[2].c_str() : nullptr;

    (void)ztd::ado::WithoutPassword(input);

    ConnectionString::Problem problem;
    const std::optional<ConnectionString> settings = ConnectionString::TryParse(text, problem);
    if (!settings) {
        return 0;
    }
    (void)ztd::ado::NamesOdbc(*settings);
    std::string odbc;
    try {
        odbc = ztd::ado::OdbcConnectionString(*settings, user, secret);
    } catch (const ztd::ado::ProviderError& error) {
        Require(error.hr() == ztd::ado::kBadConnectionString ||
                    error.hr() == ztd::ado::kProviderNotFound,
                "refused with another HRESULT");
        return 0;
    }
    CheckWritten(*settings, odbc, user, secret);
    return 0;
}
