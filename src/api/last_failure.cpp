// ZTD_GetLastFailure and its BSTR twin: what the last failure on a handle was.
#include <cstring>
#include <string>

#include "api/failure_mode.h"
#include "platform/com/text_conversion.h"
#include "store/fingerprint_database.h"
#include "ztdatabase.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

// The length of the longest start of `text` that fits `limit` bytes without cutting a
// character in two.
std::size_t CutLength(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) {
        return text.size();
    }
#if defined(_WIN32)
    // Narrow texts are in the ANSI code page, which may have characters of two bytes.
    const char* start = text.c_str();
    const char* end = start;
    while (*end != '\0') {
        const char* next = CharNextExA(CP_ACP, end, 0);
        if (next == end || static_cast<std::size_t>(next - start) > limit) {
            break;
        }
        end = next;
    }
    return static_cast<std::size_t>(end - start);
#else
    // UTF-8: a cut falls before a lead byte, never on a continuation byte.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return cut;
#endif
}

}  // namespace

extern "C" {

ZTD_API int32_t ZTD_CALL ZTD_GetLastFailure(ZTD_HANDLE handle, int32_t* code, char* text,
                                            int32_t textSize) {
    if (handle == nullptr || textSize < 0) {
        return ZTD_STATUS_INVALID_PARAMETERS;
    }
    const FailureRecord& last = reinterpret_cast<CFingerprintDatabase*>(handle)->lastFailure;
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
    if (handle == nullptr) {
        return ZTD_STATUS_INVALID_PARAMETERS;
    }
    CFingerprintDatabase* store = reinterpret_cast<CFingerprintDatabase*>(handle);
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
