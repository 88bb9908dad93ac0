#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/panel-server/models/HexType.h"
#include "apps/panel-server/models/SensorCsv.h"
#include "apps/panel-server/models/SensorModels.h"
#include "apps/panel-server/models/SensorProfileEnums.h"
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
    // The sensors of a CSV export being sent, a page at a time, and how far it has come.
    struct SensorCsvPages {
        std::vector<std::shared_ptr<const SensorData>> sensors;  // with their AppKeys, in DevEUI order
        SensorProfileTextMap profileNames;
        SensorGlobalIndexes indexes;
        SensorType::Type type;
        SensorCsvColumns columns;
        std::size_t next = 0;
    };
    static constexpr std::size_t kSensorCsvPageSensors = 50;
    // The page of sensors from `from` on, with their registers when the file carries configuration
    // values (the maker's); none when those cannot be read.
    std::optional<SensorDataList> sensorCsvPage(const SensorCsvPages& pages, std::size_t from) const;
    // The lines of the next page (empty past the last sensor); none when they cannot be made.
    std::optional<std::string> nextSensorCsvPage(SensorCsvPages& pages) const;

    SensorsManager& sensors_;
    SensorsProfilesManager& profiles_;
};

}  // namespace qim::panel
