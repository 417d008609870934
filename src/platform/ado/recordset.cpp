/*
 * Implements the recordset object as one class with three open modes. A forward-only recordset
 * shows rows of a running stream, a keyset recordset holds the table's keys and fetches one row at
 * a time, and a command recordset walks rows already in memory. Open or FromCommand sets the mode,
 * the Require methods gate the calls that depend on it, and Reset brings everything back to
 * closed. In keyset mode position_, currentKey_ and current_ describe the same row while eof_ is
 * false, and rows found missing are marked in keyset_ rather than removed, so positions stay
 * stable.
 */
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "platform/ado/errors.h"
#include "platform/ado/fields.h"
#include "platform/ado/hresults.h"
#include "platform/ado/names.h"
#include "platform/ado/objects.h"
#include "platform/ado/row_binding.h"
#include "platform/com/text_conversion.h"

namespace ztd::ado {
namespace {

// Strips spaces and tabs at both ends; a text of nothing else gives an empty string. For "  ab "
// the first kept index is 2 and the last is 3, so 3 - 2 + 1 = 2 characters are copied.
std::string Trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return std::string();
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A criterion of the form Column=integer.
struct Criterion {
    std::string column;
    std::int64_t value;
};

// Splits at the first '=' and takes an optionally signed decimal number after it: "ID = -5" gives
// column "ID" and value -5. An empty column, a lone sign, or anything but digits after the sign
// returns false, so "A=B=3" fails on its number "B=3". After a false return `criterion` may be
// partly filled and must not be used.
bool ParseCriterion(const std::string& text, Criterion& criterion) {
    const auto equals = text.find('=');
    if (equals == std::string::npos) {
        return false;
    }
    criterion.column = Trimmed(text.substr(0, equals));
    const std::string number = Trimmed(text.substr(equals + 1));
    if (criterion.column.empty() || number.empty()) {
        return false;
    }
    // Index of the first digit: 1 after a sign, otherwise 0. When it equals the length, the number
    // is a sign alone.
    std::size_t digits = number[0] == '-' || number[0] == '+' ? 1 : 0;
    if (digits == number.size()) {
        return false;
    }
    for (std::size_t i = digits; i < number.size(); ++i) {
        // The cast matters because isdigit is undefined for negative values, which a plain char
        // above 127 can be.
        if (!std::isdigit(static_cast<unsigned char>(number[i]))) {
            return false;
        }
    }
    // strtoll reports overflow through errno and does not clear it on success, so an ERANGE left
    // from earlier would refuse a good number. 9223372036854775808, one past the largest 64-bit
    // value, is refused here instead of being clamped.
    errno = 0;
    const long long value = std::strtoll(number.c_str(), nullptr, 10);
    if (errno == ERANGE) {
        return false;
    }
    criterion.value = value;
    return true;
}

// An omitted optional argument arrives through Automation as VT_ERROR with DISP_E_PARAMNOTFOUND;
// an empty VARIANT counts as the same.
bool IsMissingArgument(const VARIANT& start) {
    return start.vt == VT_EMPTY || (start.vt == VT_ERROR && start.scode == DISP_E_PARAMNOTFOUND);
}

// ADO's adBookmarkFirst as Find's start: the search begins at the first row, as after a
// MoveFirst, without making that row current and reading it first.
constexpr LONG kBookmarkFirst = 1;

bool IsFirstBookmark(const VARIANT& start) {
    return start.vt == VT_I4 && start.lVal == kBookmarkFirst;
}

}  // namespace

HRESULT CRecordset::Create(REFIID iid, void** object) {
    CRecordset* recordset = new (std::nothrow) CRecordset();
    if (recordset == nullptr) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = recordset->QueryInterface(iid, object);
    // Gives up the creation reference. After a successful QueryInterface the caller's reference is
    // the one left; after a failed one this call destroys the object, so no separate cleanup is
    // needed.
    recordset->Release();
    return hr;
}

// Returns an object whose creation reference belongs to the caller. It takes its own reference on
// the connection, which Reset gives back. The rows are moved in, and with none of them the
// recordset starts at its end.
CRecordset* CRecordset::FromCommand(CConnection* connection, CommandResult result) {
    CRecordset* recordset = new CRecordset();
    recordset->mode_ = Mode::Command;
    recordset->connection_ = connection;
    connection->AddRef();
    recordset->command_ = std::move(result);
    recordset->position_ = 0;
    recordset->eof_ = recordset->command_.rows.empty();
    return recordset;
}

// Covers an owner that releases the recordset without calling Close: the connection reference is
// still given back.
CRecordset::~CRecordset() {
    Reset();
}

HRESULT STDMETHODCALLTYPE CRecordset::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    // IUnknown is answered through _Recordset every time, because COM compares IUnknown pointers
    // to tell whether two interfaces belong to one object. The casts are needed since each base
    // interface can sit at a different address within the object.
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_Recordset15 ||
        iid == IID__Recordset) {
        *object = static_cast<_Recordset*>(this);
    } else if (iid == IID_IADORecordBinding) {
        *object = static_cast<IADORecordBinding*>(this);
    } else if (iid == IID_IKeyedChanges) {
        *object = static_cast<IKeyedChanges*>(this);
    } else if (iid == IID_IRowBatches) {
        *object = static_cast<IRowBatches*>(this);
    } else if (iid == IID_IRowViews) {
        *object = static_cast<IRowViews*>(this);
    } else if (iid == IID_ITableChanges) {
        *object = static_cast<ITableChanges*>(this);
    } else if (iid == IID_ISupportErrorInfo) {
        *object = static_cast<ISupportErrorInfo*>(this);
    } else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG STDMETHODCALLTYPE CRecordset::Release() {
    // The count is kept in a local because references_ no longer exists once the object has
    // deleted itself.
    const ULONG left = --references_;
    if (left == 0) {
        delete this;
    }
    return left;
}

