// Connecting, loading the table and closing: the table's life from open to close.
#include <iterator>
#include <limits>
#include <new>
#include <string>

#include "ado_calls.h"
#include "db/failure_report.h"
#include "db/fingerprint_table.h"
#include "fingerprint_row_binding.h"
#include "platform/ado/ado.h"
#include "platform/ado/errors.h"
#include "platform/com/text_conversion.h"
#include "platform/mfc/exception.h"
#include "table_name.h"

using namespace ztd::ado;

namespace {

// Holds an interface until the scope is left, by a return or by an exception.
template <typename Interface>
struct Held {
    Interface* pointer = nullptr;
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { ReleaseInterface(pointer); }
};

// The count as the database computed it; engines give it as a 32- or a 64-bit integer.
std::int32_t ReadCount(_Recordset* countSet) {
    // Held, so that a failure at any step (the name's allocation included) releases them.
    Held<Fields> fields;
    CheckMethod(countSet->get_Fields(&fields.pointer), countSet, IID_Recordset15);
    Held<Field> field;
    {
        const CallText name("RS");
        VARIANT index;
        VariantInit(&index);
        index.vt = VT_BSTR;
        index.bstrVal = name;
        CheckMethod(fields.pointer->get_Item(index, &field.pointer), fields.pointer, IID_Fields15);
    }
    VARIANT value;
    VariantInit(&value);
    CheckMethod(field.pointer->get_Value(&value), field.pointer, IID_Field20);
    std::int64_t count = 0;
    if (value.vt == VT_I4) {
        count = value.lVal;
    } else if (value.vt == VT_I8) {
        count = value.llVal;
    }
    VariantClear(&value);
    // The count only sizes the list; the load reads whatever rows there are.
    if (count < 0) {
        return 0;
    }
    return count > std::numeric_limits<std::int32_t>::max()
               ? std::numeric_limits<std::int32_t>::max()
               : static_cast<std::int32_t>(count);
}

// DB_E_UNSUPPORTEDCONVERSION: a column's type cannot hold what the binding puts there.
constexpr HRESULT kUnsupportedConversion = MakeHResult(0x80040E1Du);

// The row is bound by position, so a table whose columns stand in another order (the memo
// where template 1 belongs, say) would take every value into the wrong column under a
// success. Each column's type must be able to hold its value; a type that says nothing of
// its kind (a typeless SQLite column, say) is taken, as are all of a database's binary and
// text types.
void CheckColumnKinds(_Recordset* recordset) {
    struct Expected {
        const char* holds;
        DataTypeEnum type;
    };
    static const Expected kExpected[] = {
        {"the serial, a whole number", adInteger},       {"the user ID, a text", adVarChar},
        {"the finger index, a whole number", adInteger}, {"template 1, binary", adLongVarBinary},
        {"template 2, binary", adLongVarBinary},         {"the memo, a text", adVarChar},
    };
    const auto typeName = [](DataTypeEnum type) {
        return type == adInteger   ? "a whole-number type"
               : type == adVarChar ? "a text type"
                                   : "a binary type";
    };
    Held<Fields> fields;
    CheckMethod(recordset->get_Fields(&fields.pointer), recordset, IID_Recordset15);
    LONG count = 0;
    CheckMethod(fields.pointer->get_Count(&count), fields.pointer, IID_Fields15);
    for (LONG i = 0; i < count && i < static_cast<LONG>(std::size(kExpected)); ++i) {
        Held<Field> field;
        VARIANT index;
        VariantInit(&index);
        index.vt = VT_I4;
        index.lVal = i;
        CheckMethod(fields.pointer->get_Item(index, &field.pointer), fields.pointer, IID_Fields15);
        DataTypeEnum type = adVariant;
        CheckMethod(field.pointer->get_Type(&type), field.pointer, IID_Field20);
        const Expected& expected = kExpected[i];
        // A number reads as a text too (user IDs are often numbers).
        if (type == expected.type || type == adVariant ||
            (expected.type == adVarChar && type == adInteger)) {
            continue;
        }
        BSTR name = nullptr;
        CheckMethod(field.pointer->get_Name(&name), field.pointer, IID_Field20);
        static const OLECHAR kNoName[1] = {0};
        std::string narrow;
        try {
            narrow = NarrowFromWide(name != nullptr ? name : kNoName);
        } catch (...) {
            SysFreeString(name);
            throw;
        }
        SysFreeString(name);
        const std::string description =
            "Column " + std::to_string(i + 1) + " (\"" + narrow + "\") of table " + kTableName +
            " is of " + typeName(type) + ", but the store keeps " + expected.holds +
            " there: the columns must stand in the order serial, user ID, finger index, "
            "template 1, template 2, memo.";
        Fail(kUnsupportedConversion, kLayerSource, description);
        IErrorInfo* info = nullptr;
        GetErrorInfo(0, &info);
        throw _com_error(kUnsupportedConversion, info);
    }
}

}  // namespace

