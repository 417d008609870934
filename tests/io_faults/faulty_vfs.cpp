/*
 * Puts a VFS in front of SQLite's default one, forwarding file operations to it and failing a
 * chosen kind of call on demand. Install registers the wrapper as the default, so it has to run
 * before the databases under test are opened. Arm then picks the call, its number and the error;
 * the wrapped operations ask Fails before they touch the real file. The plan and the counters are
 * process-wide atomics shared by all open files, so a count covers the database, its journal and
 * its WAL together.
 */
#include "io_faults/faulty_vfs.h"

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstring>

namespace faulty_vfs {

namespace {

// One file of the engine: our header, then the wrapped VFS's own file object.
struct File {
    // Must stay the first member: the engine passes a sqlite3_file pointer, which is cast back to
    // File.
    sqlite3_file base;
    // Points into the same allocation, just behind this struct, so it is never freed by itself.
    sqlite3_file* real;
};

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;

// Calls are counted whether or not a fault is armed; Arm sets the counts back to zero.
std::array<std::atomic<std::int64_t>, kCallKinds> g_counts{};
// -1 matches no call, which is the disarmed state.
std::atomic<int> g_armedCall{-1};
std::atomic<std::int64_t> g_armedNth{0};
std::atomic<int> g_armedError{SQLITE_OK};
std::atomic<bool> g_persistent{false};
std::atomic<bool> g_hit{false};

// Counts the call; true when it is the one to fail.
bool Fails(Call call) {
    const int kind = static_cast<int>(call);
    // Counting starts at 1, and the increment is atomic, so two threads never get the same number.
    const std::int64_t number = ++g_counts[static_cast<std::size_t>(kind)];
    if (g_armedCall.load() != kind || number < g_armedNth.load()) {
        return false;
    }
    // With nth = 3, calls 1 and 2 pass and call 3 fails. Call 4 passes again, unless the plan is
    // persistent, in which case it and the later ones fail too.
    if (number > g_armedNth.load() && !g_persistent.load()) {
        return false;
    }
    g_hit = true;
    return true;
}

sqlite3_file* Real(sqlite3_file* file) {
    return reinterpret_cast<File*>(file)->real;
}

const sqlite3_io_methods& RealMethods(sqlite3_file* file) {
    return *Real(file)->pMethods;
}

int Close(sqlite3_file* file) {
    sqlite3_file* real = Real(file);
    // The real file has no methods when its own open failed before setting them; there is nothing
    // to close then. Closing is never made to fail, so the real handle is released.
    return real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
}

int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    // A failed read returns before the real file is asked, leaving `buffer` as the engine passed
    // it.
    if (Fails(Call::kRead)) {
        return g_armedError;
    }
    return RealMethods(file).xRead(Real(file), buffer, amount, offset);
}

int Write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    // An injected failure writes nothing at all, not a part of the data.
    if (Fails(Call::kWrite)) {
        return g_armedError;
    }
    return RealMethods(file).xWrite(Real(file), buffer, amount, offset);
}

int Truncate(sqlite3_file* file, sqlite3_int64 size) {
    if (Fails(Call::kTruncate)) {
        return g_armedError;
    }
    return RealMethods(file).xTruncate(Real(file), size);
}

int Sync(sqlite3_file* file, int flags) {
    if (Fails(Call::kSync)) {
        return g_armedError;
    }
    return RealMethods(file).xSync(Real(file), flags);
}

int FileSize(sqlite3_file* file, sqlite3_int64* size) {
    if (Fails(Call::kFileSize)) {
        return g_armedError;
    }
    return RealMethods(file).xFileSize(Real(file), size);
}

int Lock(sqlite3_file* file, int level) {
    if (Fails(Call::kLock)) {
        return g_armedError;
    }
    return RealMethods(file).xLock(Real(file), level);
}

int Unlock(sqlite3_file* file, int level) {
    // Unlocking is neither counted nor failed, so the real file's lock state keeps in step with
    // the engine's.
    return RealMethods(file).xUnlock(Real(file), level);
}

int CheckReservedLock(sqlite3_file* file, int* reserved) {
    return RealMethods(file).xCheckReservedLock(Real(file), reserved);
}

int FileControl(sqlite3_file* file, int op, void* argument) {
    return RealMethods(file).xFileControl(Real(file), op, argument);
}

int SectorSize(sqlite3_file* file) {
    return RealMethods(file).xSectorSize(Real(file));
}

int DeviceCharacteristics(sqlite3_file* file) {
    return RealMethods(file).xDeviceCharacteristics(Real(file));
}

int ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** memory) {
    if (Fails(Call::kShmMap)) {
        *memory = nullptr;
        return g_armedError;
    }
    return RealMethods(file).xShmMap(Real(file), region, size, extend, memory);
}

