// The data-access component: Connection and Recordset objects with the interfaces and
// values that the store uses. The objects are engine-neutral; a provider per engine does
// the database work (provider.h).
#pragma once

#include <cstdint>

#include "platform/ado/binding.h"
#include "platform/com/error_info.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

namespace ztd::ado {

enum CursorTypeEnum : LONG { adOpenForwardOnly = 0, adOpenKeyset = 1 };
enum LockTypeEnum : LONG { adLockReadOnly = 1, adLockOptimistic = 3 };
enum CursorLocationEnum : LONG { adUseServer = 2, adUseClient = 3 };
enum CommandTypeEnum : LONG { adCmdText = 1, adCmdTableDirect = 512 };
enum ExecuteOptionEnum : LONG { adExecuteNoRecords = 0x80 };
enum ConnectOptionEnum : LONG { adConnectUnspecified = -1 };
enum SearchDirectionEnum : LONG { adSearchForward = 1 };
enum AffectEnum : LONG { adAffectCurrent = 1 };
enum ConnectModeEnum : LONG { adModeUnknown = 0, adModeRead = 1, adModeReadWrite = 3 };

#if !defined(_WIN32)
constexpr DWORD CLSCTX_ALL = 7;  // in-process, local and remote servers: any that has it
#endif

class CADORecordBinding;

// The base of the dual interfaces. The objects are reached through their vtables only:
// on Windows the late-bound IDispatch methods exist but have no type information to give.
#if defined(_WIN32)
struct AdoDispatch : IDispatch {
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) final {
        if (count != nullptr) {
            *count = 0;
        }
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) final { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) final {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) final {
        return E_NOTIMPL;
    }

protected:
    ~AdoDispatch() = default;
};
#else
using AdoDispatch = IDispatch;
#endif

struct Field20 : AdoDispatch {
    // The current row's value: VT_I8 for integers, VT_BSTR for texts, VT_NULL for NULL.
    virtual HRESULT get_Value(VARIANT* value) = 0;
    virtual HRESULT get_Name(BSTR* name) = 0;
    // What the column's declared type holds: adInteger, adVarChar (text), adLongVarBinary,
    // or adVariant when the type says none of these (and for the columns of a command).
    virtual HRESULT get_Type(DataTypeEnum* type) = 0;

protected:
    ~Field20() = default;
};
struct Field : Field20 {
protected:
    ~Field() = default;
};

struct Fields15 : AdoDispatch {
    virtual HRESULT get_Count(LONG* count) = 0;
    // `index`: a VT_BSTR name (any case) or a VT_I4 position from 0.
    virtual HRESULT get_Item(VARIANT index, Field** field) = 0;

protected:
    ~Fields15() = default;
};
struct Fields : Fields15 {
protected:
    ~Fields() = default;
};

struct _Recordset;

struct Connection15 : AdoDispatch {
    // Options is adConnectUnspecified. A null user ID or password is absent.
    virtual HRESULT Open(BSTR connectionString, BSTR userID, BSTR password, LONG options) = 0;
    // Runs `commandText`. Unless `options` has adExecuteNoRecords, `recordset` receives a
    // recordset over the rows it returned (none is handed out with it). `recordsAffected`
    // may be null.
    virtual HRESULT Execute(BSTR commandText, VARIANT* recordsAffected, LONG options,
                            _Recordset** recordset) = 0;
    virtual HRESULT Close() = 0;
    // A transaction held open until CommitTrans or RollbackTrans: the changes made meanwhile
    // on this connection, through its commands and its recordsets, join it instead of each
    // committing at once, and each that fails is undone alone. *level (may be null) receives
    // 1: transactions do not nest, and a second BeginTrans fails. A CommitTrans that fails has
    // rolled the transaction back; after either, none is held. Failures come with error
    // information. While one is held, a lost connection is not renewed (IConnectionRenewal).
    virtual HRESULT BeginTrans(LONG* level) = 0;
    virtual HRESULT CommitTrans() = 0;
    virtual HRESULT RollbackTrans() = 0;
    // What the connection string's "Mode" asked for: adModeRead or adModeReadWrite once Open
    // has read it (a failed open too, when the string named a mode it knows), adModeUnknown
    // before.
    virtual HRESULT get_Mode(ConnectModeEnum* mode) = 0;

protected:
    ~Connection15() = default;
};
struct _Connection : Connection15 {
protected:
    ~_Connection() = default;
};

