#pragma once

#include <memory>
#include <vector>

#include "apps/panel-server/shell/AbsApiService.h"

namespace qim::panel {

// Every REST service, in the order the routes are declared, each below the HTTP server's logger.
std::vector<std::unique_ptr<AbsApiService>> CreateApiServices(const foundation::AbsLogger& httpLogger);

}  // namespace qim::panel
