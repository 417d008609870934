#include "platform/ado/column_kind.h"

namespace ztd::ado {

ColumnKind KindOfDeclaredType(const std::string& declared) {
    std::string type;
    for (const char c : declared) {
        type += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    const auto has = [&type](const char* part) { return type.find(part) != std::string::npos; };
    // In the order of SQLite's affinity rules, so that a name means here what it means there.
    if (has("INT") || has("COUNTER")) {
        return ColumnKind::Integer;
    }
    if (has("CHAR") || has("CLOB") || has("TEXT") || has("STRING") || has("MEMO")) {
        return ColumnKind::Text;
    }
    if (has("BLOB") || has("BINARY") || has("BYTEA") || has("IMAGE") || has("OLEOBJECT") ||
        type == "RAW" || type == "LONG RAW") {
        return ColumnKind::Binary;
    }
    return ColumnKind::Other;
}

}  // namespace ztd::ado
