#include "platform/ado/postgres/postgres_errors.h"

#include <libpq-fe.h>

#include <cstring>
#include <string>

#include "platform/ado/hresults.h"
#include "platform/win32/last_error.h"

namespace ztd::ado {

namespace {

struct Rule {
    // Five characters: one SQLSTATE. Two: its whole class. Otherwise a client code.
    const char* code;
    HRESULT hr;
};

// The one mapping; the first rule that fits wins, so single conditions come before their class.
constexpr Rule kRules[] = {
    // A value or a row that the table refuses: constraints, and triggers that raise.
    {"23", kIntegrityViolation},
    {"P0001", kIntegrityViolation},  // raise_exception
    {"P0004", kIntegrityViolation},  // assert_failure
    {"22001", kIntegrityViolation},  // string_data_right_truncation: too long for the column
    {"22003", kIntegrityViolation},  // numeric_value_out_of_range
    {"22P02", kIntegrityViolation},  // invalid_text_representation: e.g. text into an integer
    {"22P03", kIntegrityViolation},  // invalid_binary_representation
    {"22021", kIntegrityViolation},  // character_not_in_repertoire: not UTF-8
    {"22P05", kIntegrityViolation},  // untranslatable_character
    {"44", kIntegrityViolation},     // with_check_option_violation
    // The command itself.
    {"42P01", kNoSuchTable},       // undefined_table
    {"42501", kPermissionDenied},  // insufficient_privilege
    {"25006", kPermissionDenied},  // read_only_sql_transaction
    {"42", kErrorsInCommand},      // syntax errors, unknown columns and functions
    {"0A", kErrorsInCommand},      // feature_not_supported
    {"21", kErrorsInCommand},      // cardinality_violation
    {"22", kErrorsInCommand},      // other data exceptions, e.g. division by zero
    {"25", kErrorsInCommand},      // invalid transaction state
    {"26", kErrorsInCommand},      // invalid SQL statement name
    {"34", kErrorsInCommand},      // invalid cursor name
    {"3F", kErrorsInCommand},      // invalid schema name
    {"P0", kErrorsInCommand},      // other PL/pgSQL errors
    {"54", kErrorsInCommand},      // program limit exceeded
    {"55P03", kLockViolation},     // lock_not_available
    {"55006", kLockViolation},     // object_in_use
    {"55", kErrorsInCommand},      // object not in prerequisite state
    {"40", kLockViolation},        // serialization failures and deadlocks: try again
    // Logging in.
    {"28", kLoginFailed},                                 // invalid password or authorization
    {kClientNoPassword, kLoginFailed},                    // the server asked for a password
    {"3D000", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},  // no such database, as a missing file
    // The server and the connection.
    {"57P01", kConnectionLost},     // admin_shutdown
    {"57P02", kConnectionLost},     // crash_shutdown
    {"57P04", kConnectionLost},     // database_dropped
    {"57P03", kServerUnreachable},  // cannot_connect_now: starting up or shutting down
    {"53300", kServerUnreachable},  // too_many_connections
    {"08", kConnectionLost},
    {kClientConnectionLost, kConnectionLost},
    {kClientNoServer, kServerUnreachable},
    {"53200", E_OUTOFMEMORY},  // out_of_memory
    {kClientOutOfMemory, E_OUTOFMEMORY},
    {"53", E_FAIL},  // disk full and other resources
    {"58", E_FAIL},  // system errors, e.g. I/O
    {"XX", E_FAIL},  // internal errors, corruption
    {kClientFailure, E_FAIL},
};

bool Fits(const Rule& rule, const char* code) {
    const std::size_t length = std::strlen(rule.code);
    if (length == 2) {
        return std::strlen(code) == 5 && std::strncmp(rule.code, code, 2) == 0;
    }
    return std::strcmp(rule.code, code) == 0;
}

std::string TrimmedEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

bool IsSqlstateCharacter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
}

// Verbose messages put the SQLSTATE between the severity and the text:
// "...failed: FATAL:  28P01: password authentication failed...\nLOCATION:  ...". The
// severity is in the server's language; the layout is not. The last one is the attempt
// that ended the connection.
bool FindVerboseSqlstate(const std::string& message, std::string& sqlstate, std::string& primary) {
    bool found = false;
    for (std::size_t at = message.find(":  "); at != std::string::npos;
         at = message.find(":  ", at + 1)) {
        const std::size_t start = at + 3;
        if (start + 7 > message.size() || message.compare(start + 5, 2, ": ") != 0) {
            continue;
        }
        bool valid = true;
        for (std::size_t i = start; i < start + 5; ++i) {
            valid = valid && IsSqlstateCharacter(message[i]);
        }
        if (!valid) {
            continue;
        }
        found = true;
        sqlstate = message.substr(start, 5);
        const std::size_t text = start + 7;
        const std::size_t end = message.find('\n', text);
        primary = message.substr(text, end == std::string::npos ? std::string::npos : end - text);
    }
    return found;
}

}  // namespace

HRESULT MapPostgresError(const char* code) {
    if (code == nullptr) {
        return E_FAIL;
    }
    for (const Rule& rule : kRules) {
        if (Fits(rule, code)) {
            return rule.hr;
        }
    }
    return E_FAIL;
}

ProviderError PostgresError(pg_conn* conn, const pg_result* result) {
    const char* sqlstate = nullptr;
    std::string description;
    if (result != nullptr) {
        sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
        const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
        description = primary != nullptr ? primary : PQresultErrorMessage(result);
    }
    if (description.empty() && conn != nullptr) {
        description = PQerrorMessage(conn);
    }
    const char* code = sqlstate;
    if (code == nullptr) {
        if (conn == nullptr || PQstatus(conn) == CONNECTION_BAD) {
            code = kClientConnectionLost;
        } else {
            code = result == nullptr ? kClientOutOfMemory : kClientFailure;
        }
    }
    description = TrimmedEnd(std::move(description));
    if (description.empty()) {
        description = "The PostgreSQL server or libpq reported a failure without a message.";
    }
    const char* password = conn != nullptr ? PQpass(conn) : nullptr;
    return ProviderError(MapPostgresError(code), WithoutPassword(std::move(description), password));
}

ProviderError PostgresConnectError(pg_conn* conn, const char* password) {
    if (conn == nullptr) {
        return ProviderError(MapPostgresError(kClientOutOfMemory),
                             "libpq could not allocate a connection.");
    }
    const std::string message = TrimmedEnd(PQerrorMessage(conn));
    std::string sqlstate;
    std::string primary;
    const char* code = kClientNoServer;
    std::string description = message;
    if (PQconnectionNeedsPassword(conn)) {
        code = kClientNoPassword;
    } else if (FindVerboseSqlstate(message, sqlstate, primary)) {
        code = sqlstate.c_str();
        description = TrimmedEnd(primary);
    }
    if (description.empty()) {
        description = "The connection to the PostgreSQL server failed.";
    }
    return ProviderError(MapPostgresError(code), WithoutPassword(std::move(description), password));
}

}  // namespace ztd::ado