HRESULT STDMETHODCALLTYPE CRecordset::InterfaceSupportsErrorInfo(REFIID iid) {
    return iid == IID_Recordset15 || iid == IID__Recordset || iid == IID_IKeyedChanges ||
                   iid == IID_IRowBatches || iid == IID_IRowViews || iid == IID_ITableChanges
               ? S_OK
               : S_FALSE;
}

const char* CRecordset::Source() const {
    return connection_ != nullptr ? connection_->Source() : kLayerSource;
}

// Can be called in any state, including after a partly done Open. The stream goes first, then the
// table, and the connection reference last, since both work on that connection. The views into the
// stream's buffers are cleared along with it.
void CRecordset::Reset() {
    binding_ = nullptr;
    stream_.reset();
    scanRecord_ = ScanRecord();
    table_.reset();
    keyset_ = Keyset();
    keysetVersion_.clear();
    command_ = CommandResult();
    current_.clear();
    view_ = RowView();
    viewCopy_.clear();
    viewCopied_ = false;
    eof_ = true;
    position_ = 0;
    mode_ = Mode::Closed;
    if (connection_ != nullptr) {
        connection_->Release();
        connection_ = nullptr;
    }
}

HRESULT CRecordset::RequireOpen() const {
    if (mode_ == Mode::Closed) {
        return Fail(kObjectClosed, kLayerSource, "The recordset is closed.");
    }
    // The connection can be closed while the recordset is still open. The recordset then keeps its
    // mode, so calls that pass through here fail but Close still works.
    if (connection_ == nullptr || connection_->provider() == nullptr) {
        return Fail(kObjectClosed, kLayerSource, "The recordset's connection is closed.");
    }
    return S_OK;
}

HRESULT CRecordset::RequireOpenAs(Mode mode, const char* otherwise) const {
    const HRESULT hr = RequireOpen();
    if (FAILED(hr)) {
        return hr;
    }
    if (mode_ != mode) {
        return Fail(kFeatureNotAvailable, kLayerSource, otherwise);
    }
    return S_OK;
}

HRESULT CRecordset::RequireWritable() const {
    const HRESULT hr =
        RequireOpenAs(Mode::Keyset, "Only a keyset recordset over a table can change rows.");
    if (FAILED(hr)) {
        return hr;
    }
    if (lockType_ == adLockReadOnly) {
        return Fail(kPermissionDenied, kLayerSource, "The recordset was opened read-only.");
    }
    return S_OK;
}

HRESULT CRecordset::RequireCurrent() const {
    // eof_ has to be tested first: at the end of a keyset position_ equals its size and names no
    // member. Forward-only and command recordsets have no keyset, hence the mode test.
    if (eof_ || (mode_ == Mode::Keyset && keyset_.deleted(position_))) {
        return Fail(kNoCurrentRecord, kLayerSource,
                    "There is no current row: the recordset is at its end or the row is deleted.");
    }
    return S_OK;
}

