// ZTD_SetMessageHandler: routes reports to the host's own function.
#include <memory>
#include <mutex>
#include <vector>

#include "api/failure_mode.h"
#include "platform/mfc/message_box.h"
#include "ztdatabase.h"

namespace {

struct Route {
    ZTD_MessageHandler handler;
    void* context;
};

void Deliver(void* route, const char* text) {
    const Route* target = static_cast<const Route*>(route);
    target->handler(target->context, text);
}

// Routes live as long as the library: a report on another thread may still be using the
// one just replaced. Hosts set a handler a handful of times.
std::mutex g_routesMutex;
std::vector<std::unique_ptr<Route>> g_routes;

}  // namespace

extern "C" ZTD_API void ZTD_CALL ZTD_SetMessageHandler(ZTD_MessageHandler handler, void* context) {
    if (handler == nullptr) {
        SetMessageHandler(nullptr, nullptr);
        return;
    }
    try {
        std::lock_guard<std::mutex> lock(g_routesMutex);
        g_routes.push_back(std::make_unique<Route>(Route{handler, context}));
        SetMessageHandler(&Deliver, g_routes.back().get());
    } catch (...) {
        // Out of memory: the handler stays as it was. Nothing may leave the call in status
        // mode; in exception mode it ends as it always has.
        if (!ztd::api::InStatusMode()) {
            throw;
        }
    }
}
