#pragma once

#include <memory>
#include <string>

#include "apps/hmi-agent/NetworkLinkMonitor.h"
#include "foundation/base/AbsManager.h"
#include "foundation/base/Constants.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::hmi {

// The Ethernet link of the appliance ("end0"); the monitor starts with the first callback.
class NetworkManager : public foundation::AbsManager {
public:
    explicit NetworkManager(
        const foundation::AbsLogger& logger,
        const std::string& interfaceName = std::string(foundation::constants::kEthernetInterfaceName));
    ~NetworkManager() override = default;

    bool init() override { return true; }
    bool isLinkUp() const { return monitor_->isLinkUp(); }
    bool registerLinkStatusChangeCallback(const NetworkLinkMonitor::LinkCallback& callback) {
        return monitor_->registerLinkStatusChangeCallback(callback);
    }

private:
    std::shared_ptr<logger::SubLoggerHelper> logger_;
    std::unique_ptr<NetworkLinkMonitor> monitor_;
};

}  // namespace qim::hmi
