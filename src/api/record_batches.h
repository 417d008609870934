// Many records added with one call, for the tools that restore a store: not exported.
#pragma once

#include <cstdint>

#include "store/fingerprint_database.h"
#include "ztdatabase.h"

namespace ztd::api {

using NewRecord = CFingerprintDatabase::NewRecord;

// What became of one record of AddRecords.
enum class AddOutcome : std::int32_t {
    kAdded,
    kInvalid,           // a null user ID, a serial below 0 or a value that does not fit
    kSameFingerExists,  // the store holds the user ID and finger index
    kSerialTaken,       // the store holds the serial
};

// Adds `count` records inside the transaction open on the store (ZTD_BeginTransaction), as
// ZTD_AddData would add each in turn (a record counts for those after it), as one change of
// the table: a server gets many rows in one round trip. A record whose serial is not 0 keeps
// it; every record keeps its serial, or none does. outcomes[i] tells what became of records[i].
// ZTD_STATUS_OK when the call ran; ZTD_STATUS_INVALID_PARAMETERS for a handle that is not
// open, null arrays, or records that mix kept and given serials; ZTD_STATUS_NOT_SUPPORTED
// outside a transaction and on a read-only store. A failure of the table ends the call as any
// change's does, with none of the records added and the transaction going on.
std::int32_t AddRecords(ZTD_HANDLE handle, const NewRecord* records, std::int32_t count,
                        AddOutcome* outcomes);

}  // namespace ztd::api
