// What watch prints for a change, in each output format. Each change is one line, so that a
// program reading the output can take it as it comes.
#pragma once

#include <ctime>
#include <string>

#include "output_format.h"
#include "record_diff.h"

namespace ztdb {

// What comes before the first change: csv's header row; nothing for table and json.
std::string WatchHeader(OutputFormat format);

// The line, with its line end, for `change` noticed at `when`:
//   table: 2027-01-03 11:20:01  added    serial 17  user "1001"  finger 3  template1 512 bytes
//          template2 none  memo "front desk"   (one line; a change adds "fields memo,...")
//   json:  {"time":"2027-01-03T11:20:01+01:00","event":"added", then the fields of
//          list --format json, and "fields":[...] for a change}
//   csv:   time,event,serial,user,finger,template1,template2,memo,fields
std::string WatchLine(OutputFormat format, const RecordChange& change, std::time_t when);

}  // namespace ztdb
