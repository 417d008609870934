// The commands that work on an open store, each taking already checked values.
#pragma once

#include <cstdint>
#include <string>

#include "connection.h"
#include "exit_codes.h"
#include "output_format.h"
#include "store.h"

namespace ztdb {

// Which record a command means: by serial, or by user ID and finger index.
struct RecordKey {
    bool bySerial = false;
    std::int32_t serial = 0;
    std::string user;
    std::int32_t finger = 0;
};

// What remove takes away.
struct RemoveTarget {
    enum class Kind { kSerial, kUserFinger, kUser, kAll } kind = Kind::kSerial;
    RecordKey key;
    bool yes = false;  // --all without asking
};

// Every function returns the exit code, or throws Failure.
// `jsonLines` (list --json): one object per line with template sizes, before `format`.
int ListRecords(const DatabaseOptions& db, bool jsonLines, OutputFormat format);
int CountRecords(const DatabaseOptions& db, OutputFormat format);
// A template out file "-" is standard output, which then holds those bytes alone.
int GetRecord(const DatabaseOptions& db, const RecordKey& key, const std::string& template1Out,
              const std::string& template2Out, OutputFormat format);
int AddRecord(const DatabaseOptions& db, const Record& record);
int UpdateRecord(const DatabaseOptions& db, const RecordKey& key, const TemplateChange& template1,
                 const TemplateChange& template2, const MemoChange& memo);
int RemoveRecords(const DatabaseOptions& db, const RemoveTarget& target);
int ListTemplates(const DatabaseOptions& db, OutputFormat format);

// Shared with the demo, which shows the same views.
void PrintRecordTable(const std::vector<Record>& records);
void PrintTemplateTable(const std::vector<TemplateEntry>& entries);

// The Failure for a status other than OK: the library's message, with what was looked for
// when the library only says "ERROR".
Failure StatusFailure(std::int32_t status, const RecordKey* key);

}  // namespace ztdb
