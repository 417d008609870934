// The rows of a table's scan through ODBC, read one at a time from the statement's result.
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "odbc_table.h"
#include "platform/ado/hresults.h"

namespace ztd::ado {

namespace {

class OdbcRowStream final : public RowStream {
public:
    OdbcRowStream(std::shared_ptr<OdbcTableCore> core, std::unique_ptr<OdbcStatement> statement)
        : core_(std::move(core)), statement_(std::move(statement)), epoch_(core_->epoch) {}

    ~OdbcRowStream() override {
        try {
            OdbcLock lock(core_->session->mutex());
            GiveBack();
        } catch (...) {
            // The statement goes with the stream instead.
        }
    }

    bool NextView(std::int64_t& key, RowView& row) override {
        OdbcLock lock(core_->session->mutex());
        if (!statement_) {
            return false;
        }
        if (core_->session->epoch() != epoch_) {
            throw ProviderError(
                kConnectionLost,
                "The connection was made again; the scan was lost with the old one.");
        }
        if (!statement_->Fetch()) {
            GiveBack();
            return false;
        }
        Value read;
        statement_->Read(1, read);
        if (read.kind != Value::Kind::Integer) {
            throw ProviderError(E_UNEXPECTED, "The engine returned a row without its key.");
        }
        const int columns = static_cast<int>(core_->columns.size());
        statement_->ReadRow(2, columns, values_, &core_->kinds);
        views_.resize(values_.size());
        for (std::size_t i = 0; i < values_.size(); ++i) {
            views_[i] = ValueView::Of(values_[i]);
        }
        key = read.integer;
        row.values = views_.data();
        row.size = views_.size();
        return true;
    }

    // ODBC cannot tell what the keys read are of.
    std::string Version() const override { return std::string(); }

private:
    // The table keeps the statement for its next scan, when it has none and the connection is
    // the same.
    void GiveBack() {
        if (!statement_) {
            return;
        }
        statement_->Close();
        if (!core_->scan && core_->session->epoch() == epoch_ && core_->epoch == epoch_) {
            core_->scan = std::move(statement_);
        }
        statement_.reset();
    }

    std::shared_ptr<OdbcTableCore> core_;
    std::unique_ptr<OdbcStatement> statement_;
    const std::uint64_t epoch_;
    Row values_;
    std::vector<ValueView> views_;
};

}  // namespace

std::unique_ptr<RowStream> MakeOdbcRowStream(std::shared_ptr<OdbcTableCore> core,
                                             std::unique_ptr<OdbcStatement> statement) {
    return std::make_unique<OdbcRowStream>(std::move(core), std::move(statement));
}

}  // namespace ztd::ado