// Copies the current row into the bound object, if there is one. At the end it does nothing, so
// the bound object keeps the values of the last row it was given.
void CRecordset::Refill() {
    if (binding_ == nullptr || eof_) {
        return;
    }
    if (mode_ == Mode::ForwardOnly) {
        FillBinding(binding_, view_);  // straight from the engine's buffers
    } else {
        FillBinding(binding_, current_);
    }
}

// The caller must already have put the row of `position` into current_; this sets the matching
// position and key and then fills the binding from current_.
void CRecordset::MakeCurrent(std::size_t position) {
    position_ = position;
    currentKey_ = keyset_.key(position);
    eof_ = false;
    Refill();
}

// Makes the first member at or after `position` whose row still exists the current one, or goes to
// the end. With four members, 1 marked deleted and the row of 2 gone from the table, SettleOn(1)
// tries 2, marks it, and settles on 3.
void CRecordset::SettleOn(std::size_t position) {
    position = keyset_.NextLive(position);
    while (position < keyset_.size()) {
        if (table_->FetchRow(keyset_.key(position), current_)) {
            MakeCurrent(position);
            return;
        }
        // Deleted by another connection since the keyset was taken.
        keyset_.MarkDeleted(position);
        position = keyset_.NextLive(position + 1);
    }
    position_ = keyset_.size();
    current_.clear();
    eof_ = true;
}

// Advances the stream and also sets currentKey_. The old view is dropped before the call because
// NextView invalidates it: if the read throws, view_ is empty instead of pointing at buffers no
// longer valid. Clearing viewCopied_ makes CurrentRow copy the new row when asked.
void CRecordset::ReadNext() {
    viewCopied_ = false;
    view_ = RowView();
    RowView view;
    eof_ = !stream_->NextView(currentKey_, view);
    if (eof_) {
        // The record of the keys read is completed only at the real end, where the stream can tell
        // its version. The connection's scanned() passed here is also what a keyset Open hands to
        // OpeningKeys.
        scanRecord_.End(*stream_, connection_->scanned());
    } else {
        view_ = view;
        scanRecord_.Add(currentKey_, view_);
    }
}

HRESULT CRecordset::put_CursorLocation(CursorLocationEnum location) {
    return Guarded(kLayerSource, [&] {
        if (mode_ != Mode::Closed) {
            return Fail(kObjectOpen, kLayerSource,
                        "The cursor location cannot change while the recordset is open.");
        }
        if (location != adUseServer && location != adUseClient) {
            return Fail(kInvalidArgument, kLayerSource, "Unknown cursor location.");
        }
        location_ = location;
        return S_OK;
    });
}

// Arguments are checked before any member changes. From the point where connection_ is set, each
// failure has to go through Reset, or the recordset would stay half open and keep the connection
// referenced.
HRESULT CRecordset::Open(VARIANT source, VARIANT activeConnection, CursorTypeEnum cursorType,
                         LockTypeEnum lockType, LONG options) {
    return Guarded(kLayerSource, [&] {
        if (mode_ != Mode::Closed) {
            return Fail(kObjectOpen, kLayerSource, "The recordset is already open.");
        }
        if ((options & adCmdTableDirect) == 0) {
            return Fail(kFeatureNotAvailable, kLayerSource,
                        "A recordset opens a table directly (adCmdTableDirect).");
        }
        if (source.vt != VT_BSTR || source.bstrVal == nullptr) {
            return Fail(kInvalidArgument, kLayerSource, "The source must be a table name.");
        }
        // Both variant types are accepted because their pointers share storage in the VARIANT and
        // IDispatch derives from IUnknown, so punkVal can be queried in either case.
        if ((activeConnection.vt != VT_DISPATCH && activeConnection.vt != VT_UNKNOWN) ||
            activeConnection.punkVal == nullptr) {
            return Fail(kInvalidArgument, kLayerSource,
                        "The active connection must be a connection object.");
        }
        CConnection* connection = nullptr;
        if (FAILED(activeConnection.punkVal->QueryInterface(
                IID_CConnection, reinterpret_cast<void**>(&connection)))) {
            return Fail(kInvalidArgument, kLayerSource,
                        "The active connection is not a connection of this component.");
        }
        connection_ = connection;  // keeps the reference QueryInterface gave
        if (connection_->provider() == nullptr) {
            Reset();
            return Fail(kObjectClosed, kLayerSource, "The connection is closed.");
        }
        try {
            table_ = connection_->provider()->OpenTable(NarrowFromWide(source.bstrVal));
            lockType_ = lockType;
            // Forward-only gets a stream; every other cursor type becomes a keyset.
            if (cursorType == adOpenForwardOnly) {
                mode_ = Mode::ForwardOnly;
                stream_ = table_->ScanRows();
                // The first row is read at once so that EOF is right straight after Open, also for
                // an empty table.
                ReadNext();
            } else {
                mode_ = Mode::Keyset;
                std::vector<std::int64_t> keys;
                Row first;
                const bool haveFirst =
                    OpeningKeys(*table_, connection_->scanned(), keys, first, &keysetVersion_);
                keyset_ = Keyset(std::move(keys));
                // When the row of the first key came along with the keys, it is used as it is and
                // no fetch is made. Otherwise SettleOn fetches the first row that still exists,
                // and goes to the end when there is none.
                if (haveFirst) {
                    current_.swap(first);
                    MakeCurrent(0);
                } else {
                    SettleOn(0);
                }
            }
        } catch (...) {
            // The exception goes on to Guarded only after the recordset is closed again, so a
            // failed Open can be tried again on the same object.
            Reset();
            throw;
        }
        return S_OK;
    });
}

