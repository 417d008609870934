// An SQLite VFS that passes every call to the default VFS and can fail one of them: the Nth
// call of a chosen kind, counted over every file the engine opens (database, journal, WAL and
// its shared memory), returns a chosen error instead of reaching the file. Installed as the
// process's default VFS, so that the library's own connections go through it.
#pragma once

#include <cstdint>

namespace faulty_vfs {

// The calls that can be failed.
enum class Call {
    kRead,      // xRead
    kWrite,     // xWrite
    kSync,      // xSync
    kLock,      // xLock (the database file's locks)
    kTruncate,  // xTruncate
    kFileSize,  // xFileSize
    kAccess,    // the VFS's xAccess (does a journal or WAL exist)
    kDelete,    // the VFS's xDelete (a journal dropped at commit)
    kShmMap,    // xShmMap (the WAL index)
    kShmLock,   // xShmLock (the WAL index's locks)
};
constexpr int kCallKinds = 10;

const char* NameOf(Call call);

// Registers the VFS as the process's default, over the default that was there; idempotent.
// Returns false when SQLite has no default VFS to wrap or refuses the registration.
bool Install();
// True when the default VFS is this one.
bool IsDefault();
// The name under which the wrapped VFS stays registered: a connection opened with it sees
// no faults and is not counted.
const char* UnderlyingName();

// Whether the calls after the failed one fail too, as on a disk that stays full.
enum class Persistence { kOnce, kFromThenOn };

// From now on the `nth` call (1 for the next one) of `call` returns `error`, and with
// kFromThenOn so does every later call of that kind; the others reach the file as usual.
// Restarts every count.
void Arm(Call call, std::int64_t nth, int error, Persistence persistence = Persistence::kOnce);
// Fails nothing more; the counts go on.
void Disarm();
// Whether the armed call has been failed since Arm.
bool Hit();
// How many calls of `call` were made since the last Arm.
std::int64_t Count(Call call);

// Arms a fault for the life of the object.
class ArmedFault {
public:
    ArmedFault(Call call, std::int64_t nth, int error,
               Persistence persistence = Persistence::kOnce) {
        Arm(call, nth, error, persistence);
    }
    ~ArmedFault() { Disarm(); }
    ArmedFault(const ArmedFault&) = delete;
    ArmedFault& operator=(const ArmedFault&) = delete;
};

}  // namespace faulty_vfs
