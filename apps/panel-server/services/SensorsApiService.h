#pragma once

#include <optional>
#include <string>

#include "apps/panel-server/models/HexType.h"
#include "apps/panel-server/shell/AbsApiService.h"

namespace qim::panel {

class SensorsManager;
class SensorsProfilesManager;

// The sensor resources: the list, one sensor by DevEUI, its creation, update and deletion, and the CSV
// export and import of the sensors of one brand. Bodies carrying an AppKey are never written to the log.
class SensorsApiService : public AbsApiService {
public:
    explicit SensorsApiService(const foundation::AbsLogger& httpLogger);
    void registerRoutes(ApiRoutes& v1) const override;

private:
    RestResponse getSensors(const HttpRequest& request) const;
    RestResponse postSensor(const HttpRequest& request) const;
    RestResponse getSensor(const HttpRequest& request) const;
    RestResponse putSensor(const HttpRequest& request) const;
    RestResponse deleteSensor(const HttpRequest& request) const;
    RestResponse exportSensorsCsv(const HttpRequest& request) const;
    RestResponse importSensorsCsv(const HttpRequest& request) const;

    SensorsManager& sensors_;
    SensorsProfilesManager& profiles_;
};

}  // namespace qim::panel
