// The child: it opens the store in status mode and changes it at random until it is killed,
// telling the parent through `fd` what it is about to do and what each call returned.
#pragma once

#include <cstdint>
#include <string>

namespace crash {

struct WriterSettings {
    std::string connection;
    std::uint64_t seed = 0;
    // Above this many records removals win, below a third of it adds do.
    int maxRows = 300;
};

// Never returns: exits 0 after a very long run, 2 when the pipe or the first open fails.
[[noreturn]] void RunWriter(int fd, const WriterSettings& settings);

}  // namespace crash
