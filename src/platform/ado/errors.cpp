#include "platform/ado/errors.h"

#include "platform/com/text_conversion.h"

namespace ztd::ado {

HRESULT Fail(HRESULT hr, const char* source, const std::string& description) {
    std::u16string wideSource;
    std::u16string wideDescription;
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
    create->SetSource(wideSource.c_str());
    create->SetDescription(wideDescription.c_str());
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
        SetErrorInfo(0, info);
        info->Release();
    }
    create->Release();
    return hr;
}

}  // namespace ztd::ado
