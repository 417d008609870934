#include <string>

#include "db/ado_calls.h"
#include "db/failure_report.h"
#include "store/fingerprint_database.h"

using namespace ztd::ado;

std::int32_t CFingerprintDatabase::LocateRow(std::int32_t index) {
    try {
        Required(recordset);
        const CallText criterion("Serial=" + std::to_string(records[index]->serial));
        // From the first row (ADO's adBookmarkFirst): the same search as a MoveFirst and a
        // Find from there, without reading the first row on the way.
        VARIANT start;
        VariantInit(&start);
        start.vt = VT_I4;
        start.lVal = 1;
        CheckMethod(recordset->Find(criterion, 0, adSearchForward, start), recordset,
                    IID_Recordset15);
        VARIANT_BOOL eof = VARIANT_TRUE;
        CheckMethod(recordset->get_EOF(&eof), recordset, IID_Recordset15);
        return eof == VARIANT_FALSE ? 1 : 0;
    } catch (const _com_error& error) {
        ReportAndAbort(kFindErrorFormat, error);
    }
}

std::int32_t CFingerprintDatabase::UpdateRow(std::int32_t index) {
    if (LocateRow(index) == 0) {
        return 0;
    }
    // After the locate: its moves refill the bound row.
    CopyRecordToRow(index);
    // The row was found by its serial, and an update keeps the user ID and finger index.
    struct TemplatesAndMemoOnly {
        explicit TemplatesAndMemoOnly(CFingerprintRowBinding& bound) : row(bound) {
            row.writesKeys = false;
        }
        ~TemplatesAndMemoOnly() { row.writesKeys = true; }
        CFingerprintRowBinding& row;
    } writeScope(row);
    try {
        CheckCall(Required(recordBinding)->Update(&row));
    } catch (const _com_error& error) {
        ReportAndAbort(kUpdateErrorFormat, error);
    }
    return 1;
}
