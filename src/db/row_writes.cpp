// Writing records through to the table: a change of one record finds its row by serial and
// changes it in one call, which is one statement where the serial is the table's key; removing
// every record runs one statement.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ado_calls.h"
#include "db/failure_report.h"
#include "db/fingerprint_table.h"
#include "fingerprint_row_binding.h"
#include "platform/ado/ado.h"
#include "platform/ado/hresults.h"
#include "table_name.h"

using namespace ztd::ado;

namespace {

// The error with the thread's error information, when it carries none of its own.
_com_error WithItsErrorInfo(const _com_error& error) {
    if (error.ErrorInfo() != nullptr) {
        return error;
    }
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK) {
        info = nullptr;
    }
    return _com_error(error.Error(), info);
}

// The serial's column, the first of the bound row.
constexpr LONG kSerialOrdinal = 1;

// One of the rowset's extensions (changes by a column's value, rows added together), for
// the length of one change.
template <typename Interface, const IID& kIid>
class RowsetExtension {
public:
    explicit RowsetExtension(_Recordset* recordset) {
        CheckCall(Required(recordset)->QueryInterface(kIid, reinterpret_cast<void**>(&changes_)));
    }
    ~RowsetExtension() { ReleaseInterface(changes_); }
    RowsetExtension(const RowsetExtension&) = delete;
    RowsetExtension& operator=(const RowsetExtension&) = delete;

    Interface* operator->() const { return changes_; }
    // S_OK or S_FALSE as the change returned it; a failure raises its error.
    HRESULT Checked(HRESULT hr) const {
        CheckMethod(hr, changes_, kIid);
        return hr;
    }

private:
    Interface* changes_ = nullptr;
};

using KeyedChanges = RowsetExtension<IKeyedChanges, IID_IKeyedChanges>;
using RowBatches = RowsetExtension<IRowBatches, IID_IRowBatches>;

}  // namespace

void CFingerprintTable::RestoreWriteThrough(const char* reportFormat) {
    if (!isWriteThroughLost_) {
        return;
    }
    try {
        OpenRowset(adOpenKeyset);
        isWriteThroughLost_ = 0;
    } catch (const _com_error& error) {
        ReportAndAbort(reportFormat, error);
    }
}

std::int32_t CFingerprintTable::Locate(std::int32_t serial) {
    try {
        Required(recordset_);
        const CallText criterion("Serial=" + std::to_string(serial));
        // From the first row (ADO's adBookmarkFirst): the same search as a MoveFirst and a
        // Find from there, without reading the first row on the way.
        VARIANT start;
        VariantInit(&start);
        start.vt = VT_I4;
        start.lVal = 1;
        CheckMethod(recordset_->Find(criterion, 0, adSearchForward, start), recordset_,
                    IID_Recordset15);
        VARIANT_BOOL eof = VARIANT_TRUE;
        CheckMethod(recordset_->get_EOF(&eof), recordset_, IID_Recordset15);
        return eof == VARIANT_FALSE ? 1 : 0;
    } catch (const _com_error& error) {
        ReportAndAbort(kFindErrorFormat, error);
    }
}

namespace {

// The row writes the serial for the length of one add, when the record keeps its own.
class SerialWritten {
public:
    SerialWritten(CFingerprintRowBinding& row, bool written) : row_(row) {
        row_.writesSerial = written;
    }
    ~SerialWritten() { row_.writesSerial = false; }
    SerialWritten(const SerialWritten&) = delete;
    SerialWritten& operator=(const SerialWritten&) = delete;

private:
    CFingerprintRowBinding& row_;
};

}  // namespace

std::optional<std::int32_t> CFingerprintTable::Insert(
    const FingerprintRecord& record, const std::function<bool()>& refusedAsDuplicate) {
    CopyRecordToRow(record, *row_);
    try {
        const SerialWritten serialScope(*row_, record.serial != 0);
        CheckCall(Required(recordBinding_)->AddNew(row_.get()));
    } catch (const _com_error& error) {
        if (error.Error() != kIntegrityViolation || !refusedAsDuplicate) {
            ReportAndAbort(kAddErrorFormat, error);
        }
        // The question reads the table, which replaces the thread's error information: the
        // refusal keeps its own for the report.
        const _com_error refusal = WithItsErrorInfo(error);
        if (refusedAsDuplicate()) {
            return std::nullopt;
        }
        ReportAndAbort(kAddErrorFormat, refusal);
    }
    return row_->serial;
}

