// The handles that the library has handed out and not yet closed. A handle is a number the
// table gives, never the store's address: a handle closed twice, never opened or made up
// is refused by a lookup here, and never read through.
#pragma once

#include "store/fingerprint_database.h"
#include "ztdatabase.h"

namespace ztd::api {

// A new handle for `store`; null when the table cannot grow (memory).
ZTD_HANDLE RegisterStore(CFingerprintDatabase* store) noexcept;

// The store of a live handle, or null for any other value.
CFingerprintDatabase* StoreOf(ZTD_HANDLE handle) noexcept;

// Forgets `handle`: from here on StoreOf refuses it. The store is the caller's to free.
void UnregisterStore(ZTD_HANDLE handle) noexcept;

}  // namespace ztd::api
