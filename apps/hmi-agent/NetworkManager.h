#pragma once

#include <memory>
#include <string>

#include "apps/hmi-agent/NetworkLinkMonitor.h"
#include "foundation/base/AbsManager.h"
#include "foundation/base/Constants.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::hmi {

// The Ethernet link of the appliance ("end0"); the monitor starts with the first callback. The
// interface watched is the one whose index the interface's "ifindex" file in the system's network
// class folder holds: on the appliance the interface itself, under a root that stands in for the
// appliance's file system (a run on a development machine) whichever interface the root names there.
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
