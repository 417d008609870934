// An ODBC connection string read as a driver manager reads it, independently of the library's
// own parser: what the library writes for SQLDriverConnect is checked against it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The keys and values in order: each value up to the next ';', one that starts with '{' up
// to its closing '}', "}}" inside standing for one; quotes and blanks are ordinary. Nothing
// when a segment has no '=' or a brace does not close where the segment ends.
inline std::optional<std::vector<std::pair<std::string, std::string>>> ReadOdbcString(
    const std::string& text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t equals = text.find('=', pos);
        if (equals == std::string::npos || text.find(';', pos) < equals) {
            return std::nullopt;
        }
        std::string key = text.substr(pos, equals - pos);
        std::string value;
        pos = equals + 1;
        if (pos < text.size() && text[pos] == '{') {
            for (++pos;; ++pos) {
                if (pos >= text.size()) {
                    return std::nullopt;
                }
                if (text[pos] == '}') {
                    if (pos + 1 == text.size() || text[pos + 1] != '}') {
                        ++pos;
                        break;
                    }
                    ++pos;
                }
                value += text[pos];
            }
            if (pos < text.size() && text[pos] != ';') {
                return std::nullopt;
            }
        } else {
            const std::size_t end = std::min(text.find(';', pos), text.size());
            value = text.substr(pos, end - pos);
            pos = end;
        }
        pairs.emplace_back(std::move(key), std::move(value));
        ++pos;  // the ';'
    }
    return pairs;
}
