// ZTD_SetFailureMode, and the end of a call that a failure cuts short.
#include "api/failure_mode.h"

#include <atomic>
#include <new>

#include "db/failure_reason.h"
#include "platform/com/com_error.h"
#include "platform/mfc/exception.h"

namespace ztd::api {

namespace {

// Atomic because one thread may set the mode while others read it; relaxed order is enough, as no
// other data is published through it.
std::atomic<std::int32_t> g_failureMode{ZTD_FAILURE_EXCEPTION};

constexpr const char* kOutOfMemory = "Out of memory.";

// What the exception being handled says went wrong; called inside a catch block.
void KeepCurrentFailure(CFingerprintDatabase* store) noexcept {
    if (store == nullptr) {
        return;
    }
    FailureRecord& last = store->lastFailure;
    try {
        // Rethrows the exception being handled just to sort it by type. The handlers below end
        // only this inner throw, so the caller's exception stays current and can be thrown again.
        throw;
    } catch (const CReportedFailure& failure) {
        last.Set(failure.code(), failure.reason());
    } catch (const CMemoryException&) {
        last.Set(E_OUTOFMEMORY, kOutOfMemory);
    } catch (const std::bad_alloc&) {
        last.Set(E_OUTOFMEMORY, kOutOfMemory);
    } catch (const _com_error& error) {
        last.Set(error.Error(), FailureReason(error));
    } catch (const CUserException&) {
        last.Set(E_FAIL, "the call was ended after a report");
    } catch (...) {
        last.Set(E_UNEXPECTED, "an unexpected failure ended the call");
    }
}

}  // namespace

bool InStatusMode() noexcept {
    return g_failureMode.load(std::memory_order_relaxed) == ZTD_FAILURE_STATUS;
}

// Call only inside a catch block: with no exception in flight, the bare `throw` ends the program.
// The reason is recorded before the mode is checked, so both modes leave it in `lastFailure`.
std::int32_t EndFailedCall(CFingerprintDatabase* store) {
    KeepCurrentFailure(store);
    if (!InStatusMode()) {
        throw;
    }
    return ZTD_STATUS_DATABASE_FAILURE;
}

bool RefusesChange(CFingerprintDatabase* store) noexcept {
    if (!InStatusMode() || store->hasOpenFailed == 0) {
        return false;
    }
    // The open's reason is copied back on each refusal, since a successful read in between clears
    // `lastFailure`.
    if (store->openFailure.empty()) {
        store->lastFailure.Set(E_FAIL, "the database was not opened");
    } else {
        store->lastFailure.Set(store->openFailure);
    }
    return true;
}

}  // namespace ztd::api

extern "C" ZTD_API int32_t ZTD_CALL ZTD_SetFailureMode(int32_t mode) {
    if (mode != ZTD_FAILURE_EXCEPTION && mode != ZTD_FAILURE_STATUS) {
        return ZTD_STATUS_INVALID_PARAMETERS;
    }
    ztd::api::g_failureMode.store(mode, std::memory_order_relaxed);
    return ZTD_STATUS_OK;
}
