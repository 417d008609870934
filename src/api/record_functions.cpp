// The exported record functions: parameter checks, then one store operation or a read
// of the record list, then a status.
#include <cstring>
#include <utility>
#include <vector>

#include "api/failure_mode.h"
#include "api/handle_table.h"
#include "api/record_batches.h"
#include "store/fingerprint_database.h"
#include "ztdatabase.h"

using ztd::api::Guarded;
using ztd::api::RefusesChange;
using ztd::api::StoreOf;

namespace {

// Longer values are refused rather than cut short: a cut user ID would name another user.
bool Fits(const char* userID, const unsigned char* template1, uint32_t template1Size,
          const unsigned char* template2, uint32_t template2Size, const char* memo) {
    // The limits themselves live in the store's class, so this check and the record layout share
    // one rule. Callers pass null or size 0 for the parts they do not have, and those parts must
    // not count as too long.
    return CFingerprintDatabase::FitsRecord(userID, template1, template1Size, template2,
                                            template2Size, memo);
}

// Checks a user ID alone: with null templates of size 0 and a null memo, only the ID can make the
// check fail. A null ID is not refused here, so callers test for it themselves.
bool UserFits(const char* userID) {
    return Fits(userID, nullptr, 0, nullptr, 0, nullptr);
}

// The buffer and its size variable go together: if either is null, neither is written, because
// bytes without a length would be no use to the caller. A caller therefore cannot ask for the size
// alone.
void CopyTemplate(const uint8_t* source, uint32_t size, unsigned char* buffer,
                  uint32_t* bufferSize) {
    if (buffer == nullptr || bufferSize == nullptr) {
        return;
    }
    // An empty template leaves the buffer's old bytes in place; the size of 0 written below is
    // what tells the caller that there is none.
    if (size != 0) {
        std::memcpy(buffer, source, size);
    }
    *bufferSize = size;
}

// Hands out the fields of `record` to every output that is not null.
void CopyOut(const FingerprintRecord& record, int32_t* serial, char* userID, int32_t* fingerIndex,
             unsigned char* template1, uint32_t* template1Size, unsigned char* template2,
             uint32_t* template2Size, char* memo) {
    if (serial != nullptr) {
        *serial = record.serial;
    }
    if (userID != nullptr) {
        // Copies the text and its NUL only, so "ab" writes 3 bytes and the rest of the caller's
        // buffer keeps what it held. No size is passed in, so the buffer must be able to hold the
        // longest ID.
        std::memcpy(userID, record.userID, std::strlen(record.userID) + 1);
    }
    if (fingerIndex != nullptr) {
        *fingerIndex = record.fingerIndex;
    }
    CopyTemplate(record.template1, record.template1Size, template1, template1Size);
    CopyTemplate(record.template2, record.template2Size, template2, template2Size);
    if (memo != nullptr) {
        // The length only decides whether there is a memo; the copy itself stops at the first NUL.
        // A record without a memo gives an empty text, so the caller never reads a stale buffer.
        if (record.memoLength != 0) {
            std::memcpy(memo, record.memo, std::strlen(record.memo) + 1);
        } else {
            memo[0] = '\0';
        }
    }
}

// Turns the store's result, where 0 means not done, into an exported status. As ZTD_STATUS_ERROR
// is not ZTD_STATUS_OK, Guarded then leaves the store's last failure as it was.
int32_t Status(int32_t result) {
    return result != 0 ? ZTD_STATUS_OK : ZTD_STATUS_ERROR;
}

// The end of a call that reads the list: nothing there can fail, and success clears the
// store's last failure.
int32_t Succeeded(CFingerprintDatabase* store) {
    store->lastFailure.Clear();
    return ZTD_STATUS_OK;
}

// A call that reaches the table: guarded like every call, and in status mode refused on a
// store whose open failed.
template <typename Body>
int32_t TableCall(CFingerprintDatabase* store, Body&& body) {
    return Guarded(store, [&]() -> int32_t {
        if (RefusesChange(store)) {
            return ZTD_STATUS_DATABASE_FAILURE;
        }
        return body();
    });
}

// A change of records: refused on a read-only store before anything is touched, with no
// report, since the caller asked for such a store; otherwise a call to the table.
template <typename Body>
int32_t Change(CFingerprintDatabase* store, Body&& body) {
    if (store->isReadOnly()) {
        return ZTD_STATUS_NOT_SUPPORTED;
    }
    return TableCall(store, std::forward<Body>(body));
}

}  // namespace

