// ztdb: the administration tool of ZTDatabase.
#include <cstdio>
#include <exception>

#include "cli.h"
#include "exit_codes.h"
#include "store.h"

int main(int argc, char** argv) {
    ztdb::InstallReportHandler();
    try {
        return ztdb::RunCommandLine(argc, argv);
    } catch (const ztdb::Failure& failure) {
        // An empty message: the library's report has already said it.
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
