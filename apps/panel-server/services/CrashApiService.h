#pragma once

#include "apps/panel-server/shell/AbsApiService.h"

namespace qim::panel {

// GET /crash: a route that always fails, to see on a running appliance how an uncaught error is answered.
class CrashApiService : public AbsApiService {
public:
    explicit CrashApiService(const foundation::AbsLogger& httpLogger) : AbsApiService("crash", httpLogger) {}
    void registerRoutes(ApiRoutes& v1) const override;
};

}  // namespace qim::panel
