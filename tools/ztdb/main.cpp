// ztdb: the administration tool of ZTDatabase.
#include <cstdio>
#include <exception>

#include "cli.h"
#include "exit_codes.h"
#include "store.h"

int main(int argc, char** argv) {
    ztdb::SetUpLibrary();
    try {
        return ztdb::RunCommandLine(argc, argv);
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