int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
    // Only taking a lock fails: an unlock that fails would leave the engine's idea of its
    // locks wrong, which no real file system does.
    if ((flags & SQLITE_SHM_LOCK) != 0 && Fails(Call::kShmLock)) {
        // The flag is tested before Fails, so unlocks don't advance the kShmLock count either.
        return g_armedError;
    }
    return RealMethods(file).xShmLock(Real(file), offset, n, flags);
}

void ShmBarrier(sqlite3_file* file) {
    RealMethods(file).xShmBarrier(Real(file));
}

int ShmUnmap(sqlite3_file* file, int deleteFlag) {
    return RealMethods(file).xShmUnmap(Real(file), deleteFlag);
}

// No page is ever handed out mapped, so that every read of the file goes through xRead.
int Fetch(sqlite3_file*, sqlite3_int64, int, void** page) {
    *page = nullptr;
    return SQLITE_OK;
}

int Unfetch(sqlite3_file*, sqlite3_int64, void*) {
    // Nothing was mapped by Fetch, so there is nothing to give back.
    return SQLITE_OK;
}

// Builds a method table that fills only the members its version promises. The engine reads
// iVersion before it uses the later ones: shared memory, which WAL normally needs, starts at
// version 2 and page fetching at version 3.
sqlite3_io_methods MethodsOfVersion(int version) {
    sqlite3_io_methods methods{};
    methods.iVersion = version;
    methods.xClose = Close;
    methods.xRead = Read;
    methods.xWrite = Write;
    methods.xTruncate = Truncate;
    methods.xSync = Sync;
    methods.xFileSize = FileSize;
    methods.xLock = Lock;
    methods.xUnlock = Unlock;
    methods.xCheckReservedLock = CheckReservedLock;
    methods.xFileControl = FileControl;
    methods.xSectorSize = SectorSize;
    methods.xDeviceCharacteristics = DeviceCharacteristics;
    if (version >= 2) {
        methods.xShmMap = ShmMap;
        methods.xShmLock = ShmLock;
        methods.xShmBarrier = ShmBarrier;
        methods.xShmUnmap = ShmUnmap;
    }
    if (version >= 3) {
        methods.xFetch = Fetch;
        methods.xUnfetch = Unfetch;
    }
    return methods;
}

// The wrapped file's methods decide which of ours the engine may call.
const sqlite3_io_methods kMethods[] = {MethodsOfVersion(1), MethodsOfVersion(2),
                                       MethodsOfVersion(3)};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    File* ours = reinterpret_cast<File*>(file);
    // The engine allocates szOsFile bytes, which Install sets to sizeof(File) plus the real VFS's
    // size. The real file object therefore fits right after ours.
    ours->real = reinterpret_cast<sqlite3_file*>(ours + 1);
    // Zeroed so that pMethods reads as null if the real open fails without setting it.
    std::memset(ours->real, 0, static_cast<std::size_t>(g_real->szOsFile));
    const int rc = g_real->xOpen(g_real, name, ours->real, flags, outFlags);
    // The engine closes a file whose methods are set, even after a failed open.
    const sqlite3_io_methods* real = ours->real->pMethods;
    if (real == nullptr) {
        // Null methods tell the engine not to call xClose on this file.
        file->pMethods = nullptr;
    } else {
        // Clamped to 1..3 to index kMethods: a real file of version 2 gets kMethods[1], one of
        // version 4 gets kMethods[2].
        const int version = real->iVersion < 1 ? 1 : (real->iVersion > 3 ? 3 : real->iVersion);
        file->pMethods = &kMethods[version - 1];
    }
    return rc;
}

int Delete(sqlite3_vfs*, const char* name, int syncDirectory) {
    if (Fails(Call::kDelete)) {
        return g_armedError;
    }
    return g_real->xDelete(g_real, name, syncDirectory);
}

int Access(sqlite3_vfs*, const char* name, int flags, int* result) {
    // An injected failure also reports the file as absent, so `result` is never left unset.
    if (Fails(Call::kAccess)) {
        *result = 0;
        return g_armedError;
    }
    return g_real->xAccess(g_real, name, flags, result);
}

int FullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
    // Here and in the forwards below, g_real is passed in place of the wrapper's own pointer,
    // since the real VFS may read its private data through that argument.
    return g_real->xFullPathname(g_real, name, size, out);
}

void* DlOpen(sqlite3_vfs*, const char* name) {
    return g_real->xDlOpen(g_real, name);
}

void DlError(sqlite3_vfs*, int size, char* message) {
    g_real->xDlError(g_real, size, message);
}

void (*DlSym(sqlite3_vfs*, void* library, const char* symbol))(void) {
    return g_real->xDlSym(g_real, library, symbol);
}

void DlClose(sqlite3_vfs*, void* library) {
    g_real->xDlClose(g_real, library);
}

int Randomness(sqlite3_vfs*, int size, char* out) {
    return g_real->xRandomness(g_real, size, out);
}

