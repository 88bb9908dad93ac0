#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bridge/core/BridgeStatus.h"
#include "bridge/core/ChirpStackApiFwd.h"
#include "bridge/db/BridgeDbManager.h"
#include "bridge/db/BridgeDbRegsService.h"
#include "bridge/model/RegisterModel.h"
#include "foundation/base/AbsManager.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"
#include "foundation/logger/TalliedLogger.h"

namespace qim::bridge::core {

class BridgeEventManager;
class ChirpStackBridgeManager;

// Carries written values back to the sensors: one ChirpStack queue item per sensor whose object holds
// the current values of all its configuration registers (f_port 1, confirmed as its profile's
// "CONFIRM_DOWNLINKS" tag says), the queue item id recorded on the written registers, and both announced
// on the event bus. ChirpStack is called only outside the register store's transactions.
class BridgeDownlinkService : public foundation::AbsManager {
public:
    static constexpr uint32_t kConfigurationFPort = 1;

    // All references must outlive the service.
    BridgeDownlinkService(const foundation::AbsLogger& parentLogger, const db::BridgeDbManager& db,
                          BridgeEventManager& events, ChirpStackBridgeManager& chirpStack);
    ~BridgeDownlinkService() override = default;

    bool init() override { return true; }

    // For each device (ascending DevEUI) a configuration downlink; a device with written ids always gets a
    // new one, a device with none only when nothing is queued for it. Then the queue item ids go onto the
    // registers and all written ids are announced on "bridge/regs/updated". The result is the last
    // failing device's status (Internal when recording the ids failed); failedDevEuis, when given,
    // receives every device whose downlink did not go out.
    BridgeStatus sendConfigurationDownlinkAndUpdateDbById(const db::DevEuiRegIdsMap& devEuiRegIds,
                                                          std::vector<std::string>* failedDevEuis = nullptr);
    // The same for written registers, grouped by their DevEUI.
    BridgeStatus sendConfigurationDownlinkAndUpdateDb(const std::vector<model::RegisterModel>& registers,
                                                      std::vector<std::string>* failedDevEuis = nullptr);
    // The first configuration downlink of a new sensor; its id goes onto all the sensor's registers.
    BridgeStatus sendConfigurationDownlinkForNewDevice(const std::string& devEui);
    // Builds and enqueues one configuration downlink. Success with queued left without id when there was
    // nothing to send (no configuration register, no codec) or the queue check held it back.
    BridgeStatus sendConfigurationDownlink(const std::string& devEui, api::DeviceQueueItem& queued,
                                           bool checkQueue);
    // The item's object from the registers (NUMBER as a number, STRING as a text, BOOL as a boolean).
    BridgeStatus fillQueueItemObject(api::DeviceQueueItem& item,
                                     const std::vector<model::RegisterModel>& registers,
                                     const foundation::AbsLogger& logger) const;
    // Enqueues through ChirpStack and announces the queued item on "bridge/downlink/queued"; also the way
    // of the web interface's manual downlinks (checkQueue false).
    BridgeStatus enqueueDownlink(const api::DeviceQueueItem& item, api::DeviceQueueItem& queued,
                                 bool checkQueue);

private:
    std::shared_ptr<logger::SubLoggerHelper> logger_;
    const db::BridgeDbManager& db_;
    BridgeEventManager& events_;
    ChirpStackBridgeManager& chirpStack_;
    // A sensor whose profile cannot be read is met at every try of its downlink.
    logger::TalliedLogger tally_{*logger_};
};

}  // namespace qim::bridge::core
