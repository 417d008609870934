#include "platform/mfc/message_box.h"

#include <cstdio>
#include <mutex>

namespace {

std::mutex g_handlerMutex;
MessageHandler g_handler = nullptr;
void* g_context = nullptr;

void WriteToStandardError(void*, const char* text) {
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
}

}  // namespace

int AfxMessageBox(LPCSTR text, UINT, UINT) {
    MessageHandler handler;
    void* context;
    {
        std::lock_guard<std::mutex> lock(g_handlerMutex);
        handler = g_handler != nullptr ? g_handler : WriteToStandardError;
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
