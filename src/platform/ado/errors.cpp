#include "platform/ado/errors.h"

#include "platform/com/text_conversion.h"

namespace ztd::ado {

HRESULT Fail(HRESULT hr, const char* source, const std::string& description) {
    OleString wideSource;
    OleString wideDescription;
    try {
        wideSource = WideFromNarrow(source);
        wideDescription = WideFromNarrow(description.c_str());
    } catch (...) {
        // A text that cannot be converted is left out; the failure still reaches the caller.
    }
    ICreateErrorInfo* create = nullptr;
    if (FAILED(CreateErrorInfo(&create))) {
        return hr;
    }
    create->SetSource(const_cast<LPOLESTR>(wideSource.c_str()));
    create->SetDescription(const_cast<LPOLESTR>(wideDescription.c_str()));
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
        SetErrorInfo(0, info);
        info->Release();
    }
    create->Release();
    return hr;
}

}  // namespace ztd::ado
