// The exit codes of ztdb, and the exception that ends a command with one of them.
#pragma once

#include <stdexcept>
#include <string>

namespace ztdb {

enum ExitCode : int {
    kExitOk = 0,
    kExitStatus = 1,        // the operation was refused: a library status, or init's target exists
    kExitUsage = 2,         // bad command line or input value
    kExitDatabase = 3,      // the database could not be opened, or the library reported a failure
    kExitFile = 4,          // a file could not be read or written
    kExitNotConfirmed = 5,  // a destructive operation was not confirmed
    kExitInternal = 6       // an unexpected failure of ztdb itself
};

// The help text's summary of the exit codes.
inline const char* ExitCodeHelp() {
    return "Exit codes:\n"
           "  0  success\n"
           "  1  the library refused the operation (its status message is shown),\n"
           "     import refused at least one line, or init's file or table exists\n"
           "  2  bad command line or input value (finger, serial, user ID, memo, template size)\n"
           "  3  the database could not be opened, or the library reported a failure\n"
           "  4  a file could not be read or written\n"
           "  5  remove --all was not confirmed\n"
           "  6  unexpected internal failure\n";
}

// Ends the command: main prints "ztdb: <message>" (nothing for an empty message) and exits
// with `code`.
class Failure : public std::runtime_error {
public:
    Failure(ExitCode code, const std::string& message) : std::runtime_error(message), code_(code) {}
    ExitCode code() const { return code_; }

private:
    ExitCode code_;
};

}  // namespace ztdb
