// The ODBC API as the driver manager's headers declare it.
//
// On Windows that is odbc32's, after the real <windows.h> (through platform/win32/types.h).
// The provider calls the narrow API by its plain names (SQLDriverConnect, not ...A or ...W):
// without UNICODE the headers map nothing, and odbc32 exports the plain names themselves.
// Some driver managers (Wine's) implement the plain and wide names but not every ...A one.
//
// Off Windows, the library's own stand-ins for the Windows types come first, and unixODBC's
// headers are told so, since they would otherwise declare the same names themselves; the few
// that they then need and the stand-ins lack are declared here.
#pragma once

#include "platform/win32/types.h"

#if defined(_WIN32)
#if defined(UNICODE)
#error "build without UNICODE: the ODBC provider calls the narrow functions by their plain names"
#endif
#else
#define ALREADY_HAVE_WINDOWS_TYPE 1
#ifndef FAR
#define FAR
#endif
#ifndef CALLBACK
#define CALLBACK
#endif
#ifndef SQL_API
#define SQL_API
#endif
using HWND = void*;
using SQLHWND = void*;
using UWORD = unsigned short;
using RETCODE = signed short;
using LPWSTR = WCHAR*;
using SQLSCHAR = signed char;
#endif

#include <sql.h>
#include <sqlext.h>
