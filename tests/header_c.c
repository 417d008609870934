/* The public header is plain C: this compiles as C11 with every warning an error, and
 * links the shared library alone. */
#include <stdio.h>
#include <string.h>

#include "ztdatabase.h"

int main(void) {
    char message[ZTD_STATUS_MESSAGE_BUFFER_SIZE];
    char version[32];
    static const OLECHAR hello[] = {'h', 'i', 0};
    BSTR text;
    int failures = 0;

    if (ZTD_GetErrorString(ZTD_STATUS_SAME_FINGER_EXISTS, message) != ZTD_STATUS_OK ||
        strcmp(message, "ERROR: Same finger exists") != 0) {
        fprintf(stderr, "ZTD_GetErrorString gave %s\n", message);
        ++failures;
    }
    /* The shared library is the one this header describes. */
    if (ZTD_GetVersion() != ZTD_VERSION_NUMBER) {
        fprintf(stderr, "ZTD_GetVersion gave %ld, the header says %ld\n", (long)ZTD_GetVersion(),
                (long)ZTD_VERSION_NUMBER);
        ++failures;
    }
    snprintf(version, sizeof version, "%d.%d.%d", ZTD_VERSION_MAJOR, ZTD_VERSION_MINOR,
             ZTD_VERSION_PATCH);
    if (strcmp(version, ZTD_VERSION_STRING) != 0) {
        fprintf(stderr, "ZTD_VERSION_STRING is %s, its parts make %s\n", ZTD_VERSION_STRING,
                version);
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
