// A stand-in for the ODBC connection strings until the mapping of OLE DB provider names
// lands: only strings that name a driver or a DSN themselves (or Provider=MSDASQL) are taken,
// and their keys are passed on as given.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>

#include "platform/ado/connection_string.h"
#include "platform/ado/hresults.h"
#include "platform/ado/names.h"
#include "platform/ado/odbc/odbc_connection_string.h"
#include "platform/ado/provider.h"

namespace ztd::ado {

namespace {

bool IsOneOf(const std::string& key, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (SameName(key, name)) {
            return true;
        }
    }
    return false;
}

// A value as ODBC reads it: braced when it could end the pair or add a key, a brace inside
// doubled.
std::string OdbcValue(const std::string& value, bool alwaysBraced) {
    const bool already = value.size() >= 2 && value.front() == '{' && value.back() == '}';
    if (already) {
        return value;
    }
    const bool needed = alwaysBraced || value.find_first_of(";{}") != std::string::npos ||
                        (!value.empty() && (value.front() == ' ' || value.back() == ' '));
    if (!needed) {
        return value;
    }
    std::string braced = "{";
    for (const char c : value) {
        braced += c;
        if (c == '}') {
            braced += '}';
        }
    }
    return braced + "}";
}

}  // namespace

bool NamesOdbc(const ConnectionString& settings) {
    const std::optional<std::string> provider = settings.Get("Provider");
    if (provider) {
        return SameName(*provider, "MSDASQL");
    }
    return settings.Get("Driver").has_value() || settings.Get("DSN").has_value();
}

std::string OdbcConnectionString(const ConnectionString& settings, const char* userID,
                                 const char* password) {
    if (!settings.Get("Driver") && !settings.Get("DSN")) {
        throw ProviderError(kBadConnectionString,
                            "The connection string names no ODBC driver (Driver) and no data "
                            "source (DSN).");
    }
    std::string text;
    for (const ConnectionString::Setting& setting : settings.settings()) {
        if (IsOneOf(setting.key, {"Provider", "Mode", "Connect Timeout"}) ||
            (userID != nullptr && IsOneOf(setting.key, {"UID", "User ID"})) ||
            (password != nullptr && IsOneOf(setting.key, {"PWD", "Password"}))) {
            continue;
        }
        std::string key = setting.key;
        if (SameName(key, "User ID")) {
            key = "UID";
        } else if (SameName(key, "Password")) {
            key = "PWD";
        }
        text += key + "=" + OdbcValue(setting.value, SameName(key, "Driver")) + ";";
    }
    if (userID != nullptr) {
        text += "UID=" + OdbcValue(userID, false) + ";";
    }
    if (password != nullptr) {
        text += "PWD=" + OdbcValue(password, false) + ";";
    }
    return text;
}

std::string WithoutPassword(const std::string& odbcConnectionString) {
    std::string text;
    std::size_t at = 0;
    while (at < odbcConnectionString.size()) {
        std::size_t equals = odbcConnectionString.find('=', at);
        if (equals == std::string::npos) {
            text += odbcConnectionString.substr(at);
            break;
        }
        std::string key = odbcConnectionString.substr(at, equals - at);
        std::size_t end = equals + 1;
        if (end < odbcConnectionString.size() && odbcConnectionString[end] == '{') {
            // A braced value ends at a '}' that is not doubled.
            ++end;
            while (end < odbcConnectionString.size()) {
                if (odbcConnectionString[end] == '}') {
                    if (end + 1 < odbcConnectionString.size() &&
                        odbcConnectionString[end + 1] == '}') {
                        end += 2;
                        continue;
                    }
                    ++end;
                    break;
                }
                ++end;
            }
        }
        end = odbcConnectionString.find(';', end);
        if (end == std::string::npos) {
            end = odbcConnectionString.size();
        }
        std::string trimmed = key;
        while (!trimmed.empty() && trimmed.front() == ' ') {
            trimmed.erase(trimmed.begin());
        }
        while (!trimmed.empty() && trimmed.back() == ' ') {
            trimmed.pop_back();
        }
        text += key + "=";
        text += SameName(trimmed, "PWD")
                    ? "***"
                    : odbcConnectionString.substr(equals + 1, end - equals - 1);
        if (end < odbcConnectionString.size()) {
            text += ';';
        }
        at = end + 1;
    }
    return text;
}

}  // namespace ztd::ado