HRESULT CRecordset::get_EOF(VARIANT_BOOL* eof) {
    return Guarded(Source(), [&] {
        if (eof == nullptr) {
            return E_POINTER;
        }
        // Only the mode is checked, so the end can still be asked for after the connection was
        // closed.
        if (mode_ == Mode::Closed) {
            return Fail(kObjectClosed, kLayerSource, "The recordset is closed.");
        }
        *eof = eof_ ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    });
}

HRESULT CRecordset::MoveNext() {
    return Guarded(Source(), [&] {
        HRESULT hr = RequireOpen();
        if (FAILED(hr)) {
            return hr;
        }
        if (eof_) {
            return Fail(kNoCurrentRecord, kLayerSource, "The recordset is at its end.");
        }
        switch (mode_) {
            case Mode::ForwardOnly:
                ReadNext();
                Refill();
                break;
            case Mode::Keyset:
                // A deleted current row leaves position_ on its member, so moving on from it
                // reaches the member that followed it.
                SettleOn(position_ + 1);
                break;
            case Mode::Command:
                // The position is advanced before the test: with two rows, 0 becomes 1 and a row
                // is current; 1 becomes 2 and the end is reached.
                eof_ = ++position_ >= command_.rows.size();
                break;
            case Mode::Closed:
                break;
        }
        return S_OK;
    });
}

HRESULT CRecordset::MoveFirst() {
    return Guarded(Source(), [&] {
        HRESULT hr = RequireOpen();
        if (FAILED(hr)) {
            return hr;
        }
        switch (mode_) {
            case Mode::ForwardOnly:
                return Fail(kFeatureNotAvailable, kLayerSource,
                            "A forward-only recordset cannot move back.");
            case Mode::Keyset:
                // The first row is fetched again, so it shows what the table holds now. An empty
                // keyset ends at EOF with S_OK, not with an error.
                SettleOn(0);
                break;
            case Mode::Command:
                position_ = 0;
                eof_ = command_.rows.empty();
                break;
            case Mode::Closed:
                break;
        }
        return S_OK;
    });
}

