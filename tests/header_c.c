/* The public header is plain C: this compiles as C11 with every warning an error, and
 * links the shared library alone. */
#include <stdio.h>
#include <string.h>

#include "ztdatabase.h"

int main(void) {
    char message[26];
    static const OLECHAR hello[] = {'h', 'i', 0};
    BSTR text;
    int failures = 0;

    if (ZTD_GetErrorString(ZTD_STATUS_SAME_FINGER_EXISTS, message) != ZTD_STATUS_OK ||
        strcmp(message, "ERROR: Same finger exists") != 0) {
        fprintf(stderr, "ZTD_GetErrorString gave %s\n", message);
        ++failures;
    }
    text = SysAllocString(hello);
    if (text == NULL || SysStringLen(text) != 2) {
        fprintf(stderr, "SysAllocString failed\n");
        ++failures;
    }
    SysFreeString(text);
    return failures == 0 ? 0 : 1;
}
