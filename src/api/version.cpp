#include <cstdint>

#include "db/fingerprint_record.h"
#include "ztdatabase.h"

// The header promises callers these buffer sizes; the records are laid out with the
// library's own, and the two must not drift apart.
static_assert(ZTD_USER_ID_BUFFER_SIZE == kUserIDBufferSize, "user ID buffer sizes differ");
static_assert(ZTD_MEMO_BUFFER_SIZE == kMemoBufferSize, "memo buffer sizes differ");
static_assert(ZTD_TEMPLATE_BUFFER_SIZE == kTemplateBufferSize, "template buffer sizes differ");

// Each part has three digits of the number; a larger one would make two versions share it.
static_assert(ZTD_VERSION_MINOR < 1000 && ZTD_VERSION_PATCH < 1000,
              "a version part outgrows ZTD_VERSION_NUMBER");

// The number as this library was compiled, not as the caller's header says.
extern "C" ZTD_API int32_t ZTD_CALL ZTD_GetVersion(void) {
    return ZTD_VERSION_NUMBER;
}
