#pragma once

#include "apps/panel-server/shell/AbsApiService.h"
#include "bridge/db/BridgeDbManager.h"

namespace qim::panel {

// HEAD /ping, GET /global-info and GET /statistics (sensors heard within the hour and their signal).
class GlobalInfoApiService : public AbsApiService {
public:
    explicit GlobalInfoApiService(const foundation::AbsLogger& httpLogger);
    void registerRoutes(ApiRoutes& v1) const override;

private:
    RestResponse globalInfo() const;
    RestResponse statistics() const;

    const bridge::db::BridgeDbManager& bridgeDb_;
};

}  // namespace qim::panel
