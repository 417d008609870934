// A read-only open of a WAL file that no connection has open. Such a file has no -wal or
// -shm beside it, and a reader would have to make both: in a folder it may not write it
// cannot, and elsewhere it would leave them behind, owned by whoever read. So the file is
// read as it stands, with the engine's immutable open, which makes and locks nothing. That
// is sound while no connection writes: every commit is in the file, and a connection that
// opens it to write makes the -wal and -shm before it changes the file. The snapshot notices
// that (or a writer that has come and gone, by the file's size and time of last write), so
// that the connection is opened again, through the writer's -wal and -shm, before it is
// trusted once more.
#pragma once

#include <cstdint>
#include <string>

namespace ztd::ado {

// Why a read of a snapshot was not used.
inline constexpr const char* kSnapshotOutdatedMessage =
    "The database file was opened for writing while it was read as it stood, read-only; the "
    "read was not used. Read it again.";

class FileSnapshot {
public:
    // The state of the file at `path` (the engine's full path, in UTF-8) now.
    static FileSnapshot Take(const std::string& path);

    // True when a connection may have written the file since Take: a -wal or -shm is there,
    // or the file is not the one it was, or it was written.
    bool Outdated() const;

    // Whether a file or folder exists at `path` (UTF-8).
    static bool Exists(const std::string& path);

private:
    struct State {
        bool present = false;
        std::uint64_t identity[2] = {0, 0};  // device and inode, where the system has them
        std::uint64_t size = 0;
        std::int64_t written = 0;  // time of last write, in the system's finest unit
        bool operator==(const State& other) const;
    };
    static State StateOf(const std::string& path);

    std::string path_;
    State state_;
};

}  // namespace ztd::ado
