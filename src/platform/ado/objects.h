// The layer's COM objects. Only the layer itself sees these classes; the store sees the
// interfaces of ado.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/ado/ado.h"
#include "platform/ado/binding.h"
#include "platform/ado/keyset.h"
#include "platform/ado/provider.h"

namespace ztd::ado {

// Answers QueryInterface for the layer's own classes with the object itself.
inline constexpr IID IID_CConnection = {
    0x6A5D1CF1, 0x2E7B, 0x4B0C, {0x9F, 0x21, 0x5A, 0x7D, 0x30, 0x11, 0xC4, 0x01}};

class CConnection final : public _Connection, public IConnectionRenewal, public ISupportErrorInfo {
public:
    static HRESULT Create(REFIID iid, void** object);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID iid) override;

    HRESULT Open(BSTR connectionString, BSTR userID, BSTR password, LONG options) override;
    HRESULT Execute(BSTR commandText, VARIANT* recordsAffected, LONG options,
                    _Recordset** recordset) override;
    HRESULT Close() override;
    HRESULT BeginTrans(LONG* level) override;
    HRESULT CommitTrans() override;
    HRESULT RollbackTrans() override;
    HRESULT get_Mode(ConnectModeEnum* mode) override;

    // IConnectionRenewal
    HRESULT Renew(VARIANT_BOOL* renewed) override;

    // The open connection's provider; null while closed.
    ProviderConnection* provider() const { return provider_.get(); }
    const char* Source() const;
    // What the last whole forward-only read left for a keyset; a command forgets it, since
    // it may change what a table's name means without changing a row.
    ScannedTable& scanned() { return scanned_; }

private:
    CConnection() = default;
    ~CConnection() = default;

    std::atomic<ULONG> references_{1};
    std::unique_ptr<ProviderConnection> provider_;
    ScannedTable scanned_;
    ConnectModeEnum mode_ = adModeUnknown;
};

class CRecordset final : public _Recordset,
                         public IADORecordBinding,
                         public IKeyedChanges,
                         public IRowBatches,
                         public IRowViews,
                         public ITableChanges,
                         public ISupportErrorInfo {
public:
    static HRESULT Create(REFIID iid, void** object);
    // A recordset over the rows of a command, positioned on the first.
    static CRecordset* FromCommand(CConnection* connection, CommandResult result);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID iid) override;

    HRESULT put_CursorLocation(CursorLocationEnum location) override;
    HRESULT Open(VARIANT source, VARIANT activeConnection, CursorTypeEnum cursorType,
                 LockTypeEnum lockType, LONG options) override;
    HRESULT get_EOF(VARIANT_BOOL* eof) override;
    HRESULT MoveNext() override;
    HRESULT MoveFirst() override;
    HRESULT Find(BSTR criteria, LONG skipRecords, SearchDirectionEnum direction,
                 VARIANT start) override;
    HRESULT Delete(AffectEnum affectRecords) override;
    HRESULT Close() override;
    HRESULT get_Fields(Fields** fields) override;

    HRESULT BindToRecordset(CADORecordBinding* binding) override;
    HRESULT AddNew(CADORecordBinding* binding) override;
    HRESULT Update(CADORecordBinding* binding) override;

    HRESULT UpdateWhere(LONG ordinal, std::int64_t value, CADORecordBinding* binding) override;
    HRESULT DeleteWhere(LONG ordinal, std::int64_t value) override;
    // IRowBatches
    HRESULT AddNewRows(ULONG count, CADORecordBinding* const* bindings) override;
    // IRowViews
    HRESULT CurrentView(RowView* row) override;
    // ITableChanges
    HRESULT ChangedSinceRead(VARIANT_BOOL* changed) override;
    HRESULT ReadChanges(ChangeSink* sink, VARIANT_BOOL* known) override;

    // For Fields and Field: the columns and the current row (null at EOF or when closed).
    int ColumnCount() const;
    const std::string& ColumnName(int ordinal) const;
    ColumnKind KindOf(int ordinal) const;
    // The ordinal of the column named `name` in any case; 0 when there is none.
    int FindColumn(const std::string& name) const;
    const Row* CurrentRow() const;
    const char* Source() const;

private:
    enum class Mode { Closed, ForwardOnly, Keyset, Command };

    CRecordset() = default;
    ~CRecordset();

    void Reset();
    HRESULT RequireOpen() const;
    // RequireOpen, and kFeatureNotAvailable with `otherwise` when the recordset is open in
    // another mode than `mode`.
    HRESULT RequireOpenAs(Mode mode, const char* otherwise) const;
    HRESULT RequireWritable() const;
    HRESULT RequireCurrent() const;
    // S_OK when `ordinal` is a column of the table; kInvalidArgument otherwise.
    HRESULT RequireColumn(LONG ordinal) const;
    // The position of the first member whose column `ordinal` holds `value` and on whose row
    // `change(key)` succeeds; Keyset::npos when there is none. Members whose rows `change`
    // finds gone are marked deleted.
    template <typename Change>
    std::size_t ChangeFirstMatch(int ordinal, std::int64_t value, Change change);
    // Keyset: makes `position`, or the first member after it whose row still exists,
    // current, and refills the binding.
    void SettleOn(std::size_t position);
    // Keyset: makes `position`, whose row current_ holds, current and refills the binding.
    void MakeCurrent(std::size_t position);
    // Forward-only: reads the next row where the stream holds it, noting it for a keyset
    // that may open next.
    void ReadNext();
    void Refill();

    std::atomic<ULONG> references_{1};
    Mode mode_ = Mode::Closed;
    CursorLocationEnum location_ = adUseServer;
    LockTypeEnum lockType_ = adLockReadOnly;
    CConnection* connection_ = nullptr;  // holds a reference while open
    std::unique_ptr<TableAccess> table_;
    std::unique_ptr<RowStream> stream_;
    ScanRecord scanRecord_;
    Keyset keyset_;
    // Keyset: the table's version that its members were taken at from a forward-only read;
    // empty when they were read anew.
    std::string keysetVersion_;
    std::size_t position_ = 0;
    CommandResult command_;
    Row current_;
    // Forward-only: the current row where the stream holds it, and its copy once Fields ask.
    RowView view_;
    mutable Row viewCopy_;
    mutable bool viewCopied_ = false;
    std::int64_t currentKey_ = 0;
    bool eof_ = true;
    CADORecordBinding* binding_ = nullptr;
};

}  // namespace ztd::ado
