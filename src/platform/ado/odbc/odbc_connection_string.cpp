// The ODBC connection string of settings that name ODBC: the one table of the OLE DB
// providers that map to ODBC drivers and of the ODBC names of their keys, and the braces that
// keep every value a value.
#include "platform/ado/odbc/odbc_connection_string.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ado/connection_string.h"
#include "platform/ado/hresults.h"
#include "platform/ado/names.h"
#include "platform/ado/provider.h"

namespace ztd::ado {

namespace {

// Which keys the settings of a provider may hold, and what they become.
enum class KeySet { kOdbc, kMsdasql, kAccess, kSqlServer };

struct MappedProvider {
    const char* name;  // compared without regard to case
    bool family;       // also every longer name that begins with `name`, such as SQLNCLI11.1
    KeySet keys;
    const char* driver;  // the ODBC driver; null where the settings name their own
};

// The OLE DB providers that ODBC drivers stand in for. Of a family, the longer names come
// first, so that a name finds the longest one that begins it.
constexpr MappedProvider kProviders[] = {
    {"MSDASQL", false, KeySet::kMsdasql, nullptr},
    {"Microsoft.Jet.OLEDB.4.0", false, KeySet::kAccess, "Microsoft Access Driver (*.mdb)"},
    {"Microsoft.ACE.OLEDB.12.0", false, KeySet::kAccess,
     "Microsoft Access Driver (*.mdb, *.accdb)"},
    {"Microsoft.ACE.OLEDB.16.0", false, KeySet::kAccess,
     "Microsoft Access Driver (*.mdb, *.accdb)"},
    {"SQLOLEDB", false, KeySet::kSqlServer, "SQL Server"},
    {"SQLNCLI11", true, KeySet::kSqlServer, "SQL Server Native Client 11.0"},
    {"SQLNCLI10", true, KeySet::kSqlServer, "SQL Server Native Client 10.0"},
    // SQL Server 2005's provider, whose ODBC driver has a name of its own.
    {"SQLNCLI", false, KeySet::kSqlServer, "SQL Native Client"},
    {"MSOLEDBSQL19", false, KeySet::kSqlServer, "ODBC Driver 18 for SQL Server"},
    {"MSOLEDBSQL", false, KeySet::kSqlServer, "ODBC Driver 17 for SQL Server"},
};

// How a key of the settings reaches the ODBC string.
enum class Take {
    kRename,   // under the ODBC name, its value as given
    kTrusted,  // Integrated Security, as Trusted_Connection=Yes or No
    kMerge,    // Extended Properties: an ODBC string whose keys join the others in its place
    kDrop,     // an OLE DB client setting that no driver reads
};

struct KeyRule {
    KeySet keys;
    const char* key;
    Take take;
    const char* odbcKey;
};

// The keys that a key set writes under another name or takes in a way of its own. Any other
// key passes as given in ODBC settings, whose drivers have keys of their own, and is refused
// for a mapped provider, whose driver knows only these.
constexpr KeyRule kKeyRules[] = {
    // What the data link dialogs write into every string: whether OLE DB keeps the password
    // in the string it hands back. The library hands none back.
    {KeySet::kAccess, "Persist Security Info", Take::kDrop, nullptr},
    {KeySet::kSqlServer, "Persist Security Info", Take::kDrop, nullptr},
    {KeySet::kMsdasql, "Persist Security Info", Take::kDrop, nullptr},
    {KeySet::kAccess, "Data Source", Take::kRename, "DBQ"},
    {KeySet::kAccess, "Jet OLEDB:Database Password", Take::kRename, "PWD"},
    {KeySet::kAccess, "User ID", Take::kRename, "UID"},
    {KeySet::kAccess, "Password", Take::kRename, "PWD"},
    {KeySet::kSqlServer, "Data Source", Take::kRename, "Server"},
    {KeySet::kSqlServer, "Initial Catalog", Take::kRename, "Database"},
    {KeySet::kSqlServer, "Integrated Security", Take::kTrusted, "Trusted_Connection"},
    {KeySet::kSqlServer, "User ID", Take::kRename, "UID"},
    {KeySet::kSqlServer, "Password", Take::kRename, "PWD"},
    {KeySet::kSqlServer, "Application Name", Take::kRename, "APP"},
    {KeySet::kSqlServer, "Encrypt", Take::kRename, "Encrypt"},
    {KeySet::kSqlServer, "Use Encryption for Data", Take::kRename, "Encrypt"},
    {KeySet::kSqlServer, "TrustServerCertificate", Take::kRename, "TrustServerCertificate"},
    {KeySet::kSqlServer, "Trust Server Certificate", Take::kRename, "TrustServerCertificate"},
    // SQL Server's ODBC names, which its OLE DB providers take as well.
    {KeySet::kSqlServer, "Server", Take::kRename, "Server"},
    {KeySet::kSqlServer, "Database", Take::kRename, "Database"},
    {KeySet::kSqlServer, "Trusted_Connection", Take::kRename, "Trusted_Connection"},
    {KeySet::kSqlServer, "UID", Take::kRename, "UID"},
    {KeySet::kSqlServer, "PWD", Take::kRename, "PWD"},
    {KeySet::kSqlServer, "APP", Take::kRename, "APP"},
    {KeySet::kMsdasql, "Data Source", Take::kRename, "DSN"},
    {KeySet::kMsdasql, "User ID", Take::kRename, "UID"},
    {KeySet::kMsdasql, "Password", Take::kRename, "PWD"},
    {KeySet::kMsdasql, "Extended Properties", Take::kMerge, nullptr},
    {KeySet::kOdbc, "User ID", Take::kRename, "UID"},
    {KeySet::kOdbc, "Password", Take::kRename, "PWD"},
    {KeySet::kOdbc, "Extended Properties", Take::kMerge, nullptr},
};

// Read by the library itself, whatever the provider: none of them is the driver's.
constexpr const char* kLibraryKeys[] = {"Provider", "Mode", "Connect Timeout"};

// The characters that ODBC's grammar reserves: a value that holds one is braced, and a
// keyword, which cannot be braced, may hold none.
constexpr char kReserved[] = "[]{}(),;?*=!@";

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Messages name keys only: a value may be a password.
[[noreturn]] void Fail(const std::string& message) {
    throw ProviderError(kBadConnectionString, message);
}

std::string Quoted(const std::string& key) {
    return "\"" + key + "\"";
}

// "SQLOLEDB.1", "MSDASQL.1": the name with the provider's version after a dot, as the data
// link dialogs write it; the name alone otherwise.
std::string_view WithoutVersion(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) {
        return name;
    }
    for (std::size_t i = dot + 1; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return name;
        }
    }
    return name.substr(0, dot);
}

