#include "apps/hmi-agent/NetworkManager.h"

#include <net/if.h>

#include <fstream>

namespace qim::hmi {

namespace {

// The kernel's name of the interface at the index the interface's "ifindex" file holds; the name
// itself when there is no such file or no such interface.
std::string WatchedInterface(const std::string& interfaceName) {
    std::ifstream file(foundation::constants::SysClassNetFolder() + interfaceName + "/ifindex");
    unsigned index = 0;
    char name[IF_NAMESIZE] = {};
    if (!(file >> index) || index == 0 || if_indextoname(index, name) == nullptr) {
        return interfaceName;
    }
    return name;
}

}  // namespace

NetworkManager::NetworkManager(const foundation::AbsLogger& logger, const std::string& interfaceName)
    : logger_(logger.createSubLogger("network", 0)) {
    const std::string watched = WatchedInterface(interfaceName);
    if (watched != interfaceName) {
        logger_->info() << "Watching the link of " << watched << " in place of " << interfaceName;
    }
    monitor_ = std::make_unique<NetworkLinkMonitor>(watched, *logger_);
}

}  // namespace qim::hmi
