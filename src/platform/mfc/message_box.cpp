#include "platform/mfc/message_box.h"

#include <cstdio>
#include <mutex>

namespace {

std::mutex g_handlerMutex;
MessageHandler g_handler = nullptr;
void* g_context = nullptr;

#if defined(_WIN32)
// The user sees the report in a box with an OK button, as a Windows program shows it.
void ShowDefault(void*, const char* text) {
    MessageBoxA(nullptr, text, "ZTDatabase", MB_OK);
}
#else
void ShowDefault(void*, const char* text) {
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
}
#endif

}  // namespace

int AfxMessageBox(LPCSTR text, UINT, UINT) {
    MessageHandler handler;
    void* context;
    {
        std::lock_guard<std::mutex> lock(g_handlerMutex);
        handler = g_handler != nullptr ? g_handler : ShowDefault;
        context = g_context;
    }
    // Outside the lock, so that a handler may itself replace the handler.
    handler(context, text != nullptr ? text : "");
    return IDOK;
}

void SetMessageHandler(MessageHandler handler, void* context) {
    std::lock_guard<std::mutex> lock(g_handlerMutex);
    g_handler = handler;
    g_context = handler != nullptr ? context : nullptr;
}
