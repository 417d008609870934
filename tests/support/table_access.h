// What tests look at, and change, inside a store's table: the data-access objects it holds.
#pragma once

#include "db/fingerprint_table.h"
#include "platform/ado/ado.h"
#include "store/fingerprint_database.h"

struct FingerprintTableTestAccess {
    static ztd::ado::_Connection* Connection(const CFingerprintTable& table) {
        return table.connection_;
    }
    static ztd::ado::_Recordset* Recordset(const CFingerprintTable& table) {
        return table.recordset_;
    }
    static ztd::ado::IADORecordBinding* RecordBinding(const CFingerprintTable& table) {
        return table.recordBinding_;
    }
    static bool IsWriteThroughLost(const CFingerprintTable& table) {
        return table.isWriteThroughLost_ != 0;
    }
    // As if the connection had never been opened: the store's close then skips it.
    static void ForgetOpenConnection(CFingerprintDatabase& store) {
        store.table_.isConnectionOpen_ = 0;
    }
};