CFingerprintTable::CFingerprintTable() noexcept = default;

CFingerprintTable::~CFingerprintTable() {
    ReleaseInterface(recordBinding_);
    ReleaseInterface(recordset_);
    ReleaseInterface(connection_);
}

bool CFingerprintTable::isReleased() const noexcept {
    return connection_ == nullptr && recordset_ == nullptr && recordBinding_ == nullptr &&
           isConnectionOpen_ == 0 && isRowsetOpen_ == 0;
}

std::int32_t CFingerprintTable::Open(const char* connectionString, const char* userID,
                                     const char* password, LoadTarget& target,
                                     FailureRecord& failure) {
    try {
        return OpenAndLoad(connectionString, userID, password, target, failure);
    } catch (const CReportedFailure& reported) {
        // A row that could not be read, or a report that failed: kept unless the open's own
        // failure already was, and never with the password in it.
        if (failure.empty()) {
            failure.Set(reported.code(), WithoutPassword(reported.reason(), password));
        }
        throw CReportedFailure(failure.code, failure.text);
    }
}

std::int32_t CFingerprintTable::OpenAndLoad(const char* connectionString, const char* userID,
                                            const char* password, LoadTarget& target,
                                            FailureRecord& failure) {
    try {
        if (row_ == nullptr) {
            row_.reset(new (std::nothrow) CFingerprintRowBinding());
            if (row_ == nullptr) {
                _com_issue_error(E_OUTOFMEMORY);
            }
        }
        Held<_Recordset> countSet;
        CreateObject(CLSID_Connection, IID__Connection, connection_);
        CreateObject(CLSID_Recordset, IID__Recordset, recordset_);
        isReadOnly_ = 0;
        {
            const CallText text(connectionString);
            const CallText user(userID);
            const CallText secret(password);
            const HRESULT opened = connection_->Open(text, user, secret, adConnectUnspecified);
            // Asked before the open's failure ends the call: a store meant to read only must
            // refuse changes even when its database could not be opened.
            ConnectModeEnum mode = adModeUnknown;
            if (SUCCEEDED(connection_->get_Mode(&mode)) && mode == adModeRead) {
                isReadOnly_ = 1;
            }
            CheckMethod(opened, connection_, IID_Connection15);
        }
        isConnectionOpen_ = 1;

        const CallText countQuery(std::string("SELECT COUNT(*) AS RS FROM ") + kTableName);
        CheckMethod(connection_->Execute(countQuery, nullptr, adCmdText, &countSet.pointer),
                    connection_, IID_Connection15);
        const std::int32_t count = ReadCount(Required(countSet.pointer));
        try {
            target.Reserve(count);
        } catch (const CMemoryException&) {
            _com_issue_error(E_OUTOFMEMORY);
        }

        OpenRowset(adOpenForwardOnly);
        CheckColumnKinds(recordset_);
        LoadRows(target);
        OpenRowset(adOpenKeyset);
        return 1;
    } catch (const _com_error& error) {
        try {
            failure.Set(error.Error(), WithoutPassword(FailureReason(error), password));
        } catch (const std::bad_alloc&) {
            failure.Set(error.Error(), std::string());
        }
        ReportOpenFailure(error, [&] {
            target.Discard();
            Close();
        });
        return 0;
    }
}

