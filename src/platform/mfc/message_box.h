// The message box through which the library tells the user why a call failed.
#pragma once

#include "platform/win32/types.h"

#if !defined(_WIN32)
constexpr UINT MB_OK = 0x00000000;
constexpr int IDOK = 1;

#endif

// Receives every text that a message box would show. Called on the reporting thread.
using MessageHandler = void (*)(void* context, const char* text);

// Shows `text` and returns IDOK once the user has seen it. The default shows it by
// writing it and a newline to standard error; SetMessageHandler replaces that.
int AfxMessageBox(LPCSTR text, UINT type = MB_OK, UINT helpId = 0);

// Sends every later message to `handler` with `context`; a null handler restores the
// default. Safe to call from any thread while others report.
void SetMessageHandler(MessageHandler handler, void* context);
