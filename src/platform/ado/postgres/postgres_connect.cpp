// Driving libpq's connection state machine to a connection, or to the failure it met.
#include "postgres_connect.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "platform/ado/postgres/postgres_errors.h"
#include "platform/ado/provider.h"

namespace ztd::ado {

namespace {

// Makes a connection without blocking inside libpq, so that the timeout is kept here. The attempt
// is started, error verbosity and the notice receiver are set before the server can answer, and
// then poll and PQconnectPoll take turns until libpq reports success or failure. Failures leave as
// exceptions, and the owning pointer closes the half-made connection on the way out.
void IgnoreNotice(void* /*context*/, const PGresult* /*notice*/) {
    // Notices (e.g. "skipping") are not failures, and a library must not print them.
}

}  // namespace

namespace {

// Drives a connection that PQconnectStartParams or PQresetStart began, through `poll`, until
// it is made or fails, within `timeoutSeconds` (0: no limit); ProviderError when it fails.
void Drive(PGconn* conn, int timeoutSeconds, const char* password,
           PostgresPollingStatusType (*poll)(PGconn*)) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    PostgresPollingStatusType state =
        PQstatus(conn) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
        pollfd wait{};
        wait.fd = PQsocket(conn);
        if (wait.fd < 0) {
            break;
        }
        wait.events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
        int waitMs = -1;
        if (timeoutSeconds > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            waitMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        const int ready = ::poll(&wait, 1, waitMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            throw ProviderError(kServerUnreachable,
                                "The PostgreSQL server did not answer within the connect "
                                "timeout of " +
                                    std::to_string(timeoutSeconds) + " seconds.");
        }
        state = poll(conn);
    }
    if (PQstatus(conn) != CONNECTION_OK) {
        throw PostgresConnectError(conn, password);
    }
}

}  // namespace

OwnedConn Connect(const ConnectParameters& parameters, int timeoutSeconds, const char* password) {
    const std::vector<const char*> keywords = parameters.Keywords();
    const std::vector<const char*> values = parameters.Values();
    OwnedConn conn(PQconnectStartParams(keywords.data(), values.data(), 0));
    if (!conn) {
        throw PostgresConnectError(nullptr, password);
    }
    PQsetErrorVerbosity(conn.get(), PQERRORS_VERBOSE);
    PQsetNoticeReceiver(conn.get(), IgnoreNotice, nullptr);
    Drive(conn.get(), timeoutSeconds, password, PQconnectPoll);
    PQsetErrorVerbosity(conn.get(), PQERRORS_DEFAULT);
    return conn;
}

void Reconnect(PGconn* conn, int timeoutSeconds) {
    // libpq keeps the password it connected with; a failure's text must not show it.
    const std::string password = PQpass(conn) != nullptr ? PQpass(conn) : "";
    PQsetErrorVerbosity(conn, PQERRORS_VERBOSE);
    const int started = PQresetStart(conn);
    try {
        if (started != 1) {
            throw PostgresConnectError(conn, password.c_str());
        }
        Drive(conn, timeoutSeconds, password.c_str(), PQresetPoll);
    } catch (...) {
        PQsetErrorVerbosity(conn, PQERRORS_DEFAULT);
        throw;
    }
    PQsetErrorVerbosity(conn, PQERRORS_DEFAULT);
}

}  // namespace ztd::ado
