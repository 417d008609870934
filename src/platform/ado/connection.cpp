/*
 * Carries a caller's COM calls to one provider connection and turns failures into HRESULTs.
 * provider_ is also the open flag: Open fills it, Close empties it, and Execute, Renew and the
 * transaction methods answer kObjectClosed without it. Their bodies run inside Guarded, so
 * whatever a provider throws as a ProviderError reaches the caller as a code with error
 * information. scanned_ belongs to the last read and is emptied before each command, on a renewal,
 * at the end of a transaction and on Close.
 */
#include <algorithm>

#include "platform/ado/connection_string.h"
#include "platform/ado/errors.h"
#include "platform/ado/hresults.h"
#include "platform/ado/objects.h"
#include "platform/com/text_conversion.h"

namespace ztd::ado {
namespace {

// A narrow copy of a BSTR argument that is wiped when it goes: it may be a password.
class NarrowArgument {
public:
    // present_ keeps a null BSTR apart from an empty one: get() gives nullptr only for the null.
    explicit NarrowArgument(BSTR text) : present_(text != nullptr) {
        if (present_) {
            text_ = NarrowFromWide(text);
        }
    }
    ~NarrowArgument() { std::fill(text_.begin(), text_.end(), '\0'); }
    // No copies, so there is one buffer for the destructor to wipe.
    NarrowArgument(const NarrowArgument&) = delete;
    NarrowArgument& operator=(const NarrowArgument&) = delete;

    // The pointer is good only while this object lives; in Open the three arguments outlast the
    // call that uses them.
    const char* get() const { return present_ ? text_.c_str() : nullptr; }

private:
    bool present_;
    std::string text_;
};

}  // namespace

HRESULT CConnection::Create(REFIID iid, void** object) {
    // Create does not run inside Guarded, so a failed allocation has to come back as null and not
    // as an exception.
    CConnection* connection = new (std::nothrow) CConnection();
    if (connection == nullptr) {
        return E_OUTOFMEMORY;
    }
    // QueryInterface adds the caller's reference and Release drops the one held here. A refused
    // iid therefore leaves no reference, and Release deletes the object.
    const HRESULT hr = connection->QueryInterface(iid, object);
    connection->Release();
    return hr;
}

// IUnknown is answered with the same _Connection pointer whichever interface the question comes
// through, as COM's identity rule demands. The casts matter: each base has its own address within
// the object.
HRESULT STDMETHODCALLTYPE CConnection::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_Connection15 ||
        iid == IID__Connection) {
        *object = static_cast<_Connection*>(this);
    } else if (iid == IID_IConnectionRenewal) {
        *object = static_cast<IConnectionRenewal*>(this);
    } else if (iid == IID_ISupportErrorInfo) {
        *object = static_cast<ISupportErrorInfo*>(this);
    } else if (iid == IID_CConnection) {
        *object = this;
    } else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG STDMETHODCALLTYPE CConnection::Release() {
    // The count is kept in a local because no member may be read after the delete.
    const ULONG left = --references_;
    if (left == 0) {
        delete this;
    }
    return left;
}

// S_FALSE is a success code too, so a caller has to compare with S_OK and not use SUCCEEDED.
HRESULT STDMETHODCALLTYPE CConnection::InterfaceSupportsErrorInfo(REFIID iid) {
    return iid == IID_Connection15 || iid == IID__Connection || iid == IID_IConnectionRenewal
               ? S_OK
               : S_FALSE;
}

const char* CConnection::Source() const {
    return provider_ != nullptr ? provider_->Source() : kLayerSource;
}

// When parsing or opening throws, provider_ stays null, so the connection is still closed and Open
// may be called again. The last argument is ignored.
HRESULT CConnection::Open(BSTR connectionString, BSTR userID, BSTR password, LONG) {
    return Guarded(kLayerSource, [&] {
        if (provider_ != nullptr) {
            return Fail(kObjectOpen, kLayerSource, "The connection is already open.");
        }
        if (connectionString == nullptr) {
            return Fail(kBadConnectionString, kLayerSource, "The connection string is empty.");
        }
        const NarrowArgument text(connectionString);
        const NarrowArgument user(userID);
        const NarrowArgument secret(password);
        const ConnectionString settings = ConnectionString::Parse(text.get());
        // Known before the provider opens, so that a store refuses changes whether or not
        // the database then opens.
        mode_ = AccessModeOf(settings) == AccessMode::kRead ? adModeRead : adModeReadWrite;
        provider_ = OpenProviderConnection(settings, user.get(), secret.get());
        return S_OK;
    });
}