struct Recordset15 : AdoDispatch {
    virtual HRESULT put_CursorLocation(CursorLocationEnum location) = 0;
    // Source: the table name as VT_BSTR; activeConnection: the connection as VT_DISPATCH.
    virtual HRESULT Open(VARIANT source, VARIANT activeConnection, CursorTypeEnum cursorType,
                         LockTypeEnum lockType, LONG options) = 0;
    virtual HRESULT get_EOF(VARIANT_BOOL* eof) = 0;
    virtual HRESULT MoveNext() = 0;
    virtual HRESULT MoveFirst() = 0;
    // Makes the first row from the current one on that meets "Column=integer" current; EOF
    // when none does. `start` is a VT_ERROR of DISP_E_PARAMNOTFOUND (or VT_EMPTY) for the
    // current row, or VT_I4 1 (adBookmarkFirst) for the first row.
    virtual HRESULT Find(BSTR criteria, LONG skipRecords, SearchDirectionEnum direction,
                         VARIANT start) = 0;
    virtual HRESULT Delete(AffectEnum affectRecords) = 0;
    virtual HRESULT Close() = 0;
    virtual HRESULT get_Fields(Fields** fields) = 0;

protected:
    ~Recordset15() = default;
};
struct _Recordset : Recordset15 {
protected:
    ~_Recordset() = default;
};

// Column values exchanged through a caller's structure (see binding.h).
struct IADORecordBinding : IUnknown {
    // From now on the structure holds the current row after every move.
    virtual HRESULT BindToRecordset(CADORecordBinding* binding) = 0;
    // Adds a row from the modifiable entries; the structure then holds the stored row.
    virtual HRESULT AddNew(CADORecordBinding* binding) = 0;
    // Writes the modifiable entries into the current row.
    virtual HRESULT Update(CADORecordBinding* binding) = 0;

protected:
    ~IADORecordBinding() = default;
};

// Changes to the row that one column's value picks, made without moving to it: where the
// column is the engine's key, each is one statement that finds the row and changes it.
// A keyset recordset over a table hands it out. The row is the first member, in the
// recordset's order, whose column `ordinal` (from 1) holds `value`, as Find from the first
// row would make current; a member whose row is found gone is marked deleted. The current
// row stays where it is, and when it is the row changed it holds what was written (or is
// deleted).
struct IKeyedChanges : IUnknown {
    // Writes the modifiable entries of `binding` into that row: S_OK when written, S_FALSE
    // when there is no such row; a failure, with error information, leaves the row as it was.
    virtual HRESULT UpdateWhere(LONG ordinal, std::int64_t value, CADORecordBinding* binding) = 0;
    // Deletes that row: S_OK when deleted, S_FALSE when there is none, or a failure with
    // error information.
    virtual HRESULT DeleteWhere(LONG ordinal, std::int64_t value) = 0;

protected:
    ~IKeyedChanges() = default;
};

// Rows added together, as one change: a keyset recordset over a table hands it out. A
// server gets many rows in one round trip instead of one each.
struct IRowBatches : IUnknown {
    // Adds a row for each of the `count` bindings from its modifiable entries, every binding
    // with the same entries: all of the rows, or on a failure (with error information) none.
    // The members gain them at their end, in order; the current row stays where it was. Each
    // binding's entries that are not modifiable then hold its row's values as the engine
    // stored them (a serial it gave).
    virtual HRESULT AddNewRows(ULONG count, CADORecordBinding* const* bindings) = 0;

protected:
    ~IRowBatches() = default;
};

struct RowView;

// The current row of a forward-only recordset as the engine holds it, for a reader that
// copies each value once (a load) instead of through a bound row. A recordset read this way
// is best left unbound, since a bound one fills its binding on every move as well.
struct IRowViews : IUnknown {
    // The row's values, valid until the recordset moves or closes: S_OK, or a failure with
    // error information when there is no current row or the recordset is not forward-only.
    virtual HRESULT CurrentView(RowView* row) = 0;

protected:
    ~IRowViews() = default;
};

// Takes the rows that ITableChanges::ReadChanges reports.
struct ChangeSink {
    // The row of `key` as it is now, or null when it is gone; false when the row cannot be
    // taken this way (the changes then count as unknown).
    virtual bool Take(std::int64_t key, const RowView* row) = 0;

protected:
    ~ChangeSink() = default;
};

// Whether the table has changed since a keyset recordset took its members from the
// forward-only read just before it on the same connection, for a reader that keeps its own
// copy of the rows: a question that reads no row.
struct ITableChanges : IUnknown {
    // S_OK, with *changed VARIANT_FALSE when no connection, this one included, can have
    // changed a row since that read; VARIANT_TRUE when one may have, or when the members were
    // not taken from such a read. A failure comes with error information.
    virtual HRESULT ChangedSinceRead(VARIANT_BOOL* changed) = 0;
    // The rows changed since that read (or since the last ReadChanges that knew them), where
    // the engine keeps track of which: each goes to `sink`, once, in key order; then the
    // members follow (the keys of rows added join them, those of rows gone are deleted) and
    // the next question is from now. S_OK with *known VARIANT_TRUE when done; VARIANT_FALSE
    // when the engine cannot tell or `sink` refused a row: the members are as they were and
    // the caller reads the whole table. A failure comes with error information and leaves
    // the members as they were.
    virtual HRESULT ReadChanges(ChangeSink* sink, VARIANT_BOOL* known) = 0;

protected:
    ~ITableChanges() = default;
};

