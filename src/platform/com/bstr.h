// BSTRs with the Windows layout: a block from the C heap holding a 32-bit byte length, the
// UTF-16 characters and a 16-bit NUL; the BSTR points at the first character.
// SysAllocString, SysAllocStringLen, SysFreeString and SysStringLen are exported and
// declared in the public header.
#pragma once

#include "platform/win32/types.h"
#include "ztdatabase_platform.h"

#if !defined(_WIN32)
// The number of bytes of a BSTR, from its length prefix; 0 for null.
UINT SysStringByteLen(BSTR text);
#endif