const MappedProvider* FindProvider(const std::string& fullName) {
    for (const MappedProvider& provider : kProviders) {
        if (SameName(fullName, provider.name)) {
            return &provider;
        }
    }
    const std::string name(WithoutVersion(fullName));
    for (const MappedProvider& provider : kProviders) {
        if (SameName(name, provider.name)) {
            return &provider;
        }
    }
    for (const MappedProvider& provider : kProviders) {
        const std::size_t length = std::strlen(provider.name);
        if (provider.family && name.size() > length &&
            SameName(std::string_view(name).substr(0, length), provider.name)) {
            return &provider;
        }
    }
    return nullptr;
}

const KeyRule* FindRule(KeySet keys, const std::string& key) {
    for (const KeyRule& rule : kKeyRules) {
        if (rule.keys == keys && SameName(key, rule.key)) {
            return &rule;
        }
    }
    return nullptr;
}

bool IsLibraryKey(const std::string& key) {
    for (const char* name : kLibraryKeys) {
        if (SameName(key, name)) {
            return true;
        }
    }
    return false;
}

// ODBC reads a value up to the next ';', one that starts with '{' up to its closing brace, and
// may trim blanks at the ends; a quote at the start would open a quoted value for
// ConnectionString::Parse.
bool NeedsBraces(const std::string& value) {
    return !value.empty() &&
           (value.find_first_of(kReserved) != std::string::npos || IsSpace(value.front()) ||
            IsSpace(value.back()) || value.front() == '"' || value.front() == '\'');
}