HRESULT CConnection::Execute(BSTR commandText, VARIANT* recordsAffected, LONG options,
                             _Recordset** recordset) {
    // Done ahead of every check, so the caller finds null after any failure.
    if (recordset != nullptr) {
        *recordset = nullptr;
    }
    return Guarded(Source(), [&] {
        if (provider_ == nullptr) {
            return Fail(kObjectClosed, kLayerSource, "The connection is closed.");
        }
        if (commandText == nullptr) {
            return Fail(kInvalidArgument, kLayerSource, "The command text is empty.");
        }
        const bool wantRows = (options & adExecuteNoRecords) == 0 && recordset != nullptr;
        CommandResult result;
        // Emptied before the command runs, so that one that throws leaves nothing of the earlier
        // read either.
        scanned_ = ScannedTable();
        provider_->Execute(NarrowFromWide(commandText), wantRows, &result);
        if (recordsAffected != nullptr) {
            // Releases what the VARIANT held, so the caller must pass an initialised one.
            VariantClear(recordsAffected);
            recordsAffected->vt = VT_I4;
            recordsAffected->lVal = -1;  // not counted
        }
        if (wantRows) {
            *recordset = CRecordset::FromCommand(this, std::move(result));
        }
        return S_OK;
    });
}

HRESULT CConnection::Renew(VARIANT_BOOL* renewed) {
    return Guarded(Source(), [&] {
        if (renewed == nullptr) {
            return E_POINTER;
        }
        *renewed = VARIANT_FALSE;
        if (provider_ == nullptr) {
            return Fail(kObjectClosed, kLayerSource, "The connection is closed.");
        }
        // False is no failure: the caller gets S_OK with VARIANT_FALSE, and scanned_ stays.
        if (provider_->Renew()) {
            // What the last read left is of the old connection's session.
            scanned_ = ScannedTable();
            *renewed = VARIANT_TRUE;
        }
        return S_OK;
    });
}

HRESULT CConnection::BeginTrans(LONG* level) {
    return Guarded(Source(), [&] {
        if (provider_ == nullptr) {
            return Fail(kObjectClosed, kLayerSource, "The connection is closed.");
        }
        provider_->BeginTransaction();
        // Reached only when the provider did not throw; the level is always 1, as no nesting is
        // counted here.
        if (level != nullptr) {
            *level = 1;
        }
        return S_OK;
    });
}

HRESULT CConnection::CommitTrans() {
    return Guarded(Source(), [&] {
        if (provider_ == nullptr) {
            return Fail(kObjectClosed, kLayerSource, "The connection is closed.");
        }
        // A commit that fails rolls back what the last read may have seen.
        scanned_ = ScannedTable();
        // Comes after the clearing because a throw from here would skip any line below it.
        provider_->CommitTransaction();
        return S_OK;
    });
}

HRESULT CConnection::RollbackTrans() {
    return Guarded(Source(), [&] {
        if (provider_ == nullptr) {
            return Fail(kObjectClosed, kLayerSource, "The connection is closed.");
        }
        // What the last read left may hold rows that the rollback takes back.
        scanned_ = ScannedTable();
        provider_->RollbackTransaction();
        return S_OK;
    });
}

// Works on a closed connection too: mode_ keeps its value after Close and after an Open that
// failed in the provider.
HRESULT CConnection::get_Mode(ConnectModeEnum* mode) {
    if (mode == nullptr) {
        return E_POINTER;
    }
    *mode = mode_;
    return S_OK;
}

HRESULT CConnection::Close() {
    // Takes the layer's name and not Source(), since the body lets go of the provider that would
    // supply it.
    return Guarded(kLayerSource, [&] {
        if (provider_ == nullptr) {
            return Fail(kObjectClosed, kLayerSource, "The connection is not open.");
        }
        provider_.reset();
        scanned_ = ScannedTable();
        return S_OK;
    });
}

}  // namespace ztd::ado