int Sleep(sqlite3_vfs*, int microseconds) {
    return g_real->xSleep(g_real, microseconds);
}

int CurrentTime(sqlite3_vfs*, double* now) {
    return g_real->xCurrentTime(g_real, now);
}

int GetLastError(sqlite3_vfs*, int size, char* out) {
    // This hook is optional in the real VFS; 0 stands in when it is missing.
    return g_real->xGetLastError != nullptr ? g_real->xGetLastError(g_real, size, out) : 0;
}

int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* now) {
    return g_real->xCurrentTimeInt64(g_real, now);
}

int SetSystemCall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
    return g_real->xSetSystemCall(g_real, name, call);
}

sqlite3_syscall_ptr GetSystemCall(sqlite3_vfs*, const char* name) {
    return g_real->xGetSystemCall(g_real, name);
}

const char* NextSystemCall(sqlite3_vfs*, const char* name) {
    return g_real->xNextSystemCall(g_real, name);
}

}  // namespace

const char* NameOf(Call call) {
    switch (call) {
        case Call::kRead:
            return "xRead";
        case Call::kWrite:
            return "xWrite";
        case Call::kSync:
            return "xSync";
        case Call::kLock:
            return "xLock";
        case Call::kTruncate:
            return "xTruncate";
        case Call::kFileSize:
            return "xFileSize";
        case Call::kAccess:
            return "xAccess";
        case Call::kDelete:
            return "xDelete";
        case Call::kShmMap:
            return "xShmMap";
        case Call::kShmLock:
            return "xShmLock";
    }
    return "?";
}

bool Install() {
    if (g_real != nullptr) {
        // A second call must not look up the default again: it would find g_vfs itself, and every
        // forward would then call itself without end.
        return IsDefault();
    }
    if (sqlite3_initialize() != SQLITE_OK) {
        return false;
    }
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    if (real == nullptr) {
        return false;
    }
    g_real = real;
    g_vfs = sqlite3_vfs{};
    // Never higher than the real VFS's version, so the engine isn't offered members that the real
    // one lacks.
    g_vfs.iVersion = real->iVersion < 3 ? real->iVersion : 3;
    g_vfs.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
    g_vfs.mxPathname = real->mxPathname;
    g_vfs.zName = "ztd-faulty";
    g_vfs.xOpen = Open;
    g_vfs.xDelete = Delete;
    g_vfs.xAccess = Access;
    g_vfs.xFullPathname = FullPathname;
    // Optional hooks stay null where the real VFS has none, so that no forward calls through a
    // null pointer.
    g_vfs.xDlOpen = real->xDlOpen != nullptr ? DlOpen : nullptr;
    g_vfs.xDlError = real->xDlError != nullptr ? DlError : nullptr;
    g_vfs.xDlSym = real->xDlSym != nullptr ? DlSym : nullptr;
    g_vfs.xDlClose = real->xDlClose != nullptr ? DlClose : nullptr;
    g_vfs.xRandomness = Randomness;
    g_vfs.xSleep = Sleep;
    g_vfs.xCurrentTime = CurrentTime;
    g_vfs.xGetLastError = GetLastError;
    if (g_vfs.iVersion >= 2) {
        g_vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    }
    // The system call members exist only from version 3 on, so an older `real` must not be read
    // for them.
    if (g_vfs.iVersion >= 3) {
        g_vfs.xSetSystemCall = real->xSetSystemCall != nullptr ? SetSystemCall : nullptr;
        g_vfs.xGetSystemCall = real->xGetSystemCall != nullptr ? GetSystemCall : nullptr;
        g_vfs.xNextSystemCall = real->xNextSystemCall != nullptr ? NextSystemCall : nullptr;
    }
    // The 1 makes the wrapper the default, used by connections that name no VFS.
    return sqlite3_vfs_register(&g_vfs, 1) == SQLITE_OK && IsDefault();
}

bool IsDefault() {
    return sqlite3_vfs_find(nullptr) == &g_vfs;
}

const char* UnderlyingName() {
    // Null until Install has found a VFS to wrap.
    return g_real != nullptr ? g_real->zName : nullptr;
}

void Arm(Call call, std::int64_t nth, int error, Persistence persistence) {
    // Disarmed first and armed last, so that a call on another thread during the reset can't fail
    // on a half-written plan.
    Disarm();
    for (auto& count : g_counts) {
        count = 0;
    }
    g_hit = false;
    g_armedNth = nth;
    g_armedError = error;
    g_persistent = persistence == Persistence::kFromThenOn;
    g_armedCall = static_cast<int>(call);
}

void Disarm() {
    // Counts and the hit flag stay, so Hit and Count can still be read after disarming.
    g_armedCall = -1;
}

bool Hit() {
    return g_hit;
}

std::int64_t Count(Call call) {
    // Calls since the last Arm, the failed ones included.
    return g_counts[static_cast<std::size_t>(call)];
}

}  // namespace faulty_vfs
