/*
 * Connects to the database through ADO, loads the table's rows into the record list and takes the
 * whole state down again. Open first closes what an earlier open left, then OpenAndLoad creates
 * the objects, sizes the list from a row count and opens the rowset twice: once to read, once to
 * stay open. The flags isConnectionOpen and isRowsetOpen say what must be closed, the pointers
 * what must be released. ADO failures travel as _com_error to OpenAndLoad or Close, which report
 * them.
 */
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "db/ado_calls.h"
#include "db/failure_report.h"
#include "platform/ado/errors.h"
#include "platform/heap.h"
#include "platform/mfc/exception.h"
#include "store/fingerprint_database.h"

using namespace ztd::ado;

namespace {

// Holds an interface until the scope is left, by a return or by an exception.
template <typename Interface>
struct Held {
    Interface* pointer = nullptr;
    Held() = default;
    // A copy would release the same reference a second time.
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { ReleaseInterface(pointer); }
};

template <typename Interface>
void CreateObject(REFCLSID clsid, REFIID iid, Interface*& object) {
    IUnknown* unknown = nullptr;
    CheckCall(ztd::ado::CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown,
                                         reinterpret_cast<void**>(&unknown)));
    HRESULT hr = ztd::ado::OleRun(unknown);
    if (SUCCEEDED(hr)) {
        hr = unknown->QueryInterface(iid, reinterpret_cast<void**>(&object));
    }
    // The creation reference is dropped on both paths before CheckCall can throw; on success
    // `object` holds its own reference from QueryInterface.
    unknown->Release();
    CheckCall(hr);
}

// The count as the database computed it; engines give it as a 32- or a 64-bit integer.
std::int32_t ReadCount(_Recordset* countSet) {
    // Held, so that a failure at any step (the name's allocation included) releases them.
    Held<Fields> fields;
    CheckMethod(countSet->get_Fields(&fields.pointer), countSet, IID_Recordset15);
    Held<Field> field;
    {
        // The variant only borrows this BSTR, so it is never passed to VariantClear: CallText
        // frees the text when the block ends, after get_Item has used it.
        const CallText name("RS");
        VARIANT index;
        VariantInit(&index);
        index.vt = VT_BSTR;
        index.bstrVal = name;
        CheckMethod(fields.pointer->get_Item(index, &field.pointer), fields.pointer, IID_Fields15);
    }
    VARIANT value;
    VariantInit(&value);
    CheckMethod(field.pointer->get_Value(&value), field.pointer, IID_Field20);
    // Stays 0 when the value comes as another variant type, so the list then starts at the
    // capacity for an empty table.
    std::int64_t count = 0;
    if (value.vt == VT_I4) {
        count = value.lVal;
    } else if (value.vt == VT_I8) {
        count = value.llVal;
    }
    VariantClear(&value);
    // The count only sizes the array; the load reads whatever rows there are.
    if (count < 0) {
        return 0;
    }
    // Clamped before narrowing: a count of 3,000,000,000 gives 2,147,483,647, where a bare cast
    // could turn negative.
    return count > std::numeric_limits<std::int32_t>::max()
               ? std::numeric_limits<std::int32_t>::max()
               : static_cast<std::int32_t>(count);
}

}  // namespace

CFingerprintDatabase::~CFingerprintDatabase() {
    try {
        Close();
    } catch (...) {
        // Already reported; a destructor cannot pass it on.
    }
    // Does nothing after a successful Close. When Close threw, it may have left interfaces held,
    // and they are released here.
    ReleaseInterface(recordBinding);
    ReleaseInterface(recordset);
    ReleaseInterface(connection);
}

std::int32_t CFingerprintDatabase::Open(const char* connectionString, const char* userID,
                                        const char* password) {
    // Runs before the failure state is touched and outside the try: if closing the earlier state
    // fails, its exception goes straight to the caller and hasOpenFailed and openFailure keep
    // their former values.
    Close();
    // Set ahead of the work and cleared only after a full load, so each way out in between, by
    // return or by exception, leaves the open marked as failed.
    hasOpenFailed = 1;
    openFailure.Clear();
    try {
        if (OpenAndLoad(connectionString, userID, password) != 1) {
            return 0;
        }
    } catch (const CReportedFailure& failure) {
        // A row that could not be read, or a report that failed: kept unless the open's own
        // failure already was, and never with the password in it.
        if (openFailure.empty()) {
            openFailure.Set(failure.code(), ztd::ado::WithoutPassword(failure.reason(), password));
        }
        throw CReportedFailure(openFailure.code, openFailure.text);
    }
    hasOpenFailed = 0;
    return 1;
}

