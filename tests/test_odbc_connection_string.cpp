#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ado/connection_string.h"
#include "platform/ado/hresults.h"
#include "platform/ado/odbc/odbc_connection_string.h"
#include "platform/ado/provider.h"
#include "support/odbc_reading.h"

namespace {

using ztd::ado::ConnectionString;
using ztd::ado::kBadConnectionString;
using ztd::ado::NamesOdbc;
using ztd::ado::OdbcConnectionString;
using ztd::ado::ProviderError;
using ztd::ado::WithoutPassword;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Every refused string carries this as a value; no message may repeat it.
const char kSecret[] = "Hunter2";

Pairs PairsOf(const ConnectionString& settings) {
    Pairs pairs;
    for (const ConnectionString::Setting& setting : settings.settings()) {
        pairs.emplace_back(setting.key, setting.value);
    }
    return pairs;
}

std::string Odbc(const std::string& text, const char* userID = nullptr,
                 const char* password = nullptr) {
    return OdbcConnectionString(ConnectionString::Parse(text), userID, password);
}

struct MappingCase {
    const char* name;
    std::string text;
    const char* userID;
    const char* password;
    std::string expected;
};

TEST(OdbcConnectionStringTest, MapsEachProviderAndKeyToItsOdbcForm) {
    const std::vector<MappingCase> cases = {
        // Access through Jet and ACE.
        {"Jet 4.0", "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=C:\\Attendance\\fp.mdb", nullptr,
         nullptr, "Driver={Microsoft Access Driver (*.mdb)};DBQ=C:\\Attendance\\fp.mdb"},
        {"ACE 12.0 in any case, with its database password",
         "provider=MICROSOFT.ACE.OLEDB.12.0;Data Source=D:\\fp.accdb;"
         "Jet OLEDB:Database Password=s3cret",
         nullptr, nullptr,
         "Driver={Microsoft Access Driver (*.mdb, *.accdb)};DBQ=D:\\fp.accdb;PWD=s3cret"},
        {"ACE 16.0: an empty Password gives way to the database password",
         "Provider=Microsoft.ACE.OLEDB.16.0;Data Source=fp.accdb;User ID=Admin;Password=;"
         "Jet OLEDB:Database Password=db",
         nullptr, nullptr,
         "Driver={Microsoft Access Driver (*.mdb, *.accdb)};DBQ=fp.accdb;UID=Admin;PWD=db"},
        {"the library's own keys are left out",
         "Mode=Read;Provider=Microsoft.Jet.OLEDB.4.0;Connect Timeout=5;Data Source=fp.mdb", nullptr,
         nullptr, "Driver={Microsoft Access Driver (*.mdb)};DBQ=fp.mdb"},
        {"a path with parentheses is braced",
         "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=C:\\Program Files (x86)\\fp.mdb", nullptr,
         nullptr, "Driver={Microsoft Access Driver (*.mdb)};DBQ={C:\\Program Files (x86)\\fp.mdb}"},

        // SQL Server through each of its OLE DB providers.
        {"SQLOLEDB with Windows logins",
         "Provider=SQLOLEDB;Data Source=SRV01;Initial Catalog=Attendance;Integrated Security=SSPI",
         nullptr, nullptr,
         "Driver={SQL Server};Server=SRV01;Database=Attendance;Trusted_Connection=Yes"},
        {"SQLNCLI with a SQL Server login",
         "Provider=SQLNCLI;Data Source=SRV01\\SQLEXPRESS;User ID=station;Password=pw", nullptr,
         nullptr, "Driver={SQL Native Client};Server=SRV01\\SQLEXPRESS;UID=station;PWD=pw"},
        {"the data link dialog's form: a versioned name, Persist Security Info",
         "Provider=SQLOLEDB.1;Persist Security Info=False;User ID=sa;Initial Catalog=Attendance;"
         "Data Source=SRV01",
         nullptr, nullptr, "Driver={SQL Server};UID=sa;Database=Attendance;Server=SRV01"},
        {"MSDASQL.1 with a DSN", "Provider=MSDASQL.1;Persist Security Info=True;Data Source=fp",
         nullptr, nullptr, "DSN=fp"},
        {"SQLNCLI10, Integrated Security=true",
         "Provider=SQLNCLI10;Server=s;Integrated Security=true", nullptr, nullptr,
         "Driver={SQL Server Native Client 10.0};Server=s;Trusted_Connection=Yes"},
        {"SQLNCLI11, Integrated Security=YES",
         "Provider=sqlncli11;Server=s;Integrated Security=YES", nullptr, nullptr,
         "Driver={SQL Server Native Client 11.0};Server=s;Trusted_Connection=Yes"},
        {"SQLNCLI11.1 as SQLNCLI11", "Provider=SQLNCLI11.1;Data Source=s", nullptr, nullptr,
         "Driver={SQL Server Native Client 11.0};Server=s"},
        {"SQLNCLI10.1 as SQLNCLI10", "Provider=SQLNCLI10.1;Data Source=s", nullptr, nullptr,
         "Driver={SQL Server Native Client 10.0};Server=s"},
        {"MSOLEDBSQL with the keys that have ODBC names",
         "Provider=MSOLEDBSQL;Data Source=s;Application Name=Attendance;Encrypt=yes;"
         "TrustServerCertificate=no;Connect Timeout=30",
         nullptr, nullptr,
         "Driver={ODBC Driver 17 for SQL Server};Server=s;APP=Attendance;Encrypt=yes;"
         "TrustServerCertificate=no"},
        {"MSOLEDBSQL19 with OLE DB's spellings, SQL Server's own logins",
         "Provider=MSOLEDBSQL19;Data Source=s;Use Encryption for Data=strict;"
         "Trust Server Certificate=false;Integrated Security=no",
         nullptr, nullptr,
         "Driver={ODBC Driver 18 for SQL Server};Server=s;Encrypt=strict;"
         "TrustServerCertificate=false;Trusted_Connection=No"},
        {"SQL Server's ODBC names, agreeing with the ADO ones",
         "Provider=SQLOLEDB;Server=tcp:srv,1433;Data Source=tcp:srv,1433;Database=att;Uid=u;Pwd=p",
         nullptr, nullptr, "Driver={SQL Server};Server={tcp:srv,1433};Database=att;UID=u;PWD=p"},

        {"values from the string that would add a key, braced",
         "Provider=SQLOLEDB;Data Source=\"s;PWD=x\";Initial Catalog={a}}b};APP={ {x}", nullptr,
         nullptr, "Driver={SQL Server};Server={s;PWD=x};Database={a}}b};APP={ {x}"},

        // ODBC strings as they are, and MSDASQL.
        {"a braced driver", "Driver={PostgreSQL Unicode};Server=db;Port=5432;Database=att", nullptr,
         nullptr, "Driver={PostgreSQL Unicode};Server=db;Port=5432;Database=att"},
        {"an unbraced driver, its key as written", "DRIVER=SQLite3;Database=/var/fp.db", nullptr,
         nullptr, "DRIVER={SQLite3};Database=/var/fp.db"},
        {"braced values with ';' and '}'", "Driver={SQL Server};PWD={a;b}}c}", nullptr, nullptr,
         "Driver={SQL Server};PWD={a;b}}c}"},
        {"a DSN", "DSN=Attendance;UID=station", nullptr, nullptr, "DSN=Attendance;UID=station"},
        {"ADO's User ID and Password, the library's keys left out",
         "DSN=Attendance;User ID=station;Password=pw;Mode=Read;Connect Timeout=5", nullptr, nullptr,
         "DSN=Attendance;UID=station;PWD=pw"},
        {"MSDASQL's Data Source is the DSN", "Provider=MSDASQL;Data Source=Attendance;User ID=u",
         nullptr, nullptr, "DSN=Attendance;UID=u"},
        {"MSDASQL's Extended Properties merged in",
         "Provider=msdasql;Extended Properties=\"DSN=Attendance;UID=u;PWD={p;q}\";Mode=Read",
         nullptr, nullptr, "DSN=Attendance;UID=u;PWD={p;q}"},
        {"Extended Properties' keys in its place, as given",
         "Provider=MSDASQL;Persist=1;Extended Properties='Driver={X};Mode=1';B=2", nullptr, nullptr,
         "Persist=1;Driver={X};Mode=1;B=2"},
        {"a key given twice alike is written once",
         "Provider=MSDASQL;DSN=att;Extended Properties=\"dsn=att\"", nullptr, nullptr, "DSN=att"},

        // The arguments of the open.
        {"user and password added", "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=fp.mdb", "Admin",
         "pw", "Driver={Microsoft Access Driver (*.mdb)};DBQ=fp.mdb;UID=Admin;PWD=pw"},
        {"user and password in place of the string's",
         "Provider=SQLOLEDB;User ID=old;Data Source=s;Password=old", "new", "secret",
         "Driver={SQL Server};UID=new;Server=s;PWD=secret"},
        {"the string's spelling kept", "DSN=x;pwd=old;uid=old", "", "new", "DSN=x;pwd=new;uid="},
        {"a password that would add a key", "DSN=x", nullptr, "p;UID=evil",
         "DSN=x;PWD={p;UID=evil}"},
        {"a password of braces", "DSN=x", "}", "{", "DSN=x;UID={}}};PWD={{}"},
    };
    for (const MappingCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Odbc(c.text, c.userID, c.password), c.expected);
    }
}