void CFingerprintTable::LoadRows(LoadTarget& target) {
    // Each row is copied once, from where the engine holds it into its record. A row that the
    // bound row would change (a NULL or a value too long for its field, say) goes through it
    // and its checks instead, and so does every row after it.
    Held<IRowViews> views;
    CheckCall(recordset_->QueryInterface(IID_IRowViews, reinterpret_cast<void**>(&views.pointer)));
    bool bound = false;
    LoadedTexts texts;
    VARIANT_BOOL eof = VARIANT_FALSE;
    CheckMethod(recordset_->get_EOF(&eof), recordset_, IID_Recordset15);
    std::int64_t position = 0;
    while (eof == VARIANT_FALSE) {
        ++position;
        LoadedRow loaded{};
        bool taken = false;
        if (!bound) {
            RowView view;
            CheckMethod(views.pointer->CurrentView(&view), views.pointer, IID_IRowViews);
            taken = TakeAsItIs(view, texts, loaded);
        }
        if (!taken) {
            if (!bound) {
                CheckCall(Required(recordBinding_)->BindToRecordset(row_.get()));
                bound = true;
            }
            loaded = CheckedRow(*row_, position);
        }
        try {
            target.Take(loaded);
        } catch (const CMemoryException&) {
            _com_issue_error(E_OUTOFMEMORY);
        }
        CheckMethod(recordset_->MoveNext(), recordset_, IID_Recordset15);
        CheckMethod(recordset_->get_EOF(&eof), recordset_, IID_Recordset15);
    }
}

bool CFingerprintTable::RenewConnection(const char* reportFormat) {
    if (!isConnectionOpen_) {
        return false;
    }
    try {
        Held<IConnectionRenewal> renewal;
        CheckCall(Required(connection_)
                      ->QueryInterface(IID_IConnectionRenewal,
                                       reinterpret_cast<void**>(&renewal.pointer)));
        VARIANT_BOOL renewed = VARIANT_FALSE;
        CheckMethod(renewal.pointer->Renew(&renewed), renewal.pointer, IID_IConnectionRenewal);
        return renewed != VARIANT_FALSE;
    } catch (const _com_error& error) {
        ReportAndAbort(reportFormat, error);
    }
}

namespace {

// Hands the changed rows that the rowset reports to a refresh, each as the load would take
// it. A row the load would take only through the bound row and its checks is refused: the
// whole table is read then. Throws nothing, since the rowset's call must not be left by an
// exception; a heap that runs out is noted instead.
class ChangedRows final : public ChangeSink {
public:
    explicit ChangedRows(RefreshTarget& target) : target_(target) {}

    bool Take(std::int64_t key, const RowView* row) override {
        try {
            if (row == nullptr) {
                if (key < std::numeric_limits<std::int32_t>::min() ||
                    key > std::numeric_limits<std::int32_t>::max()) {
                    return false;
                }
                target_.TakeRemoved(static_cast<std::int32_t>(key));
                return true;
            }
            LoadedRow loaded{};
            if (!TakeAsItIs(*row, texts_, loaded) || loaded.serial != key) {
                return false;
            }
            target_.Take(loaded);
            return true;
        } catch (const CMemoryException&) {
            outOfMemory_ = true;
            return false;
        }
    }

    bool outOfMemory() const { return outOfMemory_; }

private:
    RefreshTarget& target_;
    LoadedTexts texts_;
    bool outOfMemory_ = false;
};

}  // namespace

