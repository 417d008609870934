// The command line: the subcommands, their options, and the checks that turn the option
// texts into the values the commands take.
#pragma once

namespace ztdb {

// Parses the command line and runs the chosen command. Returns the exit code or throws
// Failure.
int RunCommandLine(int argc, char** argv);

}  // namespace ztdb
