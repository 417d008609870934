// The layer's connection on an ODBC session.
#pragma once

#include <memory>

#include "odbc_session.h"
#include "platform/ado/provider.h"

namespace ztd::ado {

std::unique_ptr<ProviderConnection> MakeOdbcConnection(std::shared_ptr<OdbcSession> session);

}  // namespace ztd::ado