extern "C" {

ZTD_API int32_t ZTD_CALL ZTD_AddData(ZTD_HANDLE handle, const char* userID, int32_t fingerIndex,
                                     const unsigned char* template1, uint32_t template1Size,
                                     const unsigned char* template2, uint32_t template2Size,
                                     const char* memo) {
    CFingerprintDatabase* store = StoreOf(handle);
    if (store == nullptr || userID == nullptr ||
        !Fits(userID, template1, template1Size, template2, template2Size, memo)) {
        return ZTD_STATUS_INVALID_PARAMETERS;
    }
    return Change(store, [&]() -> int32_t {
        if (store->FindByUserInfo(userID, fingerIndex) >= 0) {
            return ZTD_STATUS_SAME_FINGER_EXISTS;
        }
        return store->AddRecord(userID, fingerIndex, template1, template1Size, template2,
                                template2Size, memo) == CFingerprintDatabase::kAddedElsewhere
                   ? ZTD_STATUS_SAME_FINGER_EXISTS
                   : ZTD_STATUS_OK;
    });
}

ZTD_API int32_t ZTD_CALL ZTD_UpdateDataByUserInfo(ZTD_HANDLE handle, const char* userID,
                                                  int32_t fingerIndex,
                                                  const unsigned char* template1,
                                                  uint32_t template1Size,
                                                  const unsigned char* template2,
                                                  uint32_t template2Size, const char* memo) {
    CFingerprintDatabase* store = StoreOf(handle);
    if (store == nullptr || userID == nullptr ||
        !Fits(userID, template1, template1Size, template2, template2Size, memo)) {
        return ZTD_STATUS_INVALID_PARAMETERS;
    }
    // The key only selects the record here; the new values are the templates and the memo. A
    // result of 0 from the store ends as ZTD_STATUS_ERROR, while an exception ends as Guarded
    // decides.
    return Change(store, [&] {
        return Status(store->UpdateByUserInfo(userID, fingerIndex, template1, template1Size,
                                              template2, template2Size, memo));
    });
}

ZTD_API int32_t ZTD_CALL ZTD_UpdateDataBySerial(ZTD_HANDLE handle, int32_t serial,
                                                const unsigned char* template1,
                                                uint32_t template1Size,
                                                const unsigned char* template2,
                                                uint32_t template2Size, const char* memo) {
    CFingerprintDatabase* store = StoreOf(handle);
    // The serial selects the record, so there is no user ID to measure and null stands in its
    // place.
    if (store == nullptr ||
        !Fits(nullptr, template1, template1Size, template2, template2Size, memo)) {
        return ZTD_STATUS_INVALID_PARAMETERS;
    }
    return Change(store, [&] {
        return Status(store->UpdateBySerial(serial, template1, template1Size, template2,
                                            template2Size, memo));
    });
}

ZTD_API int32_t ZTD_CALL ZTD_RemoveDataByUserID(ZTD_HANDLE handle, const char* userID) {
    CFingerprintDatabase* store = StoreOf(handle);
    // The null test is needed beside UserFits, which lets a null ID through.
    if (store == nullptr || userID == nullptr || !UserFits(userID)) {
        return ZTD_STATUS_INVALID_PARAMETERS;
    }
    return Change(store, [&] { return Status(store->RemoveByUserID(userID)); });
}

ZTD_API int32_t ZTD_CALL ZTD_RemoveDataByUserInfo(ZTD_HANDLE handle, const char* userID,
                                                  int32_t fingerIndex) {
    CFingerprintDatabase* store = StoreOf(handle);
    if (store == nullptr || userID == nullptr || !UserFits(userID)) {
        return ZTD_STATUS_INVALID_PARAMETERS;
    }
    // Narrower than ZTD_RemoveDataByUserID: the finger index is passed on as well, so the ID alone
    // does not decide what goes.
    return Change(store, [&] { return Status(store->RemoveByUserInfo(userID, fingerIndex)); });
}

ZTD_API int32_t ZTD_CALL ZTD_RemoveDataBySerial(ZTD_HANDLE handle, int32_t serial) {
    CFingerprintDatabase* store = StoreOf(handle);
    if (store == nullptr) {
        return ZTD_STATUS_INVALID_PARAMETERS;
    }
    // The serial is passed on without a range check; a value the store reports as 0 comes back as
    // ZTD_STATUS_ERROR.
    return Change(store, [&] { return Status(store->RemoveBySerial(serial)); });
}

ZTD_API int32_t ZTD_CALL ZTD_RemoveAllData(ZTD_HANDLE handle) {
    CFingerprintDatabase* store = StoreOf(handle);
    if (store == nullptr) {
        return ZTD_STATUS_INVALID_PARAMETERS;
    }
    // The store's call gives no result to test, so unlike the other removals this one cannot end
    // in ZTD_STATUS_ERROR: it succeeds, is refused, or ends by an exception.
    return Change(store, [&] {
        store->RemoveAllRecords();
        return int32_t{ZTD_STATUS_OK};
    });
}

ZTD_API int32_t ZTD_CALL ZTD_Refresh(ZTD_HANDLE handle, int32_t* changes) {
    CFingerprintDatabase* store = StoreOf(handle);
    if (store == nullptr) {
        return ZTD_STATUS_INVALID_PARAMETERS;
    }
    // Reads only, so a read-only store refreshes too.
    return TableCall(store, [&]() -> int32_t {
        if (store->inTransaction()) {
            return ZTD_STATUS_NOT_SUPPORTED;
        }
        const std::int32_t made = store->Refresh();
        if (changes != nullptr) {
            *changes = made;
        }
        return int32_t{ZTD_STATUS_OK};
    });
}

ZTD_API int32_t ZTD_CALL ZTD_BeginTransaction(ZTD_HANDLE handle) {
    CFingerprintDatabase* store = StoreOf(handle);
    if (store == nullptr) {
        return ZTD_STATUS_INVALID_PARAMETERS;
    }
    return Change(store, [&] {
        return store->BeginTransaction() != 0 ? ZTD_STATUS_OK : ZTD_STATUS_NOT_SUPPORTED;
    });
}

ZTD_API int32_t ZTD_CALL ZTD_CommitTransaction(ZTD_HANDLE handle) {
    CFingerprintDatabase* store = StoreOf(handle);
    if (store == nullptr) {
        return ZTD_STATUS_INVALID_PARAMETERS;
    }
    return Change(store, [&] { return Status(store->CommitTransaction()); });
}

ZTD_API int32_t ZTD_CALL ZTD_RollbackTransaction(ZTD_HANDLE handle) {
    CFingerprintDatabase* store = StoreOf(handle);
    if (store == nullptr) {
        return ZTD_STATUS_INVALID_PARAMETERS;
    }
    return Change(store, [&] { return Status(store->RollbackTransaction()); });
}

ZTD_API int32_t ZTD_CALL ZTD_GetDataNumber(ZTD_HANDLE handle, int32_t* dataNumber) {
    CFingerprintDatabase* store = StoreOf(handle);
    if (store == nullptr || dataNumber == nullptr) {
        return ZTD_STATUS_INVALID_PARAMETERS;
    }
    *dataNumber = store->Count();
    // Reads do not go through Change, so they answer from the list even on a store whose open
    // failed, and their success clears that failure.
    return Succeeded(store);
}

ZTD_API int32_t ZTD_CALL ZTD_GetDataByIndex(ZTD_HANDLE handle, int32_t index, int32_t* serial,
                                            char* userID, int32_t* fingerIndex,
                                            unsigned char* template1, uint32_t* template1Size,
                                            unsigned char* template2, uint32_t* template2Size,
                                            char* memo) {
    CFingerprintDatabase* store = StoreOf(handle);
    // Valid positions run from 0 to Count() - 1: with 3 records, 2 is accepted and 3 is refused,
    // and an empty list refuses every index. The test must come before At.
    if (store == nullptr || index < 0 || index >= store->Count()) {
        return ZTD_STATUS_INVALID_PARAMETERS;
    }
    CopyOut(store->At(index), serial, userID, fingerIndex, template1, template1Size, template2,
            template2Size, memo);
    return Succeeded(store);
}

ZTD_API int32_t ZTD_CALL ZTD_GetDataByUserInfo(ZTD_HANDLE handle, const char* userID,
                                               int32_t fingerIndex, unsigned char* template1,
                                               uint32_t* template1Size, unsigned char* template2,
                                               uint32_t* template2Size, char* memo) {
    CFingerprintDatabase* store = StoreOf(handle);
    if (store == nullptr || userID == nullptr || !UserFits(userID)) {
        return ZTD_STATUS_INVALID_PARAMETERS;
    }
    const int32_t position = store->FindByUserInfo(userID, fingerIndex);
    // A negative position means no match. The outputs are left untouched and the last failure is
    // kept, since the call returns before Succeeded.
    if (position < 0) {
        return ZTD_STATUS_ERROR;
    }
    // The three nulls skip the serial, for which this function has no output, and the user ID and
    // finger index, which the caller supplied.
    CopyOut(store->At(position), nullptr, nullptr, nullptr, template1, template1Size, template2,
            template2Size, memo);
    return Succeeded(store);
}

ZTD_API int32_t ZTD_CALL ZTD_GetDataBySerial(ZTD_HANDLE handle, int32_t serial, char* userID,
                                             int32_t* fingerIndex, unsigned char* template1,
                                             uint32_t* template1Size, unsigned char* template2,
                                             uint32_t* template2Size, char* memo) {
    CFingerprintDatabase* store = StoreOf(handle);
    if (store == nullptr) {
        return ZTD_STATUS_INVALID_PARAMETERS;
    }
    const int32_t position = store->FindBySerial(serial);
    if (position < 0) {
        return ZTD_STATUS_ERROR;
    }
    // Only the serial is skipped, as the caller already has it.
    CopyOut(store->At(position), nullptr, userID, fingerIndex, template1, template1Size, template2,
            template2Size, memo);
    return Succeeded(store);
}

ZTD_API int32_t ZTD_CALL ZTD_GetTemplateNumber(ZTD_HANDLE handle, int32_t* templateNumber) {
    CFingerprintDatabase* store = StoreOf(handle);
    if (store == nullptr || templateNumber == nullptr) {
        return ZTD_STATUS_INVALID_PARAMETERS;
    }
    int32_t count = 0;
    store->ForEachRecord([&count](const FingerprintRecord& record) {
        count += (record.template1Size != 0 ? 1 : 0) + (record.template2Size != 0 ? 1 : 0);
    });
    *templateNumber = count;
    return Succeeded(store);
}

ZTD_API int32_t ZTD_CALL ZTD_GetTemplateListWithSerial(ZTD_HANDLE handle,
                                                       unsigned char** templateList,
                                                       uint32_t* templateSizeList,
                                                       int32_t* serialList) {
    CFingerprintDatabase* store = StoreOf(handle);
    if (store == nullptr || templateList == nullptr || templateSizeList == nullptr ||
        serialList == nullptr) {
        return ZTD_STATUS_INVALID_PARAMETERS;
    }
    int32_t k = 0;
    const auto put = [&](const uint8_t* bytes, uint32_t size, int32_t serial) {
        std::memcpy(templateList[k], bytes, size);
        templateSizeList[k] = size;
        serialList[k] = serial;
        ++k;
    };
    store->ForEachRecord([&put](const FingerprintRecord& record) {
        if (record.template1Size != 0) {
            put(record.template1, record.template1Size, record.serial);
        }
        if (record.template2Size != 0) {
            put(record.template2, record.template2Size, record.serial);
        }
    });
    return Succeeded(store);
}

}  // extern "C"

