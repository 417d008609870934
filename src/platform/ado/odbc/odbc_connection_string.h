// What a connection string asks of the ODBC provider: whether it names ODBC at all, and the
// ODBC connection string that the driver manager is given for it.
#pragma once

#include <string>

namespace ztd::ado {

class ConnectionString;

// True when the settings ask for ODBC: Provider=MSDASQL, an OLE DB provider name that maps to
// an ODBC driver (Microsoft.Jet.OLEDB.4.0, Microsoft.ACE.OLEDB.12.0/16.0, SQLOLEDB, SQLNCLI*,
// MSOLEDBSQL), or no Provider at all with a Driver or DSN key.
bool NamesOdbc(const ConnectionString& settings);

// The connection string for SQLDriverConnect: the driver's own keys as given, those of a
// mapped OLE DB provider under their ODBC names, `userID` and `password` (when not null, in
// place of the string's own) as UID and PWD. Every value that holds ';', '{' or '}' (or
// blanks at its ends) is braced as ODBC requires, so that no value can add a key. The keys
// that the library itself reads (Provider, Mode, Connect Timeout) are left out.
// ProviderError(kBadConnectionString) when the settings name no driver and no DSN.
std::string OdbcConnectionString(const ConnectionString& settings, const char* userID,
                                 const char* password);

// The same text with the value of every PWD (any case) replaced by "***": for a report.
std::string WithoutPassword(const std::string& odbcConnectionString);

}  // namespace ztd::ado
