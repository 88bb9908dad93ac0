#include "apps/bacnet-gate/BacnetDatalinkMstpService.h"

#include <cstdint>
#include <mutex>
#include <string>

#include "apps/bacnet-gate/BacnetManager.h"
#include "bacnet/stack/datalink/SerialPort.h"
#include "bacnet/stack/object/Device.h"
#include "foundation/base/Constants.h"
#include "foundation/conf/ConfManager.h"

namespace qim::bacnetgate {

namespace {
constexpr int kDefaultBaud = 38400;
constexpr int kDefaultMac = 1;
constexpr int kDefaultMaxMaster = 127;
constexpr unsigned int kDefaultMaxInfoFrames = 1;
constexpr int kHighestMaster = 127;
constexpr unsigned int kMostInfoFrames = 127;
}  // namespace

BacnetDatalinkMstpService::BacnetDatalinkMstpService(BacnetManager& manager)
    : AbsBacnetDatalinkService(manager, "mstp") {}

BacnetDatalinkMstpService::~BacnetDatalinkMstpService() {
    if (storing_) {
        std::lock_guard<std::recursive_mutex> lock(manager_.stackMutex());
        bacnet::Device_MSTP_Limits_Store_Set(nullptr);
    }
}

bool BacnetDatalinkMstpService::storeLimits(std::optional<std::uint8_t> maxMaster,
                                            std::optional<std::uint8_t> maxInfoFrames) const {
    // A failed write of the store has its ERROR line; the client's write is refused.
    if (maxMaster && !conf_.db().putValue(conf_.bacnetMstpMaxMaster.key(), *maxMaster)) {
        return false;
    }
    return !maxInfoFrames || conf_.db().putValue(conf_.bacnetMstpMaxTxPerToken.key(), *maxInfoFrames);
}

bool BacnetDatalinkMstpService::setup() {
    const int baud = conf_.getValueOrDefault(conf_.rs485Baudrate, kDefaultBaud);
    const int mac = conf_.getValueOrDefault(conf_.bacnetMstpAddress, kDefaultMac);
    const int maxMaster = conf_.getValueOrDefault(conf_.bacnetMstpMaxMaster, kDefaultMaxMaster);
    const unsigned int maxInfoFrames =
        conf_.getValueOrDefault(conf_.bacnetMstpMaxTxPerToken, kDefaultMaxInfoFrames);
    logger_->info() << "Setting up BACnet MS/TP: " << baud << " bps, address " << mac << ", " << maxMaster
                    << " max masters, " << maxInfoFrames << " max TX per token";
    // A stored setting that MS/TP cannot run with (a rate of Modbus RTU's, a station number set by hand
    // or restored from elsewhere) is no passing fault: a start that failed on it would fail at every
    // restart. The program runs without a datalink until the setting is changed.
    std::string fault;
    if (baud < 0 || !bacnet::serialLineSpeed(static_cast<std::uint32_t>(baud))) {
        fault = "at " + conf_.rs485Baudrate.key() + " " + std::to_string(baud) +
                " (only at 9600, 19200, 38400, 57600, 76800 or 115200)";
    } else if (mac < 0 || mac > kHighestMaster) {
        fault = "as " + conf_.bacnetMstpAddress.key() + " " + std::to_string(mac) +
                " (a master station is 0 to 127)";
    } else if (maxMaster < 0 || maxMaster > kHighestMaster) {
        fault = "with " + conf_.bacnetMstpMaxMaster.key() + " " + std::to_string(maxMaster) +
                " (the highest master address is 0 to 127)";
    } else if (mac > maxMaster) {
        // Max_Master is the highest address a master may have: a station above it would poll the
        // addresses up to Max_Master for ever and never be given, nor make itself, a token.
        fault = "as " + conf_.bacnetMstpAddress.key() + " " + std::to_string(mac) + " above " +
                conf_.bacnetMstpMaxMaster.key() + " " + std::to_string(maxMaster) +
                " (the highest address a master may have)";
    } else if (maxInfoFrames < 1 || maxInfoFrames > kMostInfoFrames) {
        fault = "with " + conf_.bacnetMstpMaxTxPerToken.key() + " " + std::to_string(maxInfoFrames) +
                " (1 to 127 frames per token)";
    }
    if (!fault.empty()) {
        logger_->error() << "MS/TP cannot run " << fault << ": BACnet is off until the setting is changed";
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
    if (!openDatalink()) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(manager_.stackMutex());
    bacnet::Device_MSTP_Limits_Store_Set(
        [this](std::optional<std::uint8_t> written, std::optional<std::uint8_t> writtenFrames) {
            return storeLimits(written, writtenFrames);
        });
    storing_ = true;
    return true;
}

}  // namespace qim::bacnetgate
