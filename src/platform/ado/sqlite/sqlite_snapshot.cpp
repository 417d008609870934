/*
 * Records a file's presence, size, write time and, outside Windows, device and inode, then
 * compares them with a fresh look, because the engine neither locks an immutable file nor notices
 * changes to it.
 */
#include "platform/ado/sqlite/sqlite_snapshot.h"

#if defined(_WIN32)
#include <windows.h>

#include <vector>
#else
#include <sys/stat.h>
#endif

namespace ztd::ado {

bool FileSnapshot::State::operator==(const State& other) const {
    return present == other.present && identity[0] == other.identity[0] &&
           identity[1] == other.identity[1] && size == other.size && written == other.written;
}

#if defined(_WIN32)

FileSnapshot::State FileSnapshot::StateOf(const std::string& path) {
    State state;
    // The -1 makes the length count the closing NUL, so the buffer is a complete C string; 0 means
    // failure, reported as not present.
    const int length = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
    if (length <= 0) {
        return state;
    }
    std::vector<wchar_t> wide(static_cast<std::size_t>(length));
    MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), length);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(wide.data(), GetFileExInfoStandard, &data)) {
        return state;
    }
    state.present = true;
    // High half 1 and low half 5 give 4294967301.
    state.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    state.written = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
        data.ftLastWriteTime.dwLowDateTime);
    return state;
}

#else

FileSnapshot::State FileSnapshot::StateOf(const std::string& path) {
    State state;
    struct stat info {};
    // Any failure counts as absent, a denied directory included.
    if (stat(path.c_str(), &info) != 0) {
        return state;
    }
    state.present = true;
    state.identity[0] = static_cast<std::uint64_t>(info.st_dev);
    state.identity[1] = static_cast<std::uint64_t>(info.st_ino);
    state.size = static_cast<std::uint64_t>(info.st_size);
    // In nanoseconds: 2 s and 5 ns give 2000000005.
    state.written = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 +
                    static_cast<std::int64_t>(info.st_mtim.tv_nsec);
    return state;
}

#endif

bool FileSnapshot::Exists(const std::string& path) {
    return StateOf(path).present;
}

// Called before the immutable open, so a write between the two shows as a difference later.
FileSnapshot FileSnapshot::Take(const std::string& path) {
    FileSnapshot snapshot;
    snapshot.path_ = path;
    snapshot.state_ = StateOf(path);
    return snapshot;
}

bool FileSnapshot::Outdated() const {
    // Either side file means another connection came, whose commits may sit in the -wal while the
    // main file looks unchanged.
    return Exists(path_ + "-wal") || Exists(path_ + "-shm") || !(StateOf(path_) == state_);
}

}  // namespace ztd::ado
