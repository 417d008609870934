#include "api/handle_table.h"

#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>

namespace ztd::api {

namespace {

struct HandleTable {
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, CFingerprintDatabase*> stores;
    // Handles are never used twice, so that a stale one cannot reach a newer store.
    std::uintptr_t next = 1;
};

HandleTable& Table() {
    // Never destroyed: a host may close its stores from its own static destructors.
    static HandleTable* table = new HandleTable();
    return *table;
}

}  // namespace

ZTD_HANDLE RegisterStore(CFingerprintDatabase* store) noexcept {
    HandleTable& table = Table();
    const std::lock_guard<std::mutex> lock(table.mutex);
    // After a wrap (2^32 opens in one 32-bit process), values still held are skipped.
    while (table.next == 0 || table.stores.count(table.next) != 0) {
        ++table.next;
    }
    try {
        table.stores.emplace(table.next, store);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return reinterpret_cast<ZTD_HANDLE>(table.next++);
}

CFingerprintDatabase* StoreOf(ZTD_HANDLE handle) noexcept {
    if (handle == nullptr) {
        return nullptr;
    }
    HandleTable& table = Table();
    const std::lock_guard<std::mutex> lock(table.mutex);
    const auto found = table.stores.find(reinterpret_cast<std::uintptr_t>(handle));
    return found != table.stores.end() ? found->second : nullptr;
}

void UnregisterStore(ZTD_HANDLE handle) noexcept {
    HandleTable& table = Table();
    const std::lock_guard<std::mutex> lock(table.mutex);
    table.stores.erase(reinterpret_cast<std::uintptr_t>(handle));
}

}  // namespace ztd::api