// Whatever a value holds, the driver manager reads it back as it was given, as one value of
// its own key, and so does ConnectionString::Parse.
TEST(OdbcConnectionStringTest, EveryValueReadsBackAsGiven) {
    const std::vector<std::string> values = {
        "plain",        "",        ";PWD=x",       "}",  "{",   "{x}", "a}}b}",
        " lead",        "trail\t", "\"q\"",        "'q", "a=b", "[x]", "(local)",
        "p@ss!word?*,", "x;",      "\xC3\xBC\xFF",
    };
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        const ConnectionString settings =
            ConnectionString().With("Driver", value + "Driver").With("Database", value);
        const std::string odbc =
            OdbcConnectionString(settings, (value + "User").c_str(), value.c_str());
        const Pairs expected = {{"Driver", value + "Driver"},
                                {"Database", value},
                                {"UID", value + "User"},
                                {"PWD", value}};
        EXPECT_EQ(ReadOdbcString(odbc), expected) << odbc;
        EXPECT_EQ(PairsOf(ConnectionString::Parse(odbc)), expected) << odbc;
    }
}

TEST(OdbcConnectionStringTest, NamesOdbcForMappedProvidersAndOdbcStringsOnly) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Provider=MSDASQL", true},
        {"Provider=msdasql;DSN=x", true},
        {"Provider=Microsoft.Jet.OLEDB.4.0", true},
        {"Provider=microsoft.ace.oledb.12.0", true},
        {"Provider=Microsoft.ACE.OLEDB.16.0", true},
        {"Provider=SQLOLEDB", true},
        {"Provider=SQLNCLI", true},
        {"Provider=SQLNCLI10", true},
        {"Provider=SqlNcli11", true},
        {"Provider=SQLNCLI11.1", true},
        {"Provider=MSOLEDBSQL", true},
        {"Provider=MSOLEDBSQL19", true},
        {"Driver={PostgreSQL Unicode}", true},
        {"driver=x;Data Source=y", true},
        {"DSN=Attendance", true},
        {"dsn=", true},
        {"", false},
        {"Data Source=fp.db", false},
        {"Provider=SQLite;DSN=x", false},
        {"Provider=PostgreSQL;Driver=x", false},
        {"Provider=;DSN=x", false},
        {"Provider=Microsoft.Jet.OLEDB.3.51", false},
        {"Provider=Microsoft.ACE.OLEDB.15.0", false},
        {"Provider=SQLOLEDB.1", true},
        {"Provider=MSDASQL.1", true},
        {"Provider=SQLOLEDB.x", false},
        {"Provider=SQLOLEDB.", false},
        {"Provider=MSOLEDBSQL18", false},
        {"Provider=SQLNCL", false},
        {"Provider=XSQLNCLI", false},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(NamesOdbc(ConnectionString::Parse(text)), expected);
    }
}

