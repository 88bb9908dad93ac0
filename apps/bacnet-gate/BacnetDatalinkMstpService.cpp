#include "apps/bacnet-gate/BacnetDatalinkMstpService.h"

#include <cstdint>

#include "bacnet/stack/datalink/SerialPort.h"
#include "foundation/base/Constants.h"
#include "foundation/conf/ConfManager.h"

namespace qim::bacnetgate {

namespace {
constexpr int kDefaultBaud = 38400;
constexpr unsigned char kDefaultMac = 1;
constexpr unsigned char kDefaultMaxMaster = 127;
constexpr unsigned int kDefaultMaxInfoFrames = 1;
}  // namespace

BacnetDatalinkMstpService::BacnetDatalinkMstpService(BacnetManager& manager)
    : AbsBacnetDatalinkService(manager, "mstp") {}

bool BacnetDatalinkMstpService::setup() {
    const int baud = conf_.getValueOrDefault(conf_.rs485Baudrate, kDefaultBaud);
    const unsigned char mac = conf_.getValueOrDefault(conf_.bacnetMstpAddress, kDefaultMac);
    const unsigned char maxMaster = conf_.getValueOrDefault(conf_.bacnetMstpMaxMaster, kDefaultMaxMaster);
    const unsigned int maxInfoFrames =
        conf_.getValueOrDefault(conf_.bacnetMstpMaxTxPerToken, kDefaultMaxInfoFrames);
    logger_->info() << "Setting up BACnet MS/TP: " << baud << " bps, address " << static_cast<unsigned>(mac)
                    << ", " << static_cast<unsigned>(maxMaster) << " max masters, " << maxInfoFrames
                    << " max TX per token";
    // A stored rate that MS/TP has not (one of Modbus RTU's, or one set by hand) is no passing fault: a
    // start that failed on it would fail at every restart. The program runs without a datalink until
    // the setting is changed.
    if (baud < 0 || !bacnet::serialLineSpeed(static_cast<std::uint32_t>(baud))) {
        logger_->error() << "MS/TP cannot run at " << conf_.rs485Baudrate.key() << " " << baud
                         << " (only at 9600, 19200, 38400, 57600, 76800 or 115200): BACnet is off until the "
                            "setting is changed";
        return true;
    }
    forceEnvironmentVariable("BACNET_DATALINK", "mstp");
    forceEnvironmentVariable("BACNET_IFACE", foundation::constants::SerialDevice());
    forceEnvironmentVariable("BACNET_MSTP_BAUD", static_cast<long long>(baud));
    forceEnvironmentVariable("BACNET_MSTP_MAC", static_cast<long long>(mac));
    forceEnvironmentVariable("BACNET_MAX_MASTER", static_cast<long long>(maxMaster));
    forceEnvironmentVariable("BACNET_MAX_INFO_FRAMES", static_cast<long long>(maxInfoFrames));
    if (traceEnabled()) {
        forceEnvironmentVariable("BACNET_MSTP_DEBUG", "1");
    }
    return openDatalink();
}

}  // namespace qim::bacnetgate