// The search includes the row it starts from, so repeating the same Find stays on the same row; a
// caller moves on first to reach the next match. Finding nothing is S_OK with EOF set, not an
// error.
HRESULT CRecordset::Find(BSTR criteria, LONG skipRecords, SearchDirectionEnum direction,
                         VARIANT start) {
    return Guarded(Source(), [&] {
        const HRESULT hr =
            RequireOpenAs(Mode::Keyset, "Find needs a keyset recordset over a table.");
        if (FAILED(hr)) {
            return hr;
        }
        const bool fromFirst = IsFirstBookmark(start);
        if (skipRecords != 0 || direction != adSearchForward ||
            !(IsMissingArgument(start) || fromFirst)) {
            return Fail(kFeatureNotAvailable, kLayerSource,
                        "Find searches forward from the current row or the first one only.");
        }
        Criterion criterion;
        const std::string text = criteria != nullptr ? NarrowFromWide(criteria) : std::string();
        // Ordinal 0 stands for both a criterion that does not parse and a column the table does
        // not have, so one error covers the two.
        const int ordinal = ParseCriterion(text, criterion) ? FindColumn(criterion.column) : 0;
        if (ordinal == 0) {
            return Fail(kInvalidArgument, kLayerSource,
                        "The criterion \"" + text +
                            "\" is not of the form Column=integer with a column of the table.");
        }
        // At the end the start is one past the last member, so no match can qualify unless the
        // search is told to begin at the first row.
        const std::size_t from = fromFirst ? 0 : (eof_ ? keyset_.size() : position_);
        // Matches in table order; the first member at or after the current row wins.
        Matches matches = table_->FindRows(ordinal, criterion.value);
        std::vector<std::size_t> candidates;
        for (const std::int64_t key : matches.keys) {
            const std::size_t position = keyset_.Find(key);
            // Keys that are not members, such as rows another connection added after the keyset
            // was taken, are left out.
            if (position != Keyset::npos && position >= from) {
                candidates.push_back(position);
            }
        }
        // Table order and member order can differ, because added rows join at the end of the
        // keyset. If the members are keys 10, 30 and a later 20, matches 20 and 30 give positions
        // 2 and 1, and 1 must be tried first.
        std::sort(candidates.begin(), candidates.end());
        // The lookup's own row of the first match stands in for a fetch of it made now.
        if (!candidates.empty() && matches.haveFirst &&
            keyset_.key(candidates.front()) == matches.keys.front()) {
            // matches.first holds the row of the first key only, which is why the keys were
            // compared. When that key lies before the start, or sorts behind another member, the
            // loop below fetches the row instead.
            current_.swap(matches.first);
            MakeCurrent(candidates.front());
            return S_OK;
        }
        for (const std::size_t position : candidates) {
            if (table_->FetchRow(keyset_.key(position), current_)) {
                MakeCurrent(position);
                return S_OK;
            }
            keyset_.MarkDeleted(position);
        }
        // currentKey_ keeps its old value here, so code that uses it must go through
        // RequireCurrent first, as Update and Delete do.
        position_ = keyset_.size();
        current_.clear();
        eof_ = true;
        return S_OK;
    });
}

// The recordset does not move: position_ stays on the deleted member, RequireCurrent fails until
// the caller moves, and MoveNext goes on from there. A row already gone is marked just the same,
// but reported as an error.
HRESULT CRecordset::Delete(AffectEnum affectRecords) {
    return Guarded(Source(), [&] {
        HRESULT hr = RequireWritable();
        if (FAILED(hr) || FAILED(hr = RequireCurrent())) {
            return hr;
        }
        if (affectRecords != adAffectCurrent) {
            return Fail(kFeatureNotAvailable, kLayerSource, "Only the current row can be deleted.");
        }
        if (!table_->Delete(currentKey_)) {
            keyset_.MarkDeleted(position_);
            return Fail(kRowNotFound, Source(), "The row has been deleted by someone else.");
        }
        keyset_.MarkDeleted(position_);
        return S_OK;
    });
}

HRESULT CRecordset::Close() {
    return Guarded(kLayerSource, [&] {
        if (mode_ == Mode::Closed) {
            return Fail(kObjectClosed, kLayerSource, "The recordset is not open.");
        }
        Reset();
        return S_OK;
    });
}

HRESULT CRecordset::get_Fields(Fields** fields) {
    return Guarded(kLayerSource, [&] {
        if (fields == nullptr) {
            return E_POINTER;
        }
        *fields = nullptr;
        // Fields can be had at the end and after the connection was closed, since only the mode
        // matters here.
        if (mode_ == Mode::Closed) {
            return Fail(kObjectClosed, kLayerSource, "The recordset is closed.");
        }
        *fields = CFields::Create(this);
        return S_OK;
    });
}

HRESULT CRecordset::BindToRecordset(CADORecordBinding* binding) {
    return Guarded(Source(), [&] {
        HRESULT hr = RequireOpen();
        if (FAILED(hr) || FAILED(hr = CheckBinding(binding, ColumnCount()))) {
            return hr;
        }
        // The pointer is kept and written to on later moves, so the bound object must outlive the
        // recordset's use of it: until another is bound or the recordset closes. If a row is
        // current, it is filled right away.
        binding_ = binding;
        Refill();
        return S_OK;
    });
}

