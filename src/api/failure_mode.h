// How a failure of the database layer ends an exported call: with the user exception (the
// default) or, in status mode, with ZTD_STATUS_DATABASE_FAILURE. Either way the failure is
// kept on the store for ZTD_GetLastFailure.
#pragma once

#include <cstdint>

#include "store/fingerprint_database.h"
#include "ztdatabase.h"

namespace ztd::api {

// True while the process is in ZTD_FAILURE_STATUS mode.
bool InStatusMode() noexcept;

// Ends a call that an exception is ending; called only inside a catch block. Keeps what
// went wrong on `store` (when not null), then rethrows the exception in exception mode or
// returns ZTD_STATUS_DATABASE_FAILURE in status mode.
std::int32_t EndFailedCall(CFingerprintDatabase* store);

// Runs `body`, the whole of an exported function, which returns its status. A status of
// ZTD_STATUS_OK clears the store's last failure; an exception ends the call as
// EndFailedCall says.
template <typename Body>
std::int32_t Guarded(CFingerprintDatabase* store, Body&& body) {
    try {
        const std::int32_t status = body();
        if (status == ZTD_STATUS_OK && store != nullptr) {
            store->lastFailure.Clear();
        }
        return status;
    } catch (...) {
        return EndFailedCall(store);
    }
}

// In status mode, a change to a store whose open failed is refused rather than made to a
// list that no table keeps: true, with the open's failure as the store's last failure.
bool RefusesChange(CFingerprintDatabase* store) noexcept;

}  // namespace ztd::api