void CFingerprintTable::InsertMany(const FingerprintRecord* const* records, std::size_t count,
                                   std::int32_t* serials) {
    if (count == 0) {
        return;
    }
    // A row of its own for each record: the rows go to the table together.
    std::vector<std::unique_ptr<CFingerprintRowBinding>> rows;
    std::vector<CADORecordBinding*> bindings;
    rows.reserve(count);
    bindings.reserve(count);
    const bool keepsSerials = records[0]->serial != 0;
    for (std::size_t i = 0; i < count; ++i) {
        rows.push_back(std::make_unique<CFingerprintRowBinding>());
        CopyRecordToRow(*records[i], *rows.back());
        rows.back()->writesSerial = keepsSerials;
        bindings.push_back(rows.back().get());
    }
    try {
        const RowBatches batches(recordset_);
        batches.Checked(batches->AddNewRows(static_cast<ULONG>(count), bindings.data()));
    } catch (const _com_error& error) {
        ReportAndAbort(kAddErrorFormat, error);
    }
    for (std::size_t i = 0; i < count; ++i) {
        serials[i] = rows[i]->serial;
    }
}

void CFingerprintTable::ReportChangeFailure(std::int32_t serial, const char* reportFormat,
                                            const _com_error& error) {
    // The search reports its own failure and ends the call; the error of the change keeps
    // its error information meanwhile.
    Locate(serial);
    ReportAndAbort(reportFormat, error);
}

std::int32_t CFingerprintTable::Update(const FingerprintRecord& record) {
    CopyRecordToRow(record, *row_);
    // The row is found by its serial, and an update keeps the user ID and finger index.
    struct TemplatesAndMemoOnly {
        explicit TemplatesAndMemoOnly(CFingerprintRowBinding& bound) : row(bound) {
            row.writesKeys = false;
        }
        ~TemplatesAndMemoOnly() { row.writesKeys = true; }
        CFingerprintRowBinding& row;
    } writeScope(*row_);
    HRESULT written = S_FALSE;
    try {
        const KeyedChanges changes(recordset_);
        written = changes.Checked(changes->UpdateWhere(kSerialOrdinal, record.serial, row_.get()));
    } catch (const _com_error& error) {
        ReportChangeFailure(record.serial, kUpdateErrorFormat, error);
    }
    // S_FALSE: the table has no such row (another station deleted it).
    return written == S_OK ? 1 : 0;
}

void CFingerprintTable::Delete(const FingerprintRecord& record) {
    try {
        // A row that is gone already is no failure: the record leaves the list all the same.
        const KeyedChanges changes(recordset_);
        changes.Checked(changes->DeleteWhere(kSerialOrdinal, record.serial));
    } catch (const _com_error& error) {
        ReportChangeFailure(record.serial, kRemoveErrorFormat, error);
    }
}

void CFingerprintTable::DeleteAll() {
    try {
        // Made first: a text that cannot be had must not leave the rowset closed.
        const CallText statement(std::string("DELETE FROM ") + kTableName);
        CloseRowset();
        CheckMethod(Required(connection_)
                        ->Execute(statement, nullptr, adCmdText | adExecuteNoRecords, nullptr),
                    connection_, IID_Connection15);
    } catch (const _com_error& error) {
        // The table still holds every row; changes go on writing through once the rowset is
        // back.
        try {
            OpenRowset(adOpenKeyset);
        } catch (const _com_error&) {
            isWriteThroughLost_ = 1;
        }
        ReportAndAbort(kClearErrorFormat, error);
    }
    // The rows are gone: the clear has succeeded, whatever follows. A rowset that cannot be
    // opened again now is opened by the next change, which fails if it still cannot.
    try {
        OpenRowset(adOpenKeyset);
    } catch (const _com_error&) {
        isWriteThroughLost_ = 1;
    }
}

void CFingerprintTable::BeginTransaction() {
    if (!isConnectionOpen_) {
        return;
    }
    try {
        CheckMethod(Required(connection_)->BeginTrans(nullptr), connection_, IID_Connection15);
    } catch (const _com_error& error) {
        ReportAndAbort(kBeginErrorFormat, error);
    }
    isInTransaction_ = 1;
}

void CFingerprintTable::CommitTransaction() {
    if (!isInTransaction_) {
        return;
    }
    isInTransaction_ = 0;
    try {
        CheckMethod(Required(connection_)->CommitTrans(), connection_, IID_Connection15);
    } catch (const _com_error& error) {
        const _com_error failure = WithItsErrorInfo(error);
        ReopenAfterRollback();
        ReportAndAbort(kCommitErrorFormat, failure);
    }
}

void CFingerprintTable::RollbackTransaction() {
    if (!isInTransaction_) {
        return;
    }
    isInTransaction_ = 0;
    try {
        CheckMethod(Required(connection_)->RollbackTrans(), connection_, IID_Connection15);
    } catch (const _com_error& error) {
        const _com_error failure = WithItsErrorInfo(error);
        ReopenAfterRollback();
        ReportAndAbort(kRollbackErrorFormat, failure);
    }
    ReopenAfterRollback();
}

void CFingerprintTable::ReopenAfterRollback() noexcept {
    // The keyset knew the keys of rows added in the transaction, and had lost those removed.
    try {
        OpenRowset(adOpenKeyset);
        isWriteThroughLost_ = 0;
    } catch (...) {
        isWriteThroughLost_ = 1;
    }
}