// A connection to a server that may be lost (the server restarted, the network failed):
// a connection handed out by Open gives it.
struct IConnectionRenewal : IUnknown {
    // When the connection was lost, connects again as Open did, within the same timeout:
    // S_OK with *renewed VARIANT_TRUE when it did, VARIANT_FALSE when the connection was not
    // lost (nothing is done, and nothing is sent to the server). What the server held for
    // the old connection is gone; recordsets opened on it are best opened again. A failure
    // to connect comes with error information and leaves the connection lost.
    virtual HRESULT Renew(VARIANT_BOOL* renewed) = 0;

protected:
    ~IConnectionRenewal() = default;
};

inline constexpr CLSID CLSID_Connection = {
    0x6A5D1C01, 0x2E7B, 0x4B0C, {0x9F, 0x21, 0x5A, 0x7D, 0x30, 0x11, 0xC4, 0x01}};
inline constexpr CLSID CLSID_Recordset = {
    0x6A5D1C02, 0x2E7B, 0x4B0C, {0x9F, 0x21, 0x5A, 0x7D, 0x30, 0x11, 0xC4, 0x01}};

inline constexpr IID IID_Connection15 = {
    0x6A5D1C10, 0x2E7B, 0x4B0C, {0x9F, 0x21, 0x5A, 0x7D, 0x30, 0x11, 0xC4, 0x01}};
inline constexpr IID IID__Connection = {
    0x6A5D1C11, 0x2E7B, 0x4B0C, {0x9F, 0x21, 0x5A, 0x7D, 0x30, 0x11, 0xC4, 0x01}};
inline constexpr IID IID_Recordset15 = {
    0x6A5D1C20, 0x2E7B, 0x4B0C, {0x9F, 0x21, 0x5A, 0x7D, 0x30, 0x11, 0xC4, 0x01}};
inline constexpr IID IID__Recordset = {
    0x6A5D1C21, 0x2E7B, 0x4B0C, {0x9F, 0x21, 0x5A, 0x7D, 0x30, 0x11, 0xC4, 0x01}};
inline constexpr IID IID_Fields15 = {
    0x6A5D1C30, 0x2E7B, 0x4B0C, {0x9F, 0x21, 0x5A, 0x7D, 0x30, 0x11, 0xC4, 0x01}};
inline constexpr IID IID_Fields = {
    0x6A5D1C31, 0x2E7B, 0x4B0C, {0x9F, 0x21, 0x5A, 0x7D, 0x30, 0x11, 0xC4, 0x01}};
inline constexpr IID IID_Field20 = {
    0x6A5D1C40, 0x2E7B, 0x4B0C, {0x9F, 0x21, 0x5A, 0x7D, 0x30, 0x11, 0xC4, 0x01}};
inline constexpr IID IID_Field = {
    0x6A5D1C41, 0x2E7B, 0x4B0C, {0x9F, 0x21, 0x5A, 0x7D, 0x30, 0x11, 0xC4, 0x01}};
inline constexpr IID IID_IADORecordBinding = {
    0x6A5D1C50, 0x2E7B, 0x4B0C, {0x9F, 0x21, 0x5A, 0x7D, 0x30, 0x11, 0xC4, 0x01}};
inline constexpr IID IID_IKeyedChanges = {
    0x6A5D1C60, 0x2E7B, 0x4B0C, {0x9F, 0x21, 0x5A, 0x7D, 0x30, 0x11, 0xC4, 0x01}};
inline constexpr IID IID_IRowViews = {
    0x6A5D1C61, 0x2E7B, 0x4B0C, {0x9F, 0x21, 0x5A, 0x7D, 0x30, 0x11, 0xC4, 0x01}};
inline constexpr IID IID_ITableChanges = {
    0x6A5D1C62, 0x2E7B, 0x4B0C, {0x9F, 0x21, 0x5A, 0x7D, 0x30, 0x11, 0xC4, 0x01}};
inline constexpr IID IID_IConnectionRenewal = {
    0x6A5D1C63, 0x2E7B, 0x4B0C, {0x9F, 0x21, 0x5A, 0x7D, 0x30, 0x11, 0xC4, 0x01}};
inline constexpr IID IID_IRowBatches = {
    0x6A5D1C64, 0x2E7B, 0x4B0C, {0x9F, 0x21, 0x5A, 0x7D, 0x30, 0x11, 0xC4, 0x01}};

// Creates a Connection or a Recordset and hands out interface `iid` of it.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);

// Puts a created object into its running state; the layer's objects always are.
HRESULT OleRun(IUnknown* object);

}  // namespace ztd::ado
