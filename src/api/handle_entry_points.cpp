#include "api/handle_entry_points.h"

#include <new>

#include "api/failure_mode.h"
#include "api/handle_table.h"
#include "platform/com/coinit.h"
#include "store/fingerprint_database.h"
#include "ztdatabase.h"

std::int32_t g_comInitialized = 0;

extern "C" ZTD_API int32_t ZTD_CALL ZTD_Open(const char* connectionString, const char* userID,
                                             const char* password, ZTD_HANDLE* handle) {
    if (g_comInitialized == 0) {
        CoInitialize(nullptr);
        g_comInitialized = 1;
    }
    if (connectionString == nullptr || handle == nullptr) {
        return ZTD_STATUS_INVALID_PARAMETERS;
    }
    CFingerprintDatabase* store = new (std::nothrow) CFingerprintDatabase();
    if (store == nullptr) {
        return ZTD_STATUS_ERROR;
    }
    const ZTD_HANDLE registered = ztd::api::RegisterStore(store);
    if (registered == nullptr) {
        delete store;
        return ZTD_STATUS_ERROR;
    }
    // Handed out before the open, so that the caller holds it whatever the open does.
    *handle = registered;
    return ztd::api::Guarded(store, [&] {
        return store->Open(connectionString, userID, password) == 1 ? ZTD_STATUS_OK
                                                                    : ZTD_STATUS_ERROR;
    });
}

extern "C" ZTD_API int32_t ZTD_CALL ZTD_Close(ZTD_HANDLE handle) {
    CFingerprintDatabase* store = ztd::api::StoreOf(handle);
    if (store == nullptr) {
        return ZTD_STATUS_INVALID_PARAMETERS;  // null, closed already, or never handed out
    }
    // A close that fails keeps the store: its handle stays valid, to be closed again.
    const int32_t closed = ztd::api::Guarded(store, [&] {
        store->Close();
        return ZTD_STATUS_OK;
    });
    if (closed != ZTD_STATUS_OK) {
        return closed;
    }
    ztd::api::UnregisterStore(handle);
    delete store;
    if (g_comInitialized != 0) {
        CoUninitialize();
        g_comInitialized = 0;
    }
    return ZTD_STATUS_OK;
}
