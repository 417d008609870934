#include "db/failure_report.h"

#include <cstdio>
#include <new>

#include "platform/mfc/exception.h"
#include "platform/mfc/message_box.h"

std::string FormatReport(const char* format, const char* text) {
    std::string report(format);
    const std::size_t placeholder = report.find("%s");
    if (placeholder != std::string::npos) {
        report.replace(placeholder, 2, text != nullptr ? text : kNoText);
    }
    return report;
}

void ReportAndAbort(const char* format, const _com_error& error) {
    const std::string text = FormatReport(format, error.ErrorMessage());
    AfxMessageBox(text.c_str(), MB_OK, 0);
    AfxThrowUserException();
}

void ReportOpenFailure(const _com_error& error, const std::function<void()>& closeStore) {
    try {
        const auto source = error.Source();
        const auto description = error.Description();
        const char* meaning = error.ErrorMessage();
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
        closeStore();
    } catch (const CException& exception) {
        char message[256];
        exception.GetErrorMessage(message, sizeof message);
        AfxMessageBox(FormatReport("Database Open Error : %s", message).c_str(), MB_OK, 0);
        AfxThrowUserException();
    } catch (const std::bad_alloc&) {
        // Our strings' allocation failure stands for MFC's memory exception here.
        CMemoryException memory;
        char message[64];
        memory.GetErrorMessage(message, sizeof message);
        AfxMessageBox(FormatReport("Database Open Error : %s", message).c_str(), MB_OK, 0);
        AfxThrowUserException();
    }
}

void ReportDataReadingError() {
    AfxMessageBox("Database Open Error: Data Reading Error", MB_OK, 0);
    AfxThrowUserException();
}
