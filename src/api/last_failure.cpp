// ZTD_GetLastFailure and its BSTR twin: what the last failure on a handle was.
#include <cstring>
#include <string>

#include "api/failure_mode.h"
#include "api/handle_table.h"
#include "platform/com/text_conversion.h"
#include "store/fingerprint_database.h"
#include "ztdatabase.h"

namespace {

// The length of the longest start of `text` that fits `limit` bytes without cutting a
// character in two.
std::size_t CutLength(const std::string& text, std::size_t limit) {
    return text.size() <= limit ? text.size() : WholeCharactersLength(text.data(), limit);
}

}  // namespace

extern "C" {

ZTD_API int32_t ZTD_CALL ZTD_GetLastFailure(ZTD_HANDLE handle, int32_t* code, char* text,
                                            int32_t textSize) {
    const CFingerprintDatabase* store = ztd::api::StoreOf(handle);
    if (store == nullptr || textSize < 0) {
        return ZTD_STATUS_INVALID_PARAMETERS;
    }
    const FailureRecord& last = store->lastFailure;
    if (code != nullptr) {
        *code = static_cast<int32_t>(last.code);
    }
    if (text != nullptr && textSize > 0) {
        const std::size_t length = CutLength(last.text, static_cast<std::size_t>(textSize) - 1);
        std::memcpy(text, last.text.data(), length);
        text[length] = '\0';
    }
    return ZTD_STATUS_OK;
}

ZTD_API int32_t ZTD_CALL ZTD_GetLastFailure_B(ZTD_HANDLE handle, int32_t* code, BSTR* text) {
    const CFingerprintDatabase* store = ztd::api::StoreOf(handle);
    if (store == nullptr) {
        return ZTD_STATUS_INVALID_PARAMETERS;
    }
    if (code != nullptr) {
        *code = static_cast<int32_t>(store->lastFailure.code);
    }
    if (text == nullptr) {
        return ZTD_STATUS_OK;
    }
    // Not kept as the store's failure if it fails (for want of memory): it is no failure
    // of the store's.
    return ztd::api::Guarded(nullptr, [&] {
        const OleString wide = WideFromNarrow(store->lastFailure.text.c_str());
        *text = SysAllocStringLen(wide.data(), static_cast<unsigned int>(wide.size()));
        return ZTD_STATUS_OK;
    });
}

}  // extern "C"
