/*
 * Gives the exceptions their texts through one shared writer and throws them by value, so a
 * handler catches the object, not a pointer.
 */
#include "platform/mfc/exception.h"

#include <cstdio>

namespace {

BOOL WriteText(const char* text, LPSTR error, UINT maxError, UINT* helpContext) {
    if (helpContext != nullptr) {
        *helpContext = 0;
    }
    // With `maxError` 5, "Out of memory." becomes "Out " and its NUL; the result still depends on
    // the whole text.
    if (error != nullptr && maxError != 0) {
        std::snprintf(error, maxError, "%s", text);
    }
    return text[0] != '\0' ? TRUE : FALSE;
}

}  // namespace

BOOL CException::GetErrorMessage(LPSTR error, UINT maxError, UINT* helpContext) const {
    return WriteText("", error, maxError, helpContext);
}

BOOL CMemoryException::GetErrorMessage(LPSTR error, UINT maxError, UINT* helpContext) const {
    return WriteText("Out of memory.", error, maxError, helpContext);
}

void AfxThrowUserException() {
    throw CUserException();
}

void AfxThrowMemoryException() {
    throw CMemoryException();
}
