/*
 * Registers one gated route whose handler never returns a response: it throws, leaving the answer
 * to its caller.
 */
#include "apps/panel-server/services/CrashApiService.h"

#include "apps/panel-server/shell/SimulatedCrash.h"

namespace qim::panel {

void CrashApiService::registerRoutes(ApiRoutes& v1) const {
    v1.add("GET", "/crash", RouteGates::AuthAndPwdUpdate, [](const HttpRequest&) -> RestResponse {
        throw SimulatedCrash("Simulated crash for testing purposes");
    });
}

}  // namespace qim::panel
