// The PostgreSQL provider's connection: commands run as given, and tables opened by name.
#pragma once

#include <memory>

#include "platform/ado/provider.h"

namespace ztd::ado {

class Session;

// The layer's connection on `session`.
std::unique_ptr<ProviderConnection> MakePostgresConnection(std::shared_ptr<Session> session);

}  // namespace ztd::ado
