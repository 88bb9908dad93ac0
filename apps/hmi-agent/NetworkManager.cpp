#include "apps/hmi-agent/NetworkManager.h"

namespace qim::hmi {

NetworkManager::NetworkManager(const foundation::AbsLogger& logger, const std::string& interfaceName)
    : logger_(logger.createSubLogger("network", 0)),
      monitor_(std::make_unique<NetworkLinkMonitor>(interfaceName, *logger_)) {}

}  // namespace qim::hmi
