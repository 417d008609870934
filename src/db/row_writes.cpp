// Writing records through to the table: each change locates its row by serial and writes it
// through the bound row, or runs one statement.
#include <string>

#include "ado_calls.h"
#include "db/failure_report.h"
#include "db/fingerprint_table.h"
#include "fingerprint_row_binding.h"
#include "platform/ado/ado.h"
#include "table_name.h"

using namespace ztd::ado;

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

std::int32_t CFingerprintTable::Insert(const FingerprintRecord& record) {
    CopyRecordToRow(record, *row_);
    try {
        CheckCall(Required(recordBinding_)->AddNew(row_.get()));
    } catch (const _com_error& error) {
        ReportAndAbort(kAddErrorFormat, error);
    }
    return row_->serial;
}

std::int32_t CFingerprintTable::Update(const FingerprintRecord& record) {
    if (Locate(record.serial) == 0) {
        return 0;
    }
    // After the locate: its moves refill the bound row.
    CopyRecordToRow(record, *row_);
    // The row was found by its serial, and an update keeps the user ID and finger index.
    struct TemplatesAndMemoOnly {
        explicit TemplatesAndMemoOnly(CFingerprintRowBinding& bound) : row(bound) {
            row.writesKeys = false;
        }
        ~TemplatesAndMemoOnly() { row.writesKeys = true; }
        CFingerprintRowBinding& row;
    } writeScope(*row_);
    try {
        CheckCall(Required(recordBinding_)->Update(row_.get()));
    } catch (const _com_error& error) {
        ReportAndAbort(kUpdateErrorFormat, error);
    }
    return 1;
}

void CFingerprintTable::Delete(const FingerprintRecord& record) {
    if (Locate(record.serial) != 1) {
        return;
    }
    try {
        CheckMethod(Required(recordset_)->Delete(adAffectCurrent), recordset_, IID_Recordset15);
    } catch (const _com_error& error) {
        ReportAndAbort(kRemoveErrorFormat, error);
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
