/*
 * Keeps failure details in a reference-counted object and passes them on through a slot that each
 * thread has of its own. The failing side creates an object, fills it through ICreateErrorInfo,
 * queries it for IErrorInfo and stores that with SetErrorInfo; GetErrorInfo then moves it out to
 * the caller. Texts are copied on the way in and on the way out, so neither side shares the
 * object's strings.
 */
#include "platform/com/error_info.h"

#include <atomic>
#include <new>

namespace {

// Both faces of one error information object.
class CErrorInfo final : public IErrorInfo, public ICreateErrorInfo {
public:
    CErrorInfo() = default;
    CErrorInfo(const CErrorInfo&) = delete;
    CErrorInfo& operator=(const CErrorInfo&) = delete;

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        // Both bases contain an IUnknown, so one has to be picked; using the same face each time
        // lets callers compare IUnknown pointers to tell whether two interfaces are one object.
        if (iid == IID_IUnknown || iid == IID_IErrorInfo) {
            *object = static_cast<IErrorInfo*>(this);
        } else if (iid == IID_ICreateErrorInfo) {
            *object = static_cast<ICreateErrorInfo*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override {
        // The count is kept in a local because the member is gone after the delete.
        const ULONG left = --references_;
        if (left == 0) {
            delete this;
        }
        return left;
    }

    HRESULT GetGUID(GUID* guid) override {
        if (guid == nullptr) {
            return E_INVALIDARG;
        }
        *guid = guid_;
        return S_OK;
    }
    HRESULT GetSource(BSTR* source) override { return Copy(source_, source); }
    HRESULT GetDescription(BSTR* description) override { return Copy(description_, description); }

    HRESULT SetGUID(REFIID guid) override {
        guid_ = guid;
        return S_OK;
    }
    HRESULT SetSource(LPCOLESTR source) override { return Replace(source_, source); }
    HRESULT SetDescription(LPCOLESTR description) override {
        return Replace(description_, description);
    }

private:
    // Private, so that outside code cannot destroy the object except through Release.
    ~CErrorInfo() {
        SysFreeString(source_);
        SysFreeString(description_);
    }

    static HRESULT Copy(BSTR from, BSTR* to) {
        if (to == nullptr) {
            return E_INVALIDARG;
        }
        *to = nullptr;
        // A text that was never set is a success with a null result, which callers must tell apart
        // from E_OUTOFMEMORY.
        if (from == nullptr) {
            return S_OK;
        }
        *to = SysAllocStringLen(from, SysStringLen(from));
        return *to != nullptr ? S_OK : E_OUTOFMEMORY;
    }

    static HRESULT Replace(BSTR& field, LPCOLESTR text) {
        BSTR copy = nullptr;
        // Copied before the old text is freed: a failed allocation leaves the field as it was, and
        // `text` may even be the field's own string.
        if (text != nullptr && (copy = SysAllocString(text)) == nullptr) {
            return E_OUTOFMEMORY;
        }
        SysFreeString(field);
        field = copy;
        return S_OK;
    }

    // Starts at 1 for the creator, so CreateErrorInfo hands the object out without AddRef.
    std::atomic<ULONG> references_{1};
    GUID guid_{};
    BSTR source_ = nullptr;
    BSTR description_ = nullptr;
};

// The thread's error information, released when the thread ends.
struct ThreadErrorInfo {
    ThreadErrorInfo() = default;
    ThreadErrorInfo(const ThreadErrorInfo&) = delete;
    ThreadErrorInfo& operator=(const ThreadErrorInfo&) = delete;
    ~ThreadErrorInfo() {
        if (info != nullptr) {
            info->Release();
        }
    }
    IErrorInfo* info = nullptr;
};

thread_local ThreadErrorInfo t_errorInfo;

}  // namespace

HRESULT CreateErrorInfo(ICreateErrorInfo** info) {
    if (info == nullptr) {
        return E_INVALIDARG;
    }
    *info = nullptr;
    CErrorInfo* created = new (std::nothrow) CErrorInfo();
    if (created == nullptr) {
        return E_OUTOFMEMORY;
    }
    *info = created;
    return S_OK;
}

HRESULT SetErrorInfo(ULONG, IErrorInfo* info) {
    // Taken before the previous object is released, so setting the same object again cannot
    // destroy it.
    if (info != nullptr) {
        info->AddRef();
    }
    IErrorInfo* previous = t_errorInfo.info;
    t_errorInfo.info = info;
    // Released only after the slot holds the new pointer, as the release may destroy the object
    // and run code that uses the slot.
    if (previous != nullptr) {
        previous->Release();
    }
    return S_OK;
}

HRESULT GetErrorInfo(ULONG, IErrorInfo** info) {
    if (info == nullptr) {
        return E_INVALIDARG;
    }
    *info = t_errorInfo.info;
    // The slot's reference moves to the caller, so the count stays the same and a second call
    // finds S_FALSE.
    t_errorInfo.info = nullptr;
    return *info != nullptr ? S_OK : S_FALSE;
}
