// ztdb: the administration tool of ZTDatabase.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>

#include "cli.h"
#include "exit_codes.h"
#include "store.h"

namespace {

// Output that never reached its file (a full disk, say) fails the command as a file would.
int FlushStandardOutput(int code) {
    errno = 0;
    std::cout.flush();
    if (std::cout && std::fflush(stdout) == 0 && std::ferror(stdout) == 0) {
        return code;
    }
    const int error = errno;
    std::fprintf(stderr, "ztdb: cannot write standard output: %s\n",
                 error != 0 ? std::strerror(error) : "unknown error");
    return code == ztdb::kExitOk ? ztdb::kExitFile : code;
}

}  // namespace

int main(int argc, char** argv) {
    ztdb::SetUpLibrary();
    try {
        return FlushStandardOutput(ztdb::RunCommandLine(argc, argv));
    } catch (const ztdb::Failure& failure) {
        if (*failure.what() != '\0') {
            std::fprintf(stderr, "ztdb: %s\n", failure.what());
        }
        return failure.code();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ztdb: unexpected failure: %s\n", error.what());
        return ztdb::kExitInternal;
    } catch (...) {
        std::fprintf(stderr, "ztdb: unexpected failure\n");
        return ztdb::kExitInternal;
    }
}
