// The ODBC API as the driver manager's headers declare it. Off Windows, the library's own
// stand-ins for the Windows types come first, and unixODBC's headers are told so, since they
// would otherwise declare the same names themselves; the few that they then need and the
// stand-ins lack are declared here.
#pragma once

#include "platform/win32/types.h"

#if !defined(_WIN32)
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