std::int32_t CFingerprintDatabase::OpenAndLoad(const char* connectionString, const char* userID,
                                               const char* password) {
    try {
        // Declared inside the try, so unwinding releases the count's recordset before the handler
        // below closes the connection.
        Held<_Recordset> countSet;
        CreateObject(CLSID_Connection, IID__Connection, connection);
        CreateObject(CLSID_Recordset, IID__Recordset, recordset);
        {
            const CallText text(connectionString);
            const CallText user(userID);
            const CallText secret(password);
            CheckMethod(connection->Open(text, user, secret, adConnectUnspecified), connection,
                        IID_Connection15);
        }
        // Set only once the connection's Open has succeeded, since Close calls the connection's
        // own Close just when this is set.
        isConnectionOpen = 1;

        const CallText countQuery("SELECT COUNT(*) AS RS FROM " + tableName);
        CheckMethod(connection->Execute(countQuery, nullptr, adCmdText, &countSet.pointer),
                    connection, IID_Connection15);
        const std::int32_t count = ReadCount(Required(countSet.pointer));

        const std::int32_t slots = CapacityFor(count);
        records = static_cast<FingerprintRecord**>(
            ztd::heap::Allocate(static_cast<std::size_t>(slots) * sizeof(FingerprintRecord*)));
        if (records == nullptr) {
            _com_issue_error(E_OUTOFMEMORY);
        }
        // Follows the null check, so a failed allocation never leaves a capacity without an array
        // behind it.
        capacity = slots;

        // The load passes over the rows once from start to end, which is all that a forward-only
        // cursor allows.
        OpenRowset(adOpenForwardOnly, adLockOptimistic, adUseServer);
        VARIANT_BOOL eof = VARIANT_FALSE;
        // Asked before the first row is taken, so an empty table skips the loop.
        CheckMethod(recordset->get_EOF(&eof), recordset, IID_Recordset15);
        {
            // The rows are indexed all at once when the load ends, however it ends.
            struct IndexWhenLoaded {
                explicit IndexWhenLoaded(CFingerprintDatabase& loading) : store(loading) {
                    store.recordIndex.Suspend();
                }
                // Also runs while an exception unwinds, so the rows taken before a failure are
                // indexed before a handler sees the list.
                ~IndexWhenLoaded() {
                    if (store.recordIndex.suspended()) {
                        store.recordIndex.Rebuild(store.records, store.recordCount);
                    }
                }
                CFingerprintDatabase& store;
            } indexWhenLoaded(*this);
            while (eof == VARIANT_FALSE) {
                try {
                    TakeRowIntoList();
                } catch (const CMemoryException&) {
                    // Turned into a _com_error because the outer handler catches nothing else;
                    // running out of memory is then reported and closed like a failed ADO call.
                    _com_issue_error(E_OUTOFMEMORY);
                }
                CheckMethod(recordset->MoveNext(), recordset, IID_Recordset15);
                CheckMethod(recordset->get_EOF(&eof), recordset, IID_Recordset15);
            }
        }

        // Replaces the load's cursor with a keyset one, which can move in both directions;
        // OpenRowset closes the old rowset first.
        OpenRowset(adOpenKeyset, adLockOptimistic, adUseServer);
        return 1;
    } catch (const _com_error& error) {
        try {
            // Recorded before the report, whose Close may fail and throw: Open then finds
            // openFailure filled and keeps the cause of the open's failure.
            openFailure.Set(error.Error(), ztd::ado::WithoutPassword(FailureReason(error), password));
        } catch (const std::bad_alloc&) {
            // Building the text without the password ran out of memory, so the code is kept alone.
            openFailure.Set(error.Error(), std::string());
        }
        lastFailure.Set(openFailure);
        ReportOpenFailure(error, [this] { Close(); });
        return 0;
    }
}

// Works from the inside out: the rowset is closed before the connection, because closing an ADO
// connection also closes its recordsets, and a second close would fail. Each flag is cleared only
// after its call succeeds, so a failed step leaves its flag and pointer set and a later Close
// tries it again.
void CFingerprintDatabase::Close() {
    ClearRecords();
    try {
        if (recordset != nullptr) {
            CloseRowset();
            ReleaseInterface(recordset);
        }
        if (connection != nullptr) {
            if (isConnectionOpen) {
                CheckMethod(connection->Close(), connection, IID_Connection15);
                isConnectionOpen = 0;
            }
            ReleaseInterface(connection);
        }
        isWriteThroughLost = 0;
    } catch (const _com_error& error) {
        ReportAndAbort(kCloseErrorFormat, error);
    }
}

void CFingerprintDatabase::OpenRowset(CursorTypeEnum cursorType, LockTypeEnum lockType,
                                      CursorLocationEnum cursorLocation) {
    // ADO refuses a new cursor location or a second Open on a recordset that is still open.
    CloseRowset();
    Required(recordset);
    CheckMethod(recordset->put_CursorLocation(cursorLocation), recordset, IID_Recordset15);
    // Both variants below borrow what they hold, the text from `table` and the pointer from
    // `connection`, so neither is cleared.
    const CallText table(tableName);
    VARIANT source;
    VariantInit(&source);
    source.vt = VT_BSTR;
    source.bstrVal = table;
    VARIANT activeConnection;
    VariantInit(&activeConnection);
    activeConnection.vt = VT_DISPATCH;
    activeConnection.pdispVal = Required(connection);
    CheckMethod(recordset->Open(source, activeConnection, cursorType, lockType, adCmdTableDirect),
                recordset, IID_Recordset15);
    // Set before the binding calls: if one of them fails, CloseRowset still knows that there is a
    // rowset to close.
    isRowsetOpen = 1;
    CheckCall(recordset->QueryInterface(IID_IADORecordBinding,
                                        reinterpret_cast<void**>(&recordBinding)));
    // From here on, moving to a record fills `row`, so `row` must stay in place until the binding
    // is released.
    CheckCall(recordBinding->BindToRecordset(&row));
}

void CFingerprintDatabase::CloseRowset() {
    ReleaseInterface(recordBinding);
    if (isRowsetOpen) {
        CheckMethod(Required(recordset)->Close(), recordset, IID_Recordset15);
        isRowsetOpen = 0;
    }
}