std::string Braced(const std::string& value) {
    std::string braced = "{";
    for (const char c : value) {
        braced += c;
        if (c == '}') {
            braced += '}';
        }
    }
    return braced + '}';
}

// The settings of the ODBC string in order, each ODBC key once (any case).
class OdbcSettings {
public:
    // `from` is the key of the settings that gives it, for messages. Two keys that give one
    // ODBC key the same value agree, and so do two of which one is empty: the other value is
    // kept. Two values are refused.
    void Add(const std::string& key, const std::string& value, const std::string& from) {
        if (value.find('\0') != std::string::npos) {
            Fail("The value of " + Quoted(from) + " holds a NUL character.");
        }
        if (key.empty() || key.find_first_of(kReserved) != std::string::npos ||
            key.find('\0') != std::string::npos) {
            Fail("The keyword " + Quoted(key) + " cannot be written in an ODBC connection string.");
        }
        Entry* existing = Find(key);
        if (existing == nullptr) {
            entries_.push_back({key, value, from});
        } else if (existing->value.empty()) {
            existing->value = value;
            existing->from = from;
        } else if (!value.empty() && value != existing->value) {
            Fail("The connection string gives " + Quoted(key) + " two values, in " +
                 Quoted(existing->from) + " and " + Quoted(from) + ".");
        }
    }

    // `value` in place of the one that `key` has, or last when it has none.
    void Replace(const std::string& key, const std::string& value) {
        if (Entry* existing = Find(key)) {
            existing->value = value;
        } else {
            entries_.push_back({key, value, key});
        }
    }

    // The driver manager takes whichever of Driver and DSN comes first.
    void RequireDriverOrDsn() const {
        for (const Entry& entry : entries_) {
            if (SameName(entry.key, "Driver") || SameName(entry.key, "DSN")) {
                for (const char c : entry.value) {
                    if (!IsSpace(c)) {
                        return;
                    }
                }
                break;
            }
        }
        Fail(
            "The connection string names no ODBC driver: it needs \"Driver\" or \"DSN\", and "
            "the first of them not empty.");
    }

    std::string Text() const {
        std::string text;
        for (const Entry& entry : entries_) {
            const bool braced = SameName(entry.key, "Driver") || NeedsBraces(entry.value);
            text += (text.empty() ? "" : ";") + entry.key + "=" +
                    (braced ? Braced(entry.value) : entry.value);
        }
        return text;
    }

private:
    struct Entry {
        std::string key;
        std::string value;
        std::string from;
    };

    Entry* Find(const std::string& key) {
        for (Entry& entry : entries_) {
            if (SameName(entry.key, key)) {
                return &entry;
            }
        }
        return nullptr;
    }

    std::vector<Entry> entries_;
};

// OLE DB's SQL Server providers take SSPI, .NET's take true or yes; false and no ask for SQL
// Server's own logins.
const char* TrustedConnection(const ConnectionString& settings, const std::string& key) {
    const char* choice = *settings.GetChoice(key, {"SSPI", "true", "yes", "false", "no"});
    return SameName(choice, "false") || SameName(choice, "no") ? "No" : "Yes";
}

// The keys of an ODBC string held in `setting`, as the driver's own keys.
void Merge(OdbcSettings& odbc, const ConnectionString::Setting& setting) {
    ConnectionString::Problem problem;
    const std::optional<ConnectionString> inner =
        ConnectionString::TryParse(setting.value, problem);
    if (!inner) {
        Fail("The value of " + Quoted(setting.key) + " is not a well-formed connection string.");
    }
    for (const ConnectionString::Setting& own : inner->settings()) {
        odbc.Add(own.key, own.value, setting.key);
    }
}

}  // namespace

bool NamesOdbc(const ConnectionString& settings) {
    if (const std::optional<std::string> provider = settings.Get("Provider")) {
        return FindProvider(*provider) != nullptr;
    }
    return settings.Get("Driver") || settings.Get("DSN");
}

