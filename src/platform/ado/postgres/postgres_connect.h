// Making a PostgreSQL connection: libpq's keywords and values, and its connection state
// machine driven to a connection under a timeout.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

namespace ztd::ado {

// The libpq keywords and values of a connection, each value a separate string.
class ConnectParameters {
public:
    void Set(const char* keyword, std::string value) {
        keywords_.push_back(keyword);
        values_.push_back(std::move(value));
    }
    // Null-terminated arrays for PQconnectStartParams; valid while this object is unchanged.
    std::vector<const char*> Keywords() const {
        std::vector<const char*> list(keywords_);
        list.push_back(nullptr);
        return list;
    }
    std::vector<const char*> Values() const {
        std::vector<const char*> list;
        for (const std::string& value : values_) {
            list.push_back(value.c_str());
        }
        list.push_back(nullptr);
        return list;
    }

private:
    std::vector<const char*> keywords_;
    std::vector<std::string> values_;
};

struct ConnCloser {
    void operator()(PGconn* conn) const { PQfinish(conn); }
};
using OwnedConn = std::unique_ptr<PGconn, ConnCloser>;

// Drives libpq's connection state machine, so that the error verbosity can be raised before
// the server answers: only then does libpq's message carry the server's SQLSTATE, which tells
// a refused login from other failures in any server language.
OwnedConn Connect(const ConnectParameters& parameters, int timeoutSeconds, const char* password);

// Connects `conn`, whose connection was lost, again with the parameters it was made with;
// ProviderError when it cannot within the timeout, `conn` then still lost.
void Reconnect(PGconn* conn, int timeoutSeconds);

}  // namespace ztd::ado