HRESULT CRecordset::AddNew(CADORecordBinding* binding) {
    return Guarded(Source(), [&] {
        HRESULT hr = RequireWritable();
        if (FAILED(hr) || FAILED(hr = CheckBinding(binding, ColumnCount()))) {
            return hr;
        }
        Row stored;
        // Room is made before the insert, so that the member can be appended without allocating
        // once the row is stored.
        keyset_.ReserveOne();
        const std::int64_t key = table_->Insert(ReadBinding(binding), stored);
        // The new row joins at the end of the keyset and becomes current. current_ takes the whole
        // row as the engine stored it, so both bindings below also see defaults and the serial.
        position_ = keyset_.Append(key);
        currentKey_ = key;
        current_ = std::move(stored);
        eof_ = false;
        FillBinding(binding, current_);
        if (binding_ != nullptr && binding_ != binding) {
            FillBinding(binding_, current_);
        }
        return S_OK;
    });
}

HRESULT CRecordset::AddNewRows(ULONG count, CADORecordBinding* const* bindings) {
    return Guarded(Source(), [&] {
        HRESULT hr = RequireWritable();
        if (FAILED(hr)) {
            return hr;
        }
        // Tested before the array pointer, so a null array with a count of zero succeeds.
        if (count == 0) {
            return S_OK;
        }
        if (bindings == nullptr) {
            return Fail(E_POINTER, kLayerSource, "No bindings were given.");
        }
        // All bindings are checked and read before the engine is called, so a bad one at any index
        // means that no row is added.
        std::vector<std::vector<ColumnWrite>> rows;
        rows.reserve(count);
        std::vector<int> returning;
        for (ULONG i = 0; i < count; ++i) {
            if (FAILED(hr = CheckBinding(bindings[i], ColumnCount()))) {
                return hr;
            }
            const std::vector<int> unwritten = UnmodifiableOrdinals(bindings[i]);
            if (i == 0) {
                returning = unwritten;
            } else if (unwritten != returning) {
                // One list of returned columns serves the whole statement, so each binding must
                // leave the same columns unwritten as the first.
                return Fail(kInvalidArgument, kLayerSource,
                            "The bindings of the rows do not have the same entries.");
            }
            rows.push_back(ReadBinding(bindings[i]));
        }
        keyset_.Reserve(count);
        std::vector<std::int64_t> keys;
        std::vector<Row> returned;
        table_->InsertRows(rows, returning, keys, returned);
        if (keys.size() != count || (!returning.empty() && returned.size() != count)) {
            return Fail(E_UNEXPECTED, Source(), "The engine did not return every row it added.");
        }
        // The keys come back in the order of the rows, so index i ties binding, key and returned
        // values together. returned[i] holds only the columns named in `returning`, not a whole
        // row. Unlike AddNew, this leaves the current row as it was.
        for (ULONG i = 0; i < count; ++i) {
            keyset_.Append(keys[i]);
            if (!returning.empty()) {
                FillUnmodifiable(bindings[i], returned[i]);
            }
        }
        return S_OK;
    });
}

HRESULT CRecordset::Update(CADORecordBinding* binding) {
    return Guarded(Source(), [&] {
        HRESULT hr = RequireWritable();
        if (FAILED(hr) || FAILED(hr = RequireCurrent()) ||
            FAILED(hr = CheckBinding(binding, ColumnCount()))) {
            return hr;
        }
        std::vector<ColumnWrite> values = ReadBinding(binding);
        if (!table_->Update(currentKey_, values)) {
            keyset_.MarkDeleted(position_);
            return Fail(kRowNotFound, Source(), "The row has been deleted by someone else.");
        }
        // The row now holds what was written; no need to read it back.
        for (ColumnWrite& value : values) {
            // Ordinals start at 1 and the row's elements at 0. Moving the values out is possible
            // only because the engine has already taken them.
            current_.at(value.ordinal - 1) = std::move(value.value);
        }
        return S_OK;
    });
}

HRESULT CRecordset::RequireColumn(LONG ordinal) const {
    if (ordinal < 1 || ordinal > ColumnCount()) {
        return Fail(kInvalidArgument, kLayerSource,
                    "Column ordinal " + std::to_string(ordinal) + " is not a column of the table.");
    }
    return S_OK;
}