struct RefusalCase {
    const char* name;
    std::string text;
    std::string message;
};

TEST(OdbcConnectionStringTest, RefusesWithoutShowingAValue) {
    const std::string noDriver =
        "The connection string names no ODBC driver: it needs \"Driver\" or \"DSN\", and the "
        "first of them not empty.";
    const std::vector<RefusalCase> cases = {
        {"MSDASQL without a driver or DSN", "Provider=MSDASQL;UID=u;PWD=Hunter2", noDriver},
        {"an empty DSN", "DSN=;PWD=Hunter2", noDriver},
        {"a blank DSN", "DSN={  };PWD=Hunter2", noDriver},
        {"an empty driver before the DSN", "Driver=;DSN=x;PWD=Hunter2", noDriver},
        {"Extended Properties without a driver or DSN",
         "Provider=MSDASQL;Extended Properties=\"UID=u;PWD=Hunter2\"", noDriver},
        {"an unterminated brace", "Driver={X};PWD={Hunter2",
         "Unterminated quoted value for keyword \"PWD\"."},
        {"text after the closing brace", "Driver={X};PWD={Hunter}2;UID=u",
         "Unexpected text after the quoted value for keyword \"PWD\"."},
        {"a malformed Extended Properties",
         "Provider=MSDASQL;Extended Properties='DSN=x;PWD={Hunter2'",
         "The value of \"Extended Properties\" is not a well-formed connection string."},
        {"a key ADO's SQL Server providers take but ODBC has no name for",
         "Provider=SQLOLEDB;Data Source=s;Packet Size=Hunter2",
         "The connection string keyword \"Packet Size\" has no ODBC name for Provider "
         "\"SQLOLEDB\"."},
        {"Extended Properties of ACE",
         "Provider=Microsoft.ACE.OLEDB.12.0;Data Source=x.xlsx;Extended Properties=\"HDR=Hunter2\"",
         "The connection string keyword \"Extended Properties\" has no ODBC name for Provider "
         "\"Microsoft.ACE.OLEDB.12.0\"."},
        {"a driver of its own for a mapped provider", "Provider=SQLNCLI11.1;Driver={Hunter2}",
         "The connection string keyword \"Driver\" has no ODBC name for Provider \"SQLNCLI11.1\"."},
        {"two passwords",
         "Provider=Microsoft.Jet.OLEDB.4.0;Password=Hunter2;Jet OLEDB:Database Password=x",
         "The connection string gives \"PWD\" two values, in \"Password\" and \"Jet OLEDB:Database "
         "Password\"."},
        {"two DSNs through Extended Properties",
         "Provider=MSDASQL;DSN=Hunter2;Extended Properties=\"DSN=x\"",
         "The connection string gives \"DSN\" two values, in \"DSN\" and \"Extended "
         "Properties\"."},
        {"PWD and Password", "DSN=x;PWD=Hunter2;Password=y",
         "The connection string gives \"PWD\" two values, in \"PWD\" and \"Password\"."},
        {"Integrated Security of another value", "Provider=SQLOLEDB;Integrated Security=Hunter2",
         "The value of \"Integrated Security\" is not one of SSPI, true, yes, false, no."},
        {"a key that ODBC reserves a character of", "DSN=x;Opt(1)=Hunter2",
         "The keyword \"Opt(1)\" cannot be written in an ODBC connection string."},
        {"a key with a brace", "DSN=x;{PWD}=Hunter2",
         "The keyword \"{PWD}\" cannot be written in an ODBC connection string."},
        {"a NUL in a value", std::string("DSN=x;PWD='Hunter2\0x'", 21),
         "The value of \"PWD\" holds a NUL character."},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            Odbc(c.text);
            ADD_FAILURE() << "not refused";
        } catch (const ProviderError& error) {
            EXPECT_EQ(error.hr(), kBadConnectionString);
            EXPECT_EQ(error.description(), c.message);
            EXPECT_EQ(error.description().find(kSecret), std::string::npos);
        }
    }
}

