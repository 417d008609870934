// How the store calls the data-access component: every HRESULT is tested, and a failure
// is raised as a _com_error, with the thread's error information where the interface
// leaves it.
#pragma once

#include <string>

#include "platform/ado/ado.h"
#include "platform/com/com_error.h"

// A failed method of `iid` on `object` raises its error with the error information.
inline void CheckMethod(HRESULT hr, IUnknown* object, REFIID iid) {
    if (FAILED(hr)) {
        _com_issue_errorex(hr, object, iid);
    }
}

// A failed creation, QueryInterface or binding call raises its HRESULT alone.
inline void CheckCall(HRESULT hr) {
    if (FAILED(hr)) {
        _com_issue_error(hr);
    }
}

// The interface pointer itself; an unset one raises E_POINTER.
template <typename Interface>
Interface* Required(Interface* pointer) {
    if (pointer == nullptr) {
        _com_issue_error(E_POINTER);
    }
    return pointer;
}

// Creates a data-access object of `clsid`, runs it, and sets `object` to its `iid`
// interface. Throws _com_error.
template <typename Interface>
void CreateObject(REFCLSID clsid, REFIID iid, Interface*& object) {
    using namespace ztd::ado;  // CLSCTX_ALL is ours on Linux and the system's on Windows
    IUnknown* unknown = nullptr;
    CheckCall(ztd::ado::CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown,
                                         reinterpret_cast<void**>(&unknown)));
    HRESULT hr = ztd::ado::OleRun(unknown);
    if (SUCCEEDED(hr)) {
        hr = unknown->QueryInterface(iid, reinterpret_cast<void**>(&object));
    }
    unknown->Release();
    CheckCall(hr);
}

// Releases an owning interface pointer and sets it to null.
template <typename Interface>
void ReleaseInterface(Interface*& pointer) {
    if (pointer != nullptr) {
        pointer->Release();
        pointer = nullptr;
    }
}

// A narrow text as a BSTR for the length of one call; null for a null text.
class CallText {
public:
    explicit CallText(const char* text);
    explicit CallText(const std::string& text) : CallText(text.c_str()) {}
    ~CallText();
    CallText(const CallText&) = delete;
    CallText& operator=(const CallText&) = delete;

    operator BSTR() const { return bstr_; }

private:
    BSTR bstr_ = nullptr;
};