template <typename Change>
std::size_t CRecordset::ChangeFirstMatch(int ordinal, std::int64_t value, Change change) {
    std::vector<std::size_t> candidates;
    // KeyOrdinal is 0 when no column holds the key. That cannot match here, since the callers let
    // only ordinals from 1 up through RequireColumn.
    if (ordinal == table_->KeyOrdinal()) {
        // The value is the key: the change's own statement finds the row, with no lookup first.
        const std::size_t position = keyset_.Find(value);
        if (position != Keyset::npos) {
            candidates.push_back(position);
        }
    } else {
        for (const std::int64_t key : table_->FindRows(ordinal, value).keys) {
            const std::size_t position = keyset_.Find(key);
            if (position != Keyset::npos) {
                candidates.push_back(position);
            }
        }
        std::sort(candidates.begin(), candidates.end());
    }
    for (const std::size_t position : candidates) {
        if (change(keyset_.key(position))) {
            return position;
        }
        // Deleted by another connection since the keyset was taken.
        keyset_.MarkDeleted(position);
    }
    return Keyset::npos;
}

HRESULT CRecordset::UpdateWhere(LONG ordinal, std::int64_t value, CADORecordBinding* binding) {
    return Guarded(Source(), [&] {
        HRESULT hr = RequireWritable();
        if (FAILED(hr) || FAILED(hr = RequireColumn(ordinal)) ||
            FAILED(hr = CheckBinding(binding, ColumnCount()))) {
            return hr;
        }
        std::vector<ColumnWrite> values = ReadBinding(binding);
        // `values` is captured by reference because the change may be tried on several members; it
        // must stay intact until one of them succeeds.
        const std::size_t position = ChangeFirstMatch(
            ordinal, value, [&](std::int64_t key) { return table_->Update(key, values); });
        if (position == Keyset::npos) {
            // No match is S_FALSE, which is a success code: FAILED does not catch it, so callers
            // have to compare for it.
            return S_FALSE;
        }
        // The current row, when it is this one, holds what was written, as after Update.
        if (!eof_ && position == position_) {
            for (ColumnWrite& written : values) {
                current_.at(written.ordinal - 1) = std::move(written.value);
            }
        }
        return S_OK;
    });
}

HRESULT CRecordset::DeleteWhere(LONG ordinal, std::int64_t value) {
    return Guarded(Source(), [&] {
        HRESULT hr = RequireWritable();
        if (FAILED(hr) || FAILED(hr = RequireColumn(ordinal))) {
            return hr;
        }
        const std::size_t position =
            ChangeFirstMatch(ordinal, value, [&](std::int64_t key) { return table_->Delete(key); });
        if (position == Keyset::npos) {
            return S_FALSE;
        }
        // A current row that this was is deleted now, as after Delete.
        keyset_.MarkDeleted(position);
        return S_OK;
    });
}

int CRecordset::ColumnCount() const {
    if (mode_ == Mode::Command) {
        return static_cast<int>(command_.columnNames.size());
    }
    // A closed recordset has no table and reports 0 columns, which also makes FindColumn find
    // nothing.
    return table_ != nullptr ? table_->ColumnCount() : 0;
}

ColumnKind CRecordset::KindOf(int ordinal) const {
    // A command's columns come with values only.
    return mode_ == Mode::Command || table_ == nullptr ? ColumnKind::Other
                                                       : table_->KindOf(ordinal);
}

const std::string& CRecordset::ColumnName(int ordinal) const {
    if (mode_ == Mode::Command) {
        // The ordinal must lie between 1 and ColumnCount. For a command, `at` throws on any other;
        // for a table, table_ must be set.
        return command_.columnNames.at(static_cast<std::size_t>(ordinal - 1));
    }
    return table_->ColumnName(ordinal);
}

// Returns the ordinal of the first column with that name, or 0 when there is none. If a command
// returns two columns of one name, the earlier wins.
int CRecordset::FindColumn(const std::string& name) const {
    for (int i = 1; i <= ColumnCount(); ++i) {
        if (SameName(ColumnName(i), name)) {
            return i;
        }
    }
    return 0;
}

// The view is handed out without copying, so it is good only until the next MoveNext or until the
// recordset closes.
HRESULT CRecordset::CurrentView(RowView* row) {
    return Guarded(Source(), [&] {
        if (row == nullptr) {
            return E_POINTER;
        }
        HRESULT hr =
            RequireOpenAs(Mode::ForwardOnly,
                          "Only a forward-only recordset shows its row as the engine holds it.");
        if (FAILED(hr) || FAILED(hr = RequireCurrent())) {
            return hr;
        }
        *row = view_;
        return S_OK;
    });
}

