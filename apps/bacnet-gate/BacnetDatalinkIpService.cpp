/*
 * Opens the datalink over BACnet/IP: setup turns the configured port and the fixed Ethernet
 * interface into environment variables, then hands over to openDatalink, whose result it returns.
 */
#include "apps/bacnet-gate/BacnetDatalinkIpService.h"

#include <string>

#include "foundation/base/Constants.h"
#include "foundation/conf/ConfManager.h"

namespace qim::bacnetgate {

namespace {
// 47808 is 0xBAC0, the registered UDP port of BACnet/IP.
constexpr unsigned short kDefaultPort = 47808;
}

BacnetDatalinkIpService::BacnetDatalinkIpService(BacnetManager& manager)
    : AbsBacnetDatalinkService(manager, "ip") {}

bool BacnetDatalinkIpService::setup() {
    const unsigned short port = conf_.getValueOrDefault(conf_.bacnetIpPort, kDefaultPort);
    logger_->info() << "Setting up BACnet IP data link service on port " << port;
    forceEnvironmentVariable("BACNET_DATALINK", "bip");
    forceEnvironmentVariable("BACNET_IFACE", std::string(foundation::constants::kEthernetInterfaceName));
    forceEnvironmentVariable("BACNET_IP_PORT", static_cast<long long>(port));
    // The variable is set only while trace logging is on; otherwise a value inherited from the
    // environment stays as it is.
    if (traceEnabled()) {
        forceEnvironmentVariable("BACNET_IP_DEBUG", "1");
    }
    return openDatalink();
}

}  // namespace qim::bacnetgate
