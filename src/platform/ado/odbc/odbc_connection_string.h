// What a connection string asks of the ODBC provider: whether it names ODBC at all, and the
// ODBC connection string that the driver manager is given for it.
#pragma once

#include <string>

namespace ztd::ado {

class ConnectionString;

// True when the settings ask for ODBC: Provider=MSDASQL, an OLE DB provider name that maps to
// an ODBC driver (Microsoft.Jet.OLEDB.4.0, Microsoft.ACE.OLEDB.12.0/16.0, SQLOLEDB, SQLNCLI*,
// MSOLEDBSQL, MSOLEDBSQL19; any case), or no Provider at all with a Driver or DSN key.
bool NamesOdbc(const ConnectionString& settings);

// The connection string for SQLDriverConnect. A mapped OLE DB provider gives its driver first,
// then its keys under their ODBC names; a key that has none is refused. MSDASQL and plain ODBC
// settings give the driver's own keys as given, ADO's User ID and Password as UID and PWD
// (MSDASQL's Data Source as DSN), and in the place of Extended Properties the keys of the ODBC
// string it holds, as given. `userID` and `password`, when not null, take the place of UID and
// PWD. The keys that the library itself reads (Provider, Mode, Connect Timeout) are left out.
//
// The driver's name is always braced, and so is every value that holds a character ODBC
// reserves ([]{}(),;?*=!@), blanks at its ends or a quote at its start, each '}' in it
// doubled: no value can add a key, and ConnectionString::Parse reads each back as given.
//
// Throws ProviderError(kBadConnectionString), naming keys but never a value, when the settings
// name no driver and no DSN (the first of the two must not be empty: the driver manager takes
// that one), when two keys give one ODBC key two values (an empty one gives way to the other),
// for a key that an ODBC string cannot hold, and for a NUL in a value;
// ProviderError(kProviderNotFound) for a Provider that NamesOdbc does not take.
std::string OdbcConnectionString(const ConnectionString& settings, const char* userID,
                                 const char* password);

// The same text with the value of every PWD (any case) replaced by "***", and that of every
// other key that ends in PWD or Password (a driver's own ProxyPWD or SSLPassword): for a
// report. Any text is taken, a malformed one too: a brace that does not close hides all that
// follows it.
std::string WithoutPassword(const std::string& odbcConnectionString);

}  // namespace ztd::ado
