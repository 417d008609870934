// Names of providers, keys, tables and columns compare without regard to case.
#pragma once

#include <string_view>

namespace ztd::ado {

// ASCII case only, so that UTF-8 bytes and the current locale never change what matches.
inline char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace ztd::ado
