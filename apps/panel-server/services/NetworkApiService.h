#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "apps/panel-server/shell/AbsApiService.h"

namespace qim::bridge::core {
class BridgeManager;
class ChirpStackManager;
}  // namespace qim::bridge::core

namespace qim::panel {

class ChirpStackEventLogManager;
class SensorsManager;

// The network page: the appliance's IP settings (stored for the network agent, which applies them at the
// next start), the live uplink and downlink log, the operator's own downlinks to third-party sensors, the
// log's clearing and its CSV export.
class NetworkApiService : public AbsApiService {
public:
    explicit NetworkApiService(const foundation::AbsLogger& httpLogger);
    void registerRoutes(ApiRoutes& v1) const override;

private:
    RestResponse getNetworkConfig() const;
    RestResponse putNetworkConfig(const HttpRequest& request) const;
    RestResponse getDownlinks(const HttpRequest& request) const;
    // The configuration downlinks that wait in the register store for ChirpStack (of the device, when one
    // is named), newest first, as GET /downlinks lists them: status "pending", no queue item id yet.
    std::vector<nlohmann::json> pendingDownlinks(const std::string& devEui) const;
    RestResponse postDownlink(const HttpRequest& request) const;
    RestResponse getUplinks(const HttpRequest& request) const;
    RestResponse clearNetworkMsgs(const HttpRequest& request) const;
    RestResponse exportNetworkMsgsCsv() const;

    ChirpStackEventLogManager& eventLog_;
    bridge::core::ChirpStackManager& chirpStack_;
    bridge::core::BridgeManager& bridge_;
    SensorsManager& sensors_;
};

}  // namespace qim::panel
