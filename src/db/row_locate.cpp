#include <string>

#include "db/ado_calls.h"
#include "db/failure_report.h"
#include "store/fingerprint_database.h"

using namespace ztd::ado;

std::int32_t CFingerprintDatabase::LocateRow(std::int32_t index) {
    try {
        Required(recordset);
        CheckMethod(recordset->MoveFirst(), recordset, IID_Recordset15);
        const CallText criterion("Serial=" + std::to_string(records[index]->serial));
        VARIANT start;
        VariantInit(&start);
        start.vt = VT_ERROR;
        start.scode = DISP_E_PARAMNOTFOUND;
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
    try {
        CheckCall(Required(recordBinding)->Update(&row));
    } catch (const _com_error& error) {
        ReportAndAbort(kUpdateErrorFormat, error);
    }
    return 1;
}
