// The kind of a column from the name of its declared type, for engines that keep types by
// name: the names that SQLite's own rules know (INT, CHAR, CLOB, TEXT, BLOB) and those that
// tables made by other programs declare (LONGBINARY, varbinary(max), nvarchar, MEMO...).
#pragma once

#include <string>

#include "platform/ado/provider.h"

namespace ztd::ado {

ColumnKind KindOfDeclaredType(const std::string& declared);

}  // namespace ztd::ado