std::string OdbcConnectionString(const ConnectionString& settings, const char* userID,
                                 const char* password) {
    KeySet keys = KeySet::kOdbc;
    std::string providerName;
    OdbcSettings odbc;
    if (const std::optional<std::string> name = settings.Get("Provider")) {
        const MappedProvider* provider = FindProvider(*name);
        if (provider == nullptr) {
            // A provider name is the caller's choice, not a secret: shown as the registry does.
            throw ProviderError(kProviderNotFound, "Provider cannot be found: \"" + *name + "\".");
        }
        keys = provider->keys;
        providerName = *name;
        if (provider->driver != nullptr) {
            odbc.Add("Driver", provider->driver, "Provider");
        }
    }
    const bool ownKeysPass = keys == KeySet::kOdbc || keys == KeySet::kMsdasql;
    for (const ConnectionString::Setting& setting : settings.settings()) {
        if (IsLibraryKey(setting.key)) {
            continue;
        }
        const KeyRule* rule = FindRule(keys, setting.key);
        if (rule == nullptr) {
            if (!ownKeysPass) {
                Fail("The connection string keyword " + Quoted(setting.key) +
                     " has no ODBC name for Provider " + Quoted(providerName) + ".");
            }
            odbc.Add(setting.key, setting.value, setting.key);
            continue;
        }
        switch (rule->take) {
            case Take::kRename:
                odbc.Add(rule->odbcKey, setting.value, setting.key);
                break;
            case Take::kTrusted:
                odbc.Add(rule->odbcKey, TrustedConnection(settings, setting.key), setting.key);
                break;
            case Take::kMerge:
                Merge(odbc, setting);
                break;
            case Take::kDrop:
                break;
        }
    }
    if (userID != nullptr) {
        odbc.Replace("UID", userID);
    }
    if (password != nullptr) {
        odbc.Replace("PWD", password);
    }
    odbc.RequireDriverOrDsn();
    return odbc.Text();
}

namespace {

bool EndsWithName(std::string_view key, std::string_view name) {
    return key.size() >= name.size() && SameName(key.substr(key.size() - name.size()), name);
}

bool HidesValue(std::string_view key) {
    while (!key.empty() && IsSpace(key.front())) {
        key.remove_prefix(1);
    }
    while (!key.empty() && IsSpace(key.back())) {
        key.remove_suffix(1);
    }
    return EndsWithName(key, "PWD") || EndsWithName(key, "Password");
}

}  // namespace

std::string WithoutPassword(const std::string& odbcConnectionString) {
    const std::string& text = odbcConnectionString;
    std::string result;
    std::size_t pos = 0;
    for (;;) {
        std::size_t keyEnd = pos;
        while (keyEnd < text.size() && text[keyEnd] != '=' && text[keyEnd] != ';') {
            ++keyEnd;
        }
        std::size_t end = keyEnd;
        if (keyEnd < text.size() && text[keyEnd] == '=') {
            // The value: braced up to its closing brace ("}}" stands for one), then on to the
            // next ';'.
            std::size_t at = keyEnd + 1;
            while (at < text.size() && IsSpace(text[at])) {
                ++at;
            }
            if (at < text.size() && text[at] == '{') {
                for (++at; at < text.size(); ++at) {
                    if (text[at] == '}') {
                        if (at + 1 == text.size() || text[at + 1] != '}') {
                            break;
                        }
                        ++at;
                    }
                }
            }
            end = std::min(text.find(';', at), text.size());
            const std::string_view key(text.data() + pos, keyEnd - pos);
            result.append(text, pos, keyEnd + 1 - pos);
            if (HidesValue(key)) {
                result += "***";
            } else {
                result.append(text, keyEnd + 1, end - keyEnd - 1);
            }
        } else {
            result.append(text, pos, end - pos);
        }
        if (end >= text.size()) {
            return result;
        }
        result += ';';
        pos = end + 1;
    }
}

}  // namespace ztd::ado
