/*
 * Presents the columns of a recordset as COM objects: CFields::Create makes the collection, and
 * its get_Item turns a name or an index into a field. Neither object stores column data; both keep
 * a reference to the CRecordset and ask it on each call, so a field reads whichever row is current
 * at that moment. Columns are numbered from 1 internally, while callers' indexes start at 0. Apart
 * from get_Count, the property getters run in Guarded, which turns the exceptions it catches into
 * HRESULTs with error information.
 */
#include "platform/ado/fields.h"

#include <atomic>

#include "platform/ado/errors.h"
#include "platform/ado/hresults.h"
#include "platform/ado/objects.h"
#include "platform/com/text_conversion.h"

namespace ztd::ado {
namespace {

// Shared IUnknown and error-info plumbing of the two classes.
template <typename Interface, const IID& kOwn, const IID& kDeclaring>
class CObject : public Interface, public ISupportErrorInfo {
public:
    // The destructor gives this reference back, so the recordset outlives the object. The pointer
    // must not be null.
    explicit CObject(CRecordset* recordset) : recordset_(recordset) { recordset_->AddRef(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        // A request for IUnknown gets the Interface pointer whichever base it arrives through. COM
        // identity needs one address per object, and the two bases have different ones.
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == kOwn || iid == kDeclaring) {
            *object = static_cast<Interface*>(this);
        } else if (iid == IID_ISupportErrorInfo) {
            *object = static_cast<ISupportErrorInfo*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is kept in a local because the member is gone after the delete.
        const ULONG left = --references_;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID iid) override {
        return iid == kOwn || iid == kDeclaring ? S_OK : S_FALSE;
    }

protected:
    virtual ~CObject() { recordset_->Release(); }

    CRecordset* recordset_;

private:
    // Starts at 1: whoever creates the object owns that reference and does not call AddRef for it.
    std::atomic<ULONG> references_{1};
};

class CField final : public CObject<Field, IID_Field, IID_Field20> {
public:
    CField(CRecordset* recordset, int ordinal) : CObject(recordset), ordinal_(ordinal) {}

    HRESULT get_Value(VARIANT* value) override {
        return Guarded(recordset_->Source(), [&] {
            if (value == nullptr) {
                return E_POINTER;
            }
            const Row* row = recordset_->CurrentRow();
            // The ordinal is checked against the present column count, in case the recordset has
            // fewer columns than when the field was made.
            if (row == nullptr || ordinal_ > recordset_->ColumnCount()) {
                return Fail(kNoCurrentRecord, kLayerSource, "There is no current row.");
            }
            // Ordinal 1 is element 0 of the row.
            const Value& column = row->at(static_cast<std::size_t>(ordinal_ - 1));
            VARIANT result;
            VariantInit(&result);
            switch (column.kind) {
                case Value::Kind::Null:
                    result.vt = VT_NULL;
                    break;
                case Value::Kind::Integer:
                    result.vt = VT_I8;
                    result.llVal = column.integer;
                    break;
                case Value::Kind::Text: {
                    const OleString wide = WideFromNarrow(column.bytes.c_str());
                    result.bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
                    if (result.bstrVal == nullptr) {
                        return E_OUTOFMEMORY;
                    }
                    result.vt = VT_BSTR;
                    break;
                }
                case Value::Kind::Binary:
                    return Fail(DISP_E_TYPEMISMATCH, kLayerSource,
                                "A binary value cannot be read as a field value.");
            }
            // The result is built in a local first, so a failure above leaves the caller's VARIANT
            // untouched. VariantClear frees what that VARIANT held, so it must arrive initialized.
            // A string in the result then belongs to the caller.
            VariantClear(value);
            *value = result;
            return S_OK;
        });
    }

    HRESULT get_Name(BSTR* name) override {
        return Guarded(kLayerSource, [&] {
            if (name == nullptr) {
                return E_POINTER;
            }
            const OleString wide = WideFromNarrow(recordset_->ColumnName(ordinal_).c_str());
            *name = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
            return *name != nullptr ? S_OK : E_OUTOFMEMORY;
        });
    }

    HRESULT get_Type(DataTypeEnum* type) override {
        return Guarded(kLayerSource, [&] {
            if (type == nullptr) {
                return E_POINTER;
            }
            // The type is asked for by column, so unlike get_Value this does not look for a
            // current row.
            switch (recordset_->KindOf(ordinal_)) {
                case ColumnKind::Integer:
                    *type = adInteger;
                    break;
                case ColumnKind::Text:
                    *type = adVarChar;
                    break;
                case ColumnKind::Binary:
                    *type = adLongVarBinary;
                    break;
                case ColumnKind::Other:
                    *type = adVariant;
                    break;
            }
            return S_OK;
        });
    }

private:
    int ordinal_;
};

class CFieldsImpl final : public CObject<Fields, IID_Fields, IID_Fields15> {
public:
    using CObject::CObject;

    HRESULT get_Count(LONG* count) override {
        // Runs outside Guarded, so the thread's error information is not cleared here.
        if (count == nullptr) {
            return E_POINTER;
        }
        *count = recordset_->ColumnCount();
        return S_OK;
    }

    HRESULT get_Item(VARIANT index, Field** field) override {
        return Guarded(kLayerSource, [&] {
            if (field == nullptr) {
                return E_POINTER;
            }
            *field = nullptr;
            int ordinal = 0;
            // A null BSTR fails both this test and the next and ends as an unknown index, as do
            // other index types such as VT_I2.
            if (index.vt == VT_BSTR && index.bstrVal != nullptr) {
                const std::string name = NarrowFromWide(index.bstrVal);
                ordinal = recordset_->FindColumn(name);
                // Ordinals start at 1, which leaves 0 free to mean that no column has the name.
                if (ordinal == 0) {
                    return Fail(kItemNotFound, kLayerSource,
                                "The recordset has no field named \"" + name + "\".");
                }
            } else if (index.vt == VT_I4 && index.lVal >= 0 &&
                       index.lVal < recordset_->ColumnCount()) {
                // With three columns, the indexes 0 to 2 are accepted and become the ordinals 1 to
                // 3.
                ordinal = index.lVal + 1;
            } else {
                return Fail(kItemNotFound, kLayerSource, "No field has that index.");
            }
            *field = new CField(recordset_, ordinal);
            // Each successful call hands out a new field with a reference count of 1, which the
            // caller must release.
            return S_OK;
        });
    }
};

}  // namespace

Fields* CFields::Create(CRecordset* recordset) {
    // There is no Guarded here, so a failed allocation reaches the caller as an exception.
    return new CFieldsImpl(recordset);
}

}  // namespace ztd::ado
