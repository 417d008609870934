#include "odbc_errors.h"

#include <cstring>
#include <string>

#include "odbc_api.h"
#include "platform/ado/errors.h"
#include "platform/ado/hresults.h"
#include "platform/ado/odbc/odbc_connection_string.h"
#include "platform/ado/sqlite/sqlite_errors.h"
#include "platform/win32/last_error.h"

namespace ztd::ado {

namespace {

struct Rule {
    // Five characters: one SQLSTATE. Two: its whole class.
    const char* code;
    HRESULT hr;
};

// The one mapping, with the same meanings as the PostgreSQL provider's (ODBC's own states,
// ISO's and the server's pass through a driver alike); the first rule that fits wins, so
// single conditions come before their class.
constexpr Rule kRules[] = {
    // A value or a row that the table refuses: constraints, and triggers that raise.
    {"23", kIntegrityViolation},
    {"P0001", kIntegrityViolation},  // PostgreSQL's raise_exception
    {"P0004", kIntegrityViolation},  // assert_failure
    {"22001", kIntegrityViolation},  // string data right truncation: too long for the column
    {"22003", kIntegrityViolation},  // numeric value out of range
    {"22P02", kIntegrityViolation},  // invalid text representation: text into an integer
    {"22005", kIntegrityViolation},  // error in assignment
    {"22018", kIntegrityViolation},  // invalid character value for cast
    {"22021", kIntegrityViolation},  // character not in repertoire
    {"44", kIntegrityViolation},     // with check option violation
    // The command itself.
    {"42S02", kNoSuchTable},       // base table or view not found (ODBC)
    {"42P01", kNoSuchTable},       // undefined table (PostgreSQL)
    {"42501", kPermissionDenied},  // insufficient privilege
    {"25006", kPermissionDenied},  // read-only transaction
    {"42", kErrorsInCommand},      // syntax errors, unknown columns and functions
    {"0A", kErrorsInCommand},      // feature not supported
    {"21", kErrorsInCommand},      // cardinality violation
    {"22", kErrorsInCommand},      // other data exceptions, e.g. division by zero
    {"25", kErrorsInCommand},      // invalid transaction state
    {"26", kErrorsInCommand},      // invalid SQL statement name
    {"34", kErrorsInCommand},      // invalid cursor name
    {"3F", kErrorsInCommand},      // invalid schema name
    {"P0", kErrorsInCommand},      // other PL/pgSQL errors
    {"54", kErrorsInCommand},      // program limit exceeded
    {"55P03", kLockViolation},     // lock not available
    {"55006", kLockViolation},     // object in use
    {"55", kErrorsInCommand},      // object not in prerequisite state
    {"40", kLockViolation},        // serialization failures and deadlocks: try again
    {"HYT00", kLockViolation},     // timeout expired
    {"HYT01", kLockViolation},     // connection timeout expired
    {"57014", kLockViolation},     // query canceled, as by a statement timeout
    // Logging in.
    {"28", kLoginFailed},                                 // invalid authorization
    {"3D000", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},  // no such database
    // The server and the connection.
    {"57P01", kConnectionLost},     // admin shutdown, a terminated backend
    {"57P02", kConnectionLost},     // crash shutdown
    {"57P04", kConnectionLost},     // database dropped
    {"57P03", kServerUnreachable},  // cannot connect now
    {"53300", kServerUnreachable},  // too many connections
    {"08001", kServerUnreachable},  // unable to establish connection
    {"08004", kServerUnreachable},  // server rejected the connection
    {"08", kConnectionLost},        // connection exceptions: 08S01 link failure, 08003...
    {"HY001", E_OUTOFMEMORY},
    {"53200", E_OUTOFMEMORY},
    {"IM", kProviderNotFound},  // the driver manager: no such driver or DSN
    {"53", E_FAIL},
    {"58", E_FAIL},
    {"XX", E_FAIL},
};

bool Fits(const Rule& rule, const std::string& code) {
    const std::size_t length = std::strlen(rule.code);
    if (length == 2) {
        return code.size() == 5 && code.compare(0, 2, rule.code) == 0;
    }
    return code == rule.code;
}

std::string TrimmedEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// The text without the tags that name who reports it ("[unixODBC][Driver Manager]",
// "[SQLite]"), so that it reads as the engine's own; `tags` receives them.
std::string WithoutComponents(std::string text, std::string& tags) {
    tags.clear();
    while (text.size() > 2 && text.front() == '[') {
        const std::size_t end = text.find(']');
        if (end == std::string::npos) {
            break;
        }
        tags += text.substr(0, end + 1);
        text.erase(0, end + 1);
    }
    return text;
}

// A connection that the PostgreSQL driver could not make is 08001 whatever the server said;
// libpq's words after "FATAL:" are the server's refusal, which says why.
struct RefusalWords {
    const char* words;
    HRESULT hr;
};
constexpr RefusalWords kRefusals[] = {
    {"password authentication failed", kLoginFailed},
    {"no password supplied", kLoginFailed},
    {"authentication failed", kLoginFailed},
    {"no pg_hba.conf entry", kLoginFailed},
    {"role \"", kLoginFailed},                                  // role "x" does not exist
    {"database \"", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},  // database "x" does not exist
    {"too many", kServerUnreachable},
    {"starting up", kServerUnreachable},
    {"shutting down", kServerUnreachable},
};

HRESULT ServerRefusal(const std::string& message) {
    const std::size_t fatal = message.find("FATAL:");
    if (fatal == std::string::npos) {
        return E_FAIL;
    }
    for (const RefusalWords& refusal : kRefusals) {
        if (message.find(refusal.words, fatal) != std::string::npos) {
            return refusal.hr;
        }
    }
    return kLoginFailed;
}

}  // namespace

HRESULT MapOdbcSqlstate(const std::string& sqlstate, int sqliteCode, const std::string& message) {
    // A general error of a driver over SQLite carries the engine's own result code.
    if (sqliteCode > 0 && (sqlstate == "HY000" || sqlstate == "S1000" || sqlstate.empty())) {
        return MapSqliteError(sqliteCode, message.c_str());
    }
    for (const Rule& rule : kRules) {
        if (Fits(rule, sqlstate)) {
            return rule.hr;
        }
    }
    return E_FAIL;
}

OdbcDiagnostic ReadDiagnostic(short handleType, void* handle) {
    OdbcDiagnostic diagnostic;
    if (handle == nullptr) {
        return diagnostic;
    }
    std::string warnings;
    for (SQLSMALLINT record = 1;; ++record) {
        SQLCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLCHAR text[2048] = {};
        SQLSMALLINT length = 0;
        const SQLRETURN rc = SQLGetDiagRec(handleType, handle, record, state, &native, text,
                                           static_cast<SQLSMALLINT>(sizeof text), &length);
        if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
            break;
        }
        const std::string code(reinterpret_cast<const char*>(state));
        std::string tags;
        const std::string line =
            WithoutComponents(TrimmedEnd(reinterpret_cast<const char*>(text)), tags);
        // Warnings (class 01) come before the failure with some drivers; the failure tells.
        const bool warning = code.compare(0, 2, "01") == 0;
        if (!warning && diagnostic.sqlstate.empty()) {
            diagnostic.sqlstate = code;
            diagnostic.nativeError = static_cast<int>(native);
            diagnostic.components = tags;
            diagnostic.message =
                line + (diagnostic.message.empty() ? "" : "\n") + diagnostic.message;
        } else if (!line.empty()) {
            diagnostic.message += (diagnostic.message.empty() ? "" : "\n") + line;
        }
        if (record == 1 && warning) {
            diagnostic.nativeError = static_cast<int>(native);
        }
    }
    return diagnostic;
}

ProviderError OdbcError(short handleType, void* handle, short rc, bool sqliteCodes,
                        const char* secret, const char* what) {
    OdbcDiagnostic diagnostic = ReadDiagnostic(handleType, handle);
    // The SQLite driver tags what the engine reports, at a failed connect too.
    const bool fromSqlite =
        sqliteCodes || diagnostic.components.find("[SQLite]") != std::string::npos;
    HRESULT hr = MapOdbcSqlstate(diagnostic.sqlstate, fromSqlite ? diagnostic.nativeError : 0,
                                 diagnostic.message);
    if (diagnostic.sqlstate == "08001") {
        const HRESULT refusal = ServerRefusal(diagnostic.message);
        if (refusal != E_FAIL) {
            hr = refusal;
        }
    }
    if (rc == SQL_INVALID_HANDLE) {
        hr = E_UNEXPECTED;
    }
    std::string description = diagnostic.message;
    if (description.empty()) {
        description = std::string(what) + " failed, and the ODBC driver gave no reason.";
    }
    // A driver may echo the connection string, PWD and all.
    description = WithoutPassword(WithoutPassword(description), secret);
    return ProviderError(hr, description);
}

}  // namespace ztd::ado
