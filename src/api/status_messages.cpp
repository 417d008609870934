/*
 * Turns a status into a fixed text by searching a constant table, with a fallback text for a
 * status that is not in it. The texts are measured at compile time, so the copy into the caller's
 * buffer needs no length check at run time as long as that buffer has the size the header asks
 * for.
 */
#include <cstddef>
#include <cstring>

#include "ztdatabase.h"

namespace {

struct StatusMessage {
    int32_t status;
    const char* text;
};

constexpr StatusMessage kStatusMessages[] = {
    {ZTD_STATUS_OK, "OK"},
    {ZTD_STATUS_ERROR, "ERROR"},
    {ZTD_STATUS_NOT_SUPPORTED, "ERROR: Not supported"},
    {ZTD_STATUS_INVALID_PARAMETERS, "ERROR: Invalid parameters"},
    {ZTD_STATUS_SAME_FINGER_EXISTS, "ERROR: Same finger exists"},
    {ZTD_STATUS_DATABASE_FAILURE, "ERROR: Database failure"},
};

constexpr const char* kUndefinedStatus = "Undefined status";

constexpr std::size_t TextSize(const char* text) {
    // Starts at 1 to count the NUL, so "OK" gives 3.
    std::size_t size = 1;
    while (*text++ != '\0') {
        ++size;
    }
    return size;
}

// Every text fits the buffer size that the header asks callers for.
constexpr bool AllFit() {
    for (const StatusMessage& message : kStatusMessages) {
        if (TextSize(message.text) > ZTD_STATUS_MESSAGE_BUFFER_SIZE) {
            return false;
        }
    }
    return TextSize(kUndefinedStatus) <= ZTD_STATUS_MESSAGE_BUFFER_SIZE;
}
static_assert(AllFit(), "a status message does not fit ZTD_STATUS_MESSAGE_BUFFER_SIZE");

}  // namespace

extern "C" ZTD_API int32_t ZTD_CALL ZTD_GetErrorString(int32_t status, char* errorString) {
    if (errorString == nullptr) {
        return ZTD_STATUS_INVALID_PARAMETERS;
    }
    const char* text = kUndefinedStatus;
    // Holds for a status not in the table: the caller still gets a text, but with
    // ZTD_STATUS_ERROR. Asking for ZTD_STATUS_ERROR itself finds its entry and returns
    // ZTD_STATUS_OK.
    int32_t result = ZTD_STATUS_ERROR;
    for (const StatusMessage& message : kStatusMessages) {
        if (message.status == status) {
            text = message.text;
            result = ZTD_STATUS_OK;
            break;
        }
    }
    // Copied as it stands, never used as a format; the bytes after the NUL stay.
    std::memcpy(errorString, text, std::strlen(text) + 1);
    return result;
}