HRESULT CRecordset::ChangedSinceRead(VARIANT_BOOL* changed) {
    return Guarded(Source(), [&] {
        if (changed == nullptr) {
            return E_POINTER;
        }
        *changed = VARIANT_TRUE;
        const HRESULT hr = RequireOpenAs(
            Mode::Keyset, "Only a keyset recordset knows the read its members came from.");
        if (FAILED(hr)) {
            return hr;
        }
        // FALSE needs proof: without a version from the read, or with any doubt in the table, the
        // answer stays TRUE. The version is set by Open and moved on by ReadChanges alone, so
        // changes made through this recordset can count too.
        if (!keysetVersion_.empty() && !table_->ChangedSince(keysetVersion_)) {
            *changed = VARIANT_FALSE;
        }
        return S_OK;
    });
}

// Hands each change since the last known version to the sink, then brings the members up to date.
// With members 1, 2, 3 and changes "2 gone, 3 changed, 7 new", room is made for one key, the sink
// gets 2 without a row and 3 and 7 with theirs, then 2 is marked deleted and 7 appended. `known`
// stays FALSE when the table cannot tell or the sink stops.
HRESULT CRecordset::ReadChanges(ChangeSink* sink, VARIANT_BOOL* known) {
    return Guarded(Source(), [&] {
        if (sink == nullptr || known == nullptr) {
            return E_POINTER;
        }
        *known = VARIANT_FALSE;
        const HRESULT hr = RequireOpenAs(
            Mode::Keyset, "Only a keyset recordset knows the read its members came from.");
        if (FAILED(hr)) {
            return hr;
        }
        std::vector<ChangedRow> changes;
        std::string now;
        if (keysetVersion_.empty() || !table_->ChangesSince(keysetVersion_, changes, now)) {
            return S_OK;
        }
        // Room for the keys that join before any row is handed over: once the sink has taken
        // them, the members must follow.
        std::size_t joining = 0;
        for (const ChangedRow& change : changes) {
            if (change.present && keyset_.Find(change.key) == Keyset::npos) {
                ++joining;
            }
        }
        keyset_.Reserve(joining);
        std::vector<ValueView> views;
        for (const ChangedRow& change : changes) {
            if (!change.present) {
                // A sink that returns false ends the call with the members and the version
                // untouched, so a later call starts again from the same version.
                if (!sink->Take(change.key, nullptr)) {
                    return S_OK;
                }
                continue;
            }
            // The views point into `changes` and their array is reused for the next row, so the
            // sink may use a row only during its Take call.
            views.resize(change.row.size());
            for (std::size_t i = 0; i < change.row.size(); ++i) {
                views[i] = ValueView::Of(change.row[i]);
            }
            const RowView row{views.data(), views.size()};
            if (!sink->Take(change.key, &row)) {
                return S_OK;
            }
        }
        // Members change only after the sink has taken everything. A changed row that is already a
        // member needs nothing here, as the keyset holds keys and not values.
        for (const ChangedRow& change : changes) {
            const std::size_t position = keyset_.Find(change.key);
            if (change.present && position == Keyset::npos) {
                keyset_.Append(change.key);
            } else if (!change.present && position != Keyset::npos) {
                keyset_.MarkDeleted(position);
            }
        }
        // Moved on last, so the version always matches the members as they now stand.
        keysetVersion_.swap(now);
        *known = VARIANT_TRUE;
        return S_OK;
    });
}

// Returns null when there is no current row. Otherwise the pointer leads into the recordset's own
// storage, so its contents hold only until the recordset moves, changes or closes.
const Row* CRecordset::CurrentRow() const {
    if (mode_ == Mode::Closed || eof_) {
        return nullptr;
    }
    if (mode_ == Mode::Command) {
        return &command_.rows[position_];
    }
    if (mode_ == Mode::ForwardOnly) {
        // Copied only when asked: a load reads its rows as views (CurrentView) or through
        // the binding.
        if (!viewCopied_) {
            // The copy is made once per row and kept until ReadNext clears the flag, so asking for
            // several fields of one row copies it once. Its buffers are reused from row to row.
            viewCopy_.resize(view_.size);
            for (std::size_t i = 0; i < view_.size; ++i) {
                view_.values[i].CopyTo(viewCopy_[i]);
            }
            viewCopied_ = true;
        }
        return &viewCopy_;
    }
    return mode_ == Mode::Keyset && keyset_.deleted(position_) ? nullptr : &current_;
}

}  // namespace ztd::ado
