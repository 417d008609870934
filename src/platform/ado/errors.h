// How the layer's objects fail: an HRESULT, with error information left for the thread.
#pragma once

#include <new>
#include <string>

#include "platform/ado/provider.h"
#include "platform/com/com_error.h"

namespace ztd::ado {

// Source of the errors that the layer's objects raise themselves.
inline constexpr const char* kLayerSource = "ZTDatabase data access";

// `text` with every occurrence of `password` (when not empty) replaced: no description or
// failure text may show a password, whatever an engine put in it.
std::string WithoutPassword(std::string text, const char* password);

// Leaves error information with `source` and `description` for the thread; returns `hr`.
HRESULT Fail(HRESULT hr, const char* source, const std::string& description);

// Runs `body`, which returns an HRESULT or throws; a thrown failure becomes its HRESULT with
// error information from `source`. Clears the thread's error information first, so that
// what a caller finds after a failure belongs to that failure.
template <typename Body>
HRESULT Guarded(const char* source, Body&& body) noexcept {
    SetErrorInfo(0, nullptr);
    try {
        return body();
    } catch (const ProviderError& error) {
        return Fail(error.hr(), source, error.description());
    } catch (const _com_error& error) {
        const char* text = error.ErrorMessage();
        return Fail(error.Error(), source, text != nullptr ? text : "");
    } catch (const std::bad_alloc&) {
        return Fail(E_OUTOFMEMORY, source, "Out of memory.");
    }
}

}  // namespace ztd::ado
