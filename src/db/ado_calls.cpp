#include "ado_calls.h"

#include <algorithm>
#include <cstring>

#include "platform/com/bstr.h"
#include "platform/com/text_conversion.h"

CallText::CallText(const char* text) {
    if (text == nullptr) {
        return;
    }
    OleString wide = WideFromNarrow(text);
    bstr_ = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    // The text may be a password: no copy of it outlives the call.
    std::fill(wide.begin(), wide.end(), OLECHAR{});
    if (bstr_ == nullptr) {
        _com_issue_error(E_OUTOFMEMORY);
    }
}

CallText::~CallText() {
    if (bstr_ != nullptr) {
        std::memset(bstr_, 0, SysStringByteLen(bstr_));
        SysFreeString(bstr_);
    }
}
