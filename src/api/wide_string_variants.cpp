// The BSTR twins: convert texts, call the narrow function, hand out new BSTRs.
#include <optional>
#include <string>

#include "api/failure_mode.h"
#include "api/handle_table.h"
#include "platform/com/com_error.h"
#include "platform/com/text_conversion.h"
#include "ztdatabase.h"

using ztd::api::Guarded;

namespace {

// The narrow text of a BSTR input up to its first NUL; nothing for a null BSTR. The buffer
// is as long as the text needs: a connection string or a path may be long, and a user ID or
// memo that is too long reaches the narrow function's own check whole. Ill-formed text is
// converted all the same, as Windows does; throws _com_error when memory runs out.
class NarrowInput {
public:
    explicit NarrowInput(BSTR text) {
        if (text != nullptr) {
            text_ = NarrowFromWide(text);
        }
    }
    ~NarrowInput() {
        // It may be a password.
        if (text_) {
            text_->assign(text_->size(), '\0');
        }
    }
    NarrowInput(const NarrowInput&) = delete;
    NarrowInput& operator=(const NarrowInput&) = delete;

    const char* get() const { return text_ ? text_->c_str() : nullptr; }

private:
    std::optional<std::string> text_;
};

// A text output of a narrow function: its buffer (256 bytes hold the longest user ID, memo
// and status message), handed to the caller as a new BSTR afterwards.
class WideOutput {
public:
    explicit WideOutput(BSTR* target) : target_(target) { buffer_[0] = '\0'; }
    WideOutput(const WideOutput&) = delete;
    WideOutput& operator=(const WideOutput&) = delete;

    // The buffer for the narrow function; null when the caller passed no BSTR variable.
    char* buffer() { return target_ != nullptr ? buffer_ : nullptr; }

    // Stores a new BSTR of the text in the caller's variable; an empty text when the narrow
    // function wrote none. A BSTR that cannot be allocated leaves a null one. Throws
    // _com_error when memory for the conversion runs out.
    void HandOut() {
        if (target_ == nullptr) {
            return;
        }
        buffer_[sizeof buffer_ - 1] = '\0';
        const OleString wide = WideFromNarrow(buffer_);
        *target_ = SysAllocStringLen(wide.data(), static_cast<unsigned int>(wide.size()));
    }

private:
    BSTR* target_;
    char buffer_[256];
};

}  // namespace

