/*
 * Shows database failures in a message box and passes them on as CReportedFailure. The reporting
 * functions show a text and then throw, except ReportOpenFailure, which returns when both the box
 * and the store's closing went well. The box and the exception carry different texts: the box a
 * general message, the exception the detailed reason.
 */
#include "db/failure_report.h"

#include <cstdio>
#include <new>
#include <string>
#include <utility>

#include "platform/mfc/exception.h"
#include "platform/mfc/message_box.h"

std::string FormatReport(const char* format, const char* text) {
    std::string report(format);
    const std::size_t placeholder = report.find("%s");
    // A format without %s is returned unchanged and the text is dropped; only the first %s is
    // filled.
    if (placeholder != std::string::npos) {
        report.replace(placeholder, 2, text != nullptr ? text : kNoText);
    }
    return report;
}

void ReportAndAbort(const char* format, const _com_error& error) {
    const std::string text = FormatReport(format, error.ErrorMessage());
    // Before the report, which runs the host's handler: the thread's error information
    // still belongs to this failure.
    std::string reason = FailureReason(error);
    AfxMessageBox(text.c_str(), MB_OK, 0);
    throw CReportedFailure(error.Error(), std::move(reason));
}

void ReportOpenFailure(const _com_error& error, const std::function<void()>& closeStore) {
    try {
        const auto source = error.Source();
        const auto description = error.Description();
        const char* meaning = error.ErrorMessage();
        // Room for eight hex digits and the NUL: E_FAIL gives "80004005". The cast through 32 bits
        // keeps a negative HRESULT from widening to sixteen digits where long has 64 bits.
        char code[9];
        std::snprintf(code, sizeof code, "%08lx",
                      static_cast<unsigned long>(static_cast<std::uint32_t>(error.Error())));
        std::string text = "Database Open Error: \r\nCode = ";
        text += code;
        text += "\r\nCode meaning = ";
        text += meaning != nullptr ? meaning : kNoText;
        text += "\r\nSource = ";
        text += source ? *source : kNoText;
        text += "\r\nDescription = ";
        text += description ? *description : kNoText;
        AfxMessageBox(text.c_str(), MB_OK, 0);
        // Comes after the box, so the user sees the cause first; an MFC exception thrown by the
        // close lands in the handler below.
        closeStore();
    } catch (const CException& exception) {
        char message[256];
        exception.GetErrorMessage(message, sizeof message);
        AfxMessageBox(FormatReport("Database Open Error : %s", message).c_str(), MB_OK, 0);
        // What the caller asks after is why the open failed, not what failed in its report.
        throw CReportedFailure(error.Error(), FailureReason(error));
    } catch (const std::bad_alloc&) {
        // Our strings' allocation failure stands for MFC's memory exception here.
        CMemoryException memory;
        char message[64];
        memory.GetErrorMessage(message, sizeof message);
        AfxMessageBox(FormatReport("Database Open Error : %s", message).c_str(), MB_OK, 0);
        // Carries the open's own error, not the lack of memory that interrupted its report.
        throw CReportedFailure(error.Error(), FailureReason(error));
    }
}

// A column's status is no HRESULT, so the exception carries the general E_FAIL and `which` tells
// the details.
void ReportDataReadingError(const std::string& which) {
    AfxMessageBox("Database Open Error: Data Reading Error", MB_OK, 0);
    throw CReportedFailure(E_FAIL, "Data Reading Error: " + which);
}

// The box shows a fixed text; the position and the list's size go only into the exception's
// reason.
void ReportRecordIndexError(std::int32_t position, std::int32_t recordCount) {
    AfxMessageBox("Database Record Index Error", MB_OK, 0);
    throw CReportedFailure(
        DISP_E_BADINDEX, "Database Record Index Error: position " + std::to_string(position) +
                             " is outside the list of " + std::to_string(recordCount) + " records");
}
