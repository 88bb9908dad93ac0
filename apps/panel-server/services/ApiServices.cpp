/*
 * Builds the panel's REST services in one place, all with the same HTTP logger, and hands them
 * over as a list of their common base type. A new service takes part once it is included and added
 * here.
 */
#include "apps/panel-server/services/ApiServices.h"

#include "apps/panel-server/services/AdminApiService.h"
#include "apps/panel-server/services/AuthApiService.h"
#include "apps/panel-server/services/BacnetApiService.h"
#include "apps/panel-server/services/CrashApiService.h"
#include "apps/panel-server/services/GlobalInfoApiService.h"
#include "apps/panel-server/services/ModbusApiService.h"
#include "apps/panel-server/services/NetworkApiService.h"
#include "apps/panel-server/services/SensorsApiService.h"
#include "apps/panel-server/services/SensorsProfilesApiService.h"
#include "apps/panel-server/services/UsersApiService.h"

namespace qim::panel {

// The caller owns the services and must keep them while their routes are in use, as handlers may
// capture them. AdminApiService takes its managers from GlobalManager in its constructor, so those
// must be ready before this call.
std::vector<std::unique_ptr<AbsApiService>> CreateApiServices(const foundation::AbsLogger& httpLogger) {
    std::vector<std::unique_ptr<AbsApiService>> services;
    services.push_back(std::make_unique<AuthApiService>(httpLogger));
    services.push_back(std::make_unique<CrashApiService>(httpLogger));
    services.push_back(std::make_unique<GlobalInfoApiService>(httpLogger));
    services.push_back(std::make_unique<UsersApiService>(httpLogger));
    services.push_back(std::make_unique<NetworkApiService>(httpLogger));
    services.push_back(std::make_unique<AdminApiService>(httpLogger));
    services.push_back(std::make_unique<BacnetApiService>(httpLogger));
    services.push_back(std::make_unique<ModbusApiService>(httpLogger));
    services.push_back(std::make_unique<SensorsProfilesApiService>(httpLogger));
    services.push_back(std::make_unique<SensorsApiService>(httpLogger));
    return services;
}

}  // namespace qim::panel