TEST(OdbcConnectionStringTest, AProviderThatNamesNoOdbcIsNotFound) {
    try {
        Odbc("Provider=SQLite;DSN=x");
        ADD_FAILURE() << "not refused";
    } catch (const ProviderError& error) {
        EXPECT_EQ(error.hr(), ztd::ado::kProviderNotFound);
        EXPECT_EQ(error.description(), "Provider cannot be found: \"SQLite\".");
    }
}

TEST(OdbcConnectionStringTest, WithoutPasswordHidesEveryPasswordValue) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Driver={SQL Server};Server=s;UID=u;PWD=Hunter2",
         "Driver={SQL Server};Server=s;UID=u;PWD=***"},
        {"DSN=x;pwd={Hunter2;x}}y};UID=u", "DSN=x;pwd=***;UID=u"},
        {"DSN=x; Pwd = {Hunter2} ;UID=u", "DSN=x; Pwd =***;UID=u"},
        {"PWD=Hunter2;PWD=Hunter2", "PWD=***;PWD=***"},
        {"DSN=x;Password=Hunter2;SSLPassword=Hunter2;Jet OLEDB:Database Password=Hunter2",
         "DSN=x;Password=***;SSLPassword=***;Jet OLEDB:Database Password=***"},
        {"Driver={Simba};ProxyUID=u;ProxyPWD={Hunter2}", "Driver={Simba};ProxyUID=u;ProxyPWD=***"},
        {"PWD=", "PWD=***"},
        {"DSN=x;PWD={Hunter2;UID=u", "DSN=x;PWD=***"},
        {"DSN=x;PWD={Hunt}er2;UID=u", "DSN=x;PWD=***;UID=u"},
        {"Driver={P;PWD=x};UID=u", "Driver={P;PWD=x};UID=u"},
        {"Driver={SQL Server};PWDX=1;UID=PWD", "Driver={SQL Server};PWDX=1;UID=PWD"},
        {"junk;;PWD", "junk;;PWD"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(WithoutPassword(text), expected);
    }
}

}  // namespace
