#include "apps/panel-server/services/CrashApiService.h"

#include <stdexcept>

namespace qim::panel {

void CrashApiService::registerRoutes(ApiRoutes& v1) const {
    v1.add("GET", "/crash", RouteGates::AuthAndPwdUpdate, [](const HttpRequest&) -> RestResponse {
        throw std::runtime_error("Simulated crash for testing purposes");
    });
}

}  // namespace qim::panel
