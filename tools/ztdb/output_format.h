// How list, get, count and templates print: a table for people, or JSON or CSV for programs.
#pragma once

#include <string>
#include <vector>

namespace ztdb {

enum class OutputFormat { kTable, kJson, kCsv };

// "table", "json" or "csv"; Failure(kExitUsage) for anything else.
OutputFormat ParseOutputFormat(const std::string& text);

// One CSV record as RFC 4180 writes it: fields joined by commas, a field quoted when it holds
// a comma, a quote, CR or LF (its quotes doubled), and the line ended by CRLF.
std::string CsvRow(const std::vector<std::string>& fields);

}  // namespace ztdb
