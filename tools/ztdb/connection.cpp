#include "connection.h"

#include <cctype>

namespace ztdb {

std::string SqliteConnectionString(const std::string& path) {
    std::string quoted = "\"";
    for (char c : path) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    quoted += '"';
    return "Provider=SQLite;Data Source=" + quoted;
}

namespace {

std::string Trimmed(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    return text.substr(begin, end - begin);
}

std::string Lowered(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace

bool SetsPassword(const std::string& connectionString) {
    // Walks the Key=Value pairs, skipping quoted values so that a ';' inside one does not
    // start a new pair.
    std::size_t pos = 0;
    const std::size_t size = connectionString.size();
    while (pos < size) {
        const std::size_t equals = connectionString.find('=', pos);
        const std::size_t semicolon = connectionString.find(';', pos);
        if (equals == std::string::npos || semicolon < equals) {
            if (semicolon == std::string::npos) {
                break;
            }
            pos = semicolon + 1;
            continue;
        }
        const std::string key = Lowered(Trimmed(connectionString.substr(pos, equals - pos)));
        if (key == "password" || key == "pwd") {
            return true;
        }
        pos = equals + 1;
        while (pos < size && std::isspace(static_cast<unsigned char>(connectionString[pos]))) {
            ++pos;
        }
        if (pos < size && (connectionString[pos] == '"' || connectionString[pos] == '\'')) {
            const char quote = connectionString[pos++];
            while (pos < size) {
                if (connectionString[pos] == quote) {
                    if (pos + 1 < size && connectionString[pos + 1] == quote) {
                        pos += 2;
                        continue;
                    }
                    ++pos;
                    break;
                }
                ++pos;
            }
        }
        const std::size_t next = connectionString.find(';', pos);
        if (next == std::string::npos) {
            break;
        }
        pos = next + 1;
    }
    return false;
}

}  // namespace ztdb