std::int32_t CFingerprintTable::Refresh(RefreshTarget& target, bool force) {
    if (!isConnectionOpen_) {
        return 0;
    }
    RestoreWriteThrough(kRefreshErrorFormat);
    // However the read ends, the rowset is open again for the changes that follow, and a
    // read cut short leaves nothing in `target`.
    struct Restore {
        CFingerprintTable& table;
        LoadTarget& target;
        bool done = false;
        ~Restore() {
            if (done) {
                return;
            }
            target.Discard();
            try {
                table.OpenRowset(adOpenKeyset);
            } catch (...) {
                table.isWriteThroughLost_ = 1;
            }
        }
    };
    try {
        if (!force) {
            Held<ITableChanges> changes;
            CheckCall(Required(recordset_)
                          ->QueryInterface(IID_ITableChanges,
                                           reinterpret_cast<void**>(&changes.pointer)));
            VARIANT_BOOL changed = VARIANT_TRUE;
            CheckMethod(changes.pointer->ChangedSinceRead(&changed), changes.pointer,
                        IID_ITableChanges);
            if (changed == VARIANT_FALSE) {
                return 0;
            }
            // Only the rows that changed, where the table can tell which.
            target.TakeOnlyChanges();
            ChangedRows rows(target);
            VARIANT_BOOL known = VARIANT_FALSE;
            const HRESULT read = changes.pointer->ReadChanges(&rows, &known);
            if (rows.outOfMemory()) {
                target.Discard();
                AfxThrowMemoryException();
            }
            CheckMethod(read, changes.pointer, IID_ITableChanges);
            if (known != VARIANT_FALSE) {
                return 1;
            }
            target.Discard();  // back to a whole read
        }
        Restore restore{*this, target};
        OpenRowset(adOpenForwardOnly);
        CheckColumnKinds(recordset_);
        LoadRows(target);
        // The keyset takes the keys the read just saw, and the version they are of.
        OpenRowset(adOpenKeyset);
        restore.done = true;
        return 1;
    } catch (const _com_error& error) {
        ReportAndAbort(kRefreshErrorFormat, error);
    }
}

void CFingerprintTable::Close() {
    try {
        if (recordset_ != nullptr) {
            CloseRowset();
            ReleaseInterface(recordset_);
        }
        if (connection_ != nullptr) {
            if (isConnectionOpen_) {
                CheckMethod(connection_->Close(), connection_, IID_Connection15);
                isConnectionOpen_ = 0;
            }
            ReleaseInterface(connection_);
        }
        isWriteThroughLost_ = 0;
    } catch (const _com_error& error) {
        ReportAndAbort(kCloseErrorFormat, error);
    }
}

void CFingerprintTable::OpenRowset(int cursorType) {
    CloseRowset();
    Required(recordset_);
    CheckMethod(recordset_->put_CursorLocation(adUseServer), recordset_, IID_Recordset15);
    const CallText table(kTableName);
    VARIANT source;
    VariantInit(&source);
    source.vt = VT_BSTR;
    source.bstrVal = table;
    VARIANT activeConnection;
    VariantInit(&activeConnection);
    activeConnection.vt = VT_DISPATCH;
    activeConnection.pdispVal = Required(connection_);
    CheckMethod(recordset_->Open(source, activeConnection, static_cast<CursorTypeEnum>(cursorType),
                                 adLockOptimistic, adCmdTableDirect),
                recordset_, IID_Recordset15);
    isRowsetOpen_ = 1;
    CheckCall(recordset_->QueryInterface(IID_IADORecordBinding,
                                         reinterpret_cast<void**>(&recordBinding_)));
    // The load reads the engine's values itself (LoadRows), and binds the row only for one
    // it cannot take as it is.
    if (cursorType != adOpenForwardOnly) {
        CheckCall(recordBinding_->BindToRecordset(row_.get()));
    }
}

void CFingerprintTable::CloseRowset() {
    ReleaseInterface(recordBinding_);
    if (isRowsetOpen_) {
        CheckMethod(Required(recordset_)->Close(), recordset_, IID_Recordset15);
        isRowsetOpen_ = 0;
    }
}
