// The HRESULTs that the data-access layer and its providers raise.
#pragma once

#include "platform/win32/hresult.h"

namespace ztd::ado {

// Errors of the layer's own objects.
constexpr HRESULT kInvalidArgument = MakeHResult(0x800A0BB9u);      // argument not valid
constexpr HRESULT kNoCurrentRecord = MakeHResult(0x800A0BCDu);      // at BOF or EOF
constexpr HRESULT kObjectClosed = MakeHResult(0x800A0E78u);         // the object is closed
constexpr HRESULT kObjectOpen = MakeHResult(0x800A0E79u);           // the object is already open
constexpr HRESULT kProviderNotFound = MakeHResult(0x800A0E7Au);     // unknown provider
constexpr HRESULT kFeatureNotAvailable = MakeHResult(0x800A0CB3u);  // not supported here
constexpr HRESULT kItemNotFound = MakeHResult(0x800A0CC1u);         // no field of that name
constexpr HRESULT kBadConnectionString = MakeHResult(0x80040E73u);  // malformed or unknown key

// Errors that providers map engine failures onto.
constexpr HRESULT kErrorsInCommand = MakeHResult(0x80040E14u);     // the command failed
constexpr HRESULT kNoSuchTable = MakeHResult(0x80040E37u);         // table does not exist
constexpr HRESULT kIntegrityViolation = MakeHResult(0x80040E2Fu);  // a constraint refused it
constexpr HRESULT kLoginFailed = MakeHResult(0x80040E4Du);         // authentication refused
constexpr HRESULT kPermissionDenied = MakeHResult(0x80040E09u);    // e.g. a read-only database
constexpr HRESULT kRowNotFound = MakeHResult(0x80040E84u);         // the row is gone
constexpr HRESULT kLockViolation = HRESULT_FROM_WIN32(33);         // locked: try again later
// The connection broke: the server went away, restarted or ended the session.
constexpr HRESULT kConnectionLost = HRESULT_FROM_WIN32(1236);  // ERROR_CONNECTION_ABORTED
// No server took the connection: nothing listens there, or it is starting or shutting down.
constexpr HRESULT kServerUnreachable = HRESULT_FROM_WIN32(1225);  // ERROR_CONNECTION_REFUSED

// Transactions that the caller holds open.
constexpr HRESULT kTransactionEnded = MakeHResult(0x8004D00Eu);   // none, or the engine ended it
constexpr HRESULT kTransactionExists = MakeHResult(0x8004D013u);  // one is held already

}  // namespace ztd::ado
