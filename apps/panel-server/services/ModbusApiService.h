#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/panel-server/models/ModbusRegisterCsvList.h"
#include "apps/panel-server/models/ModbusSettings.h"
#include "apps/panel-server/models/SensorProfileModels.h"
#include "apps/panel-server/shell/AbsApiService.h"

namespace qim::bridge::db {
class BridgeDbManager;
}

namespace qim::panel {

class SensorsManager;
class SensorsProfilesManager;

// The Modbus page: the slave id, the transports and the RS-485 line that modbus-gate uses at its next
// start, one sensor's Modbus registers with their current values, and the Modbus register map of one
// brand's sensors as a CSV file.
class ModbusApiService : public AbsApiService {
public:
    explicit ModbusApiService(const foundation::AbsLogger& httpLogger);
    void registerRoutes(ApiRoutes& v1) const override;

    // A plain ModbusSettingsBase, or a ModbusSettingsRtu when RTU is enabled; null (logged) when an item
    // it needs is missing or refused, or when no transport is enabled.
    static std::unique_ptr<ModbusSettingsBase> ReadFromConfManager(const foundation::ConfManager& conf,
                                                                   const foundation::AbsLogger& logger);
    // The writes, stopping at the first failure (ERROR "Failed to set configuration item:<key>"). Run
    // inside a configuration transaction; the caller marks the reboot once it has committed.
    static bool UpdateBaseToConfManager(const ModbusSettingsBase& settings,
                                        const foundation::ConfManager& conf);
    static bool UpdateRtuToConfManager(const ModbusSettingsRtu& settings,
                                       const foundation::ConfManager& conf);

private:
    RestResponse getModbusSettings() const;
    RestResponse putModbusSettings(const HttpRequest& request) const;
    RestResponse getModbusRegisterValues(const HttpRequest& request) const;
    RestResponse exportModbusRegisterValuesCsv(const HttpRequest& request) const;
    // The sensors of a register map being sent, and how far it has come.
    struct RegisterMapPages {
        std::vector<ModbusRegisterCsvList::Sensor> sensors;  // in DevEUI order
        std::vector<std::shared_ptr<const SensorProfileItem>> profiles;
        std::size_t next;
        std::size_t rows;
    };
    static constexpr std::size_t kRegisterMapPageSensors = 50;
    // The lines of the next page of sensors that has registers (empty past the last sensor); none when
    // they cannot be read.
    std::optional<std::string> nextRegisterMapPage(RegisterMapPages& pages) const;

    const bridge::db::BridgeDbManager& bridgeDb_;
    SensorsManager& sensors_;
    SensorsProfilesManager& profiles_;
};

}  // namespace qim::panel
