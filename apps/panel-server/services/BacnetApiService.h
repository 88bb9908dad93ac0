#pragma once

#include <memory>

#include "apps/panel-server/models/BacnetSettings.h"
#include "apps/panel-server/shell/AbsApiService.h"

namespace qim::panel {

// The BACnet page: the settings bacnet-gate uses at its next start, the BACnet device object a sensor
// is exposed as, and a sensor's BACnet objects with their current values.
class BacnetApiService : public AbsApiService {
public:
    explicit BacnetApiService(const foundation::AbsLogger& httpLogger);
    void registerRoutes(ApiRoutes& v1) const override;

    // Null, after the WARN of the first missing item, when any of the nine items is missing, whatever
    // the mode and datalink; null also for a stored MS/TP rate that is not an RS-485 rate.
    static std::unique_ptr<AbsBacnetSettings> ReadFromConfManager(const foundation::ConfManager& conf,
                                                                  const foundation::AbsLogger& logger);
    // One transaction; the reboot mark is raised only once it has committed.
    static bool UpdateToConfManager(const AbsBacnetSettings& settings, const foundation::ConfManager& conf);

private:
    RestResponse getBacnetSettings() const;
    RestResponse putBacnetSettings(const HttpRequest& request) const;
    RestResponse getBacnetDeviceProperties(const HttpRequest& request) const;
    RestResponse getBacnetRegisterValues(const HttpRequest& request) const;
};

}  // namespace qim::panel
