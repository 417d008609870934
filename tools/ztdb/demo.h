// The walk through the library's main job on a new SQLite database.
#pragma once

#include <string>

namespace ztdb {

// The database the demo creates when no path is given: in the current folder.
constexpr const char* kDemoDefaultPath = "ztdb-demo.db";

// Creates the database at `path` (refusing an existing one unless `force`), enrolls, shows a
// refused duplicate, updates, removes, lists and closes. Returns the exit code or throws.
int RunDemo(const std::string& path, bool force);

}  // namespace ztdb