extern "C" {

ZTD_API int32_t ZTD_CALL ZTD_Open_B(BSTR connectionString, BSTR userID, BSTR password,
                                    ZTD_HANDLE* handle) {
    return Guarded(nullptr, [&]() -> int32_t {
        const NarrowInput text(connectionString);
        const NarrowInput user(userID);
        const NarrowInput secret(password);
        return ZTD_Open(text.get(), user.get(), secret.get(), handle);
    });
}

ZTD_API int32_t ZTD_CALL ZTD_AddData_B(ZTD_HANDLE handle, BSTR userID, int32_t fingerIndex,
                                       const unsigned char* template1, uint32_t template1Size,
                                       const unsigned char* template2, uint32_t template2Size,
                                       BSTR memo) {
    return Guarded(ztd::api::StoreOf(handle), [&]() -> int32_t {
        const NarrowInput user(userID);
        const NarrowInput text(memo);
        return ZTD_AddData(handle, user.get(), fingerIndex, template1, template1Size, template2,
                           template2Size, text.get());
    });
}

ZTD_API int32_t ZTD_CALL ZTD_UpdateDataByUserInfo_B(
    ZTD_HANDLE handle, BSTR userID, int32_t fingerIndex, const unsigned char* template1,
    uint32_t template1Size, const unsigned char* template2, uint32_t template2Size, BSTR memo) {
    return Guarded(ztd::api::StoreOf(handle), [&]() -> int32_t {
        const NarrowInput user(userID);
        const NarrowInput text(memo);
        return ZTD_UpdateDataByUserInfo(handle, user.get(), fingerIndex, template1, template1Size,
                                        template2, template2Size, text.get());
    });
}

ZTD_API int32_t ZTD_CALL ZTD_UpdateDataBySerial_B(ZTD_HANDLE handle, int32_t serial,
                                                  const unsigned char* template1,
                                                  uint32_t template1Size,
                                                  const unsigned char* template2,
                                                  uint32_t template2Size, BSTR memo) {
    return Guarded(ztd::api::StoreOf(handle), [&]() -> int32_t {
        const NarrowInput text(memo);
        return ZTD_UpdateDataBySerial(handle, serial, template1, template1Size, template2,
                                      template2Size, text.get());
    });
}

ZTD_API int32_t ZTD_CALL ZTD_RemoveDataByUserID_B(ZTD_HANDLE handle, BSTR userID) {
    return Guarded(ztd::api::StoreOf(handle), [&]() -> int32_t {
        const NarrowInput user(userID);
        return ZTD_RemoveDataByUserID(handle, user.get());
    });
}

ZTD_API int32_t ZTD_CALL ZTD_RemoveDataByUserInfo_B(ZTD_HANDLE handle, BSTR userID,
                                                    int32_t fingerIndex) {
    return Guarded(ztd::api::StoreOf(handle), [&]() -> int32_t {
        const NarrowInput user(userID);
        return ZTD_RemoveDataByUserInfo(handle, user.get(), fingerIndex);
    });
}

ZTD_API int32_t ZTD_CALL ZTD_GetDataByIndex_B(ZTD_HANDLE handle, int32_t index, int32_t* serial,
                                              BSTR* userID, int32_t* fingerIndex,
                                              unsigned char* template1, uint32_t* template1Size,
                                              unsigned char* template2, uint32_t* template2Size,
                                              BSTR* memo) {
    return Guarded(ztd::api::StoreOf(handle), [&]() -> int32_t {
        WideOutput user(userID);
        WideOutput text(memo);
        const int32_t status =
            ZTD_GetDataByIndex(handle, index, serial, user.buffer(), fingerIndex, template1,
                               template1Size, template2, template2Size, text.buffer());
        user.HandOut();
        text.HandOut();
        return status;
    });
}

ZTD_API int32_t ZTD_CALL ZTD_GetDataByUserInfo_B(ZTD_HANDLE handle, BSTR userID,
                                                 int32_t fingerIndex, unsigned char* template1,
                                                 uint32_t* template1Size, unsigned char* template2,
                                                 uint32_t* template2Size, BSTR* memo) {
    return Guarded(ztd::api::StoreOf(handle), [&]() -> int32_t {
        const NarrowInput user(userID);
        WideOutput text(memo);
        const int32_t status =
            ZTD_GetDataByUserInfo(handle, user.get(), fingerIndex, template1, template1Size,
                                  template2, template2Size, text.buffer());
        text.HandOut();
        return status;
    });
}

ZTD_API int32_t ZTD_CALL ZTD_GetDataBySerial_B(ZTD_HANDLE handle, int32_t serial, BSTR* userID,
                                               int32_t* fingerIndex, unsigned char* template1,
                                               uint32_t* template1Size, unsigned char* template2,
                                               uint32_t* template2Size, BSTR* memo) {
    return Guarded(ztd::api::StoreOf(handle), [&]() -> int32_t {
        WideOutput user(userID);
        WideOutput text(memo);
        const int32_t status =
            ZTD_GetDataBySerial(handle, serial, user.buffer(), fingerIndex, template1,
                                template1Size, template2, template2Size, text.buffer());
        user.HandOut();
        text.HandOut();
        return status;
    });
}

ZTD_API int32_t ZTD_CALL ZTD_GetErrorString_B(int32_t status, BSTR* errorString) {
    return Guarded(nullptr, [&]() -> int32_t {
        WideOutput text(errorString);
        // A null variable still gets its status: the narrow function is given a buffer of ours.
        char unused[32];
        const int32_t result =
            ZTD_GetErrorString(status, text.buffer() != nullptr ? text.buffer() : unused);
        text.HandOut();
        return result;
    });
}

}  // extern "C"