std::int32_t ztd::api::AddRecords(ZTD_HANDLE handle, const NewRecord* records, std::int32_t count,
                                  AddOutcome* outcomes) {
    CFingerprintDatabase* store = StoreOf(handle);
    if (store == nullptr || count < 0 ||
        (count > 0 && (records == nullptr || outcomes == nullptr))) {
        return ZTD_STATUS_INVALID_PARAMETERS;
    }
    for (std::int32_t i = 1; i < count; ++i) {
        if ((records[i].serial != 0) != (records[0].serial != 0)) {
            return ZTD_STATUS_INVALID_PARAMETERS;
        }
    }
    return Change(store, [&]() -> int32_t {
        if (!store->inTransaction()) {
            return ZTD_STATUS_NOT_SUPPORTED;
        }
        std::vector<std::int32_t> results(static_cast<std::size_t>(count));
        if (store->AddRecords(records, count, results.data()) < 0) {
            return ZTD_STATUS_NOT_SUPPORTED;
        }
        for (std::int32_t i = 0; i < count; ++i) {
            switch (results[static_cast<std::size_t>(i)]) {
                case CFingerprintDatabase::kDoesNotFit:
                    outcomes[i] = AddOutcome::kInvalid;
                    break;
                case CFingerprintDatabase::kSameFingerExists:
                    outcomes[i] = AddOutcome::kSameFingerExists;
                    break;
                case CFingerprintDatabase::kSerialTaken:
                    outcomes[i] = AddOutcome::kSerialTaken;
                    break;
                default:
                    outcomes[i] = AddOutcome::kAdded;
                    break;
            }
        }
        return ZTD_STATUS_OK;
    });
}
