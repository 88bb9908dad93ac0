/*
 * Serves the Modbus settings and the register values of the sensors, as JSON for one sensor or as
 * a CSV export for a profile type. Settings travel as a base object, or as its RTU subclass when
 * the RS485 line is in use; reading builds one of the two from the store, and writing picks the
 * items to store by the object's actual type. The export goes from profiles to sensors to
 * registers and streams its rows, with the position kept in a shared RegisterMapPages that each
 * call to nextRegisterMapPage() moves on.
 */
#include "apps/panel-server/services/ModbusApiService.h"

#include <algorithm>
#include <span>

#include "apps/panel-server/models/BacnetSettings.h"
#include "apps/panel-server/models/ClientErrorData.h"
#include "apps/panel-server/models/HexType.h"
#include "apps/panel-server/models/ModbusRegisterCsvList.h"
#include "apps/panel-server/models/ModbusRegisterModels.h"
#include "apps/panel-server/models/ServerErrorData.h"
#include "apps/panel-server/services/ConfReads.h"
#include "apps/panel-server/services/PagedList.h"
#include "apps/panel-server/services/SensorsManager.h"
#include "apps/panel-server/services/SensorsProfilesManager.h"
#include "apps/panel-server/shell/BodySource.h"
#include "apps/panel-server/shell/GlobalManager.h"
#include "apps/panel-server/shell/RequestHelper.h"
#include "bridge/core/BridgeCoreManager.h"
#include "bridge/db/BridgeDbManager.h"
#include "foundation/util/JsonValue.h"
#include "foundation/util/StringUtil.h"

namespace qim::panel {

namespace {

// The stored value read by the value type; empty (logged) when missing or refused.
template <typename Type, typename T>
auto ReadLine(const foundation::ConfManager& conf, const foundation::RConfItem<T>& item, const char* name,
              const foundation::AbsLogger& logger) -> decltype(Type::FromData(T{}, logger)) {
    // T{} in the return type only serves to name what FromData returns and is never evaluated. A
    // missing item leaves here without the warning below, which is for a value that is present but
    // refused.
    const auto stored = conf.getOptionalValue(item);
    if (!stored) {
        return std::nullopt;
    }
    auto value = Type::FromData(*stored, logger);
    if (!value) {
        logger.warn() << "Invalid required value for " << name;
    }
    return value;
}

// A new appliance's settings hold the parity as the serial-line libraries write it ("N", "O", "E");
// what this page writes is the word. modbus-gate reads the first letter of either, so both stay.
std::string ParityWord(const std::string& stored) {
    static const std::pair<const char*, const char*> kLetters[] = {
        {"N", "none"}, {"O", "odd"}, {"E", "even"}};
    // The letters match in either case, so "e" and "E" both become "even". Text that is not one of
    // the three letters, such as "even" itself, passes through unchanged and is left to the value
    // type to accept or refuse.
    for (const auto& [letter, word] : kLetters) {
        if (foundation::StringUtil::EqualsIgnoreCase(stored, letter)) {
            return word;
        }
    }
    return stored;
}

// The parity item as the value type reads it.
struct StoredParity {
    // Has the same FromData shape as the value types, so ReadLine can take it as its Type and the
    // letter is translated before the parity is checked.
    static std::optional<Rs485ParityType> FromData(const std::string& stored,
                                                   const foundation::AbsLogger& logger) {
        return Rs485ParityType::FromData(ParityWord(stored), logger);
    }
};

}  // namespace

// The three managers are held by reference, so the global manager must be able to supply them
// before this service is built.
ModbusApiService::ModbusApiService(const foundation::AbsLogger& httpLogger)
    : AbsApiService("modbus", httpLogger),
      bridgeDb_(GlobalManager::GetInstance().getBridgeCoreManager().getBridgeDbManager()),
      sensors_(GlobalManager::GetInstance().getSensorsManager()),
      profiles_(GlobalManager::GetInstance().getSensorsProfilesManager()) {}

void ModbusApiService::registerRoutes(ApiRoutes& v1) const {
    // The handlers capture this, so the service must live as long as the routes can be called.
    const auto gated = RouteGates::AuthAndPwdUpdate;
    v1.add("GET", "/modbus/settings", gated, [this](const HttpRequest&) { return getModbusSettings(); });
    v1.add("PUT", "/modbus/settings", gated, [this](const HttpRequest& r) { return putModbusSettings(r); });
    v1.add("GET", "/sensors/:devEui/modbus/register-values", gated,
           [this](const HttpRequest& r) { return getModbusRegisterValues(r); });
    v1.add("GET", "/modbus/register-values/export/csv", gated,
           [this](const HttpRequest& r) { return exportModbusRegisterValuesCsv(r); });
}

// Gives null as soon as one needed value is missing or invalid; there are no defaults and no
// half-filled settings. The caller must look at the dynamic type to know whether the line settings
// are present.
std::unique_ptr<ModbusSettingsBase> ModbusApiService::ReadFromConfManager(
    const foundation::ConfManager& conf, const foundation::AbsLogger& logger) {
    const auto items =
        ReadAllOrNothing(conf, conf.modbusId, conf.modbusRtuRs485Enabled, conf.modbusTcpIpEnabled);
    if (!items) {
        return nullptr;
    }
    const auto& [id, rtu, tcp] = *items;
    const auto base = ModbusSettingsBase::Create(id, rtu, tcp);
    if (!base) {
        logger.warn("Modbus settings are invalid");
        return nullptr;
    }
    // With RTU off, the four line items are not read at all, so a missing or invalid baud rate in
    // the store cannot make the settings unreadable.
    if (base->isRtuRs485Disabled()) {
        return std::make_unique<ModbusSettingsBase>(*base);
    }
    const auto baudRate = ReadLine<Rs485BaudRateType>(conf, conf.rs485Baudrate, "rs485BaudRate", logger);
    if (!baudRate) {
        return nullptr;
    }
    const auto dataBits = ReadLine<Rs485DataBitsType>(conf, conf.rs485DataBits, "rs485DataBits", logger);
    if (!dataBits) {
        return nullptr;
    }
    const auto parity = ReadLine<StoredParity>(conf, conf.rs485Parity, "rs485Parity", logger);
    if (!parity) {
        return nullptr;
    }
    const auto stopBits = ReadLine<Rs485StopBitsType>(conf, conf.rs485StopBits, "rs485StopBits", logger);
    if (!stopBits) {
        return nullptr;
    }
    // Each value has passed its own type by now; this step can still refuse them in combination
    // with the base.
    const auto settings = ModbusSettingsRtu::Create(*base, *baudRate, *dataBits, *parity, *stopBits);
    if (!settings) {
        logger.warn("Modbus RTU settings are invalid");
        return nullptr;
    }
    return std::make_unique<ModbusSettingsRtu>(*settings);
}

bool ModbusApiService::UpdateBaseToConfManager(const ModbusSettingsBase& settings,
                                               const foundation::ConfManager& conf) {
    // The chain stops at the first failed write and returns false. Items written before it are not
    // undone here, which is why putModbusSettings() runs this inside a transaction.
    return conf.setItemValue(conf.modbusId, settings.id()) &&
           conf.setItemValue(conf.modbusRtuRs485Enabled, settings.modbusRtuRs485Enabled()) &&
           conf.setItemValue(conf.modbusTcpIpEnabled, settings.modbusTcpIpEnabled());
}

bool ModbusApiService::UpdateRtuToConfManager(const ModbusSettingsRtu& settings,
                                              const foundation::ConfManager& conf) {
    // Writes the line items first and the base items last, under the same stop-at-first-failure
    // rule. The parity is stored as its word, which ParityWord() lets through unchanged on the
    // next read.
    return conf.setItemValue(conf.rs485Baudrate, settings.baudRate().value()) &&
           conf.setItemValue(conf.rs485DataBits, settings.dataBits().value()) &&
           conf.setItemValue(conf.rs485Parity, Rs485ParityType::ToString(settings.parity().value())) &&
           conf.setItemValue(conf.rs485StopBits, settings.stopBits().value()) &&
           UpdateBaseToConfManager(settings, conf);
}

RestResponse ModbusApiService::getModbusSettings() const {
    const auto settings = ReadFromConfManager(confManager, *logger);
    if (!settings) {
        return ServerError(500, "Failed to get modbus settings");
    }
    logger->trace("GET /modbus/settings returning: " + settings->describe());
    return Json(200, ToJsonText(settings->ToJson()));
}

// Checks everything before the first write: the JSON, the settings, then the rate against BACnet.
// The answer echoes the settings that were applied rather than reading them back from the store.
RestResponse ModbusApiService::putModbusSettings(const HttpRequest& request) const {
    logger->trace() << "PUT /modbus/settings req.body: " << request.body;
    const auto body = foundation::JsonValue::Parse(request.body);
    // Invalid JSON and valid JSON with unacceptable settings both end as null, and so get the same
    // 400.
    const auto settings = body.isValid() ? ModbusSettingsRtu::FromJsonObject(body, *logger) : nullptr;
    if (!settings) {
        return ClientErrorData::BadRequest(8, "json", "Modbus settings request is not valid.").ToResponse();
    }
    logger->trace("PUT /modbus/settings applying: " + settings->describe());
    // Null means plain base settings. This pointer then decides the BACnet check, the set of items
    // written and the error text.
    const auto* rtu = dynamic_cast<const ModbusSettingsRtu*>(settings.get());
    // The line's rate is BACnet's too while MS/TP is the selected datalink.
    if (rtu != nullptr && !confManager.isBacnetIpEnabled()) {
        if (auto refusal = BacnetProtocolMstpSettings::RefuseBaudRate(rtu->baudRate().value(), *logger)) {
            return refusal->ToResponse();
        }
    }
    // One transaction covers all the items of a branch. The base branch does not touch the RS485
    // items, so a baud rate stored earlier is still there when RTU is enabled again.
    const bool applied =
        rtu != nullptr
            ? confManager.runInTransaction("modbus-rtu-settings-update",
                                           [&] { return UpdateRtuToConfManager(*rtu, confManager); })
            : confManager.runInTransaction("modbus-settings-update",
                                           [&] { return UpdateBaseToConfManager(*settings, confManager); });
    if (!applied) {
        return ServerError(500, rtu != nullptr ? "Failed to apply RS485 settings changes."
                                               : "Failed to apply modbus settings changes.");
    }
    // Only a committed change needs the reboot.
    GlobalManager::GetInstance().setRebootNeeded();
    return Json(200, ToJsonText(settings->ToJson()));
}

RestResponse ModbusApiService::getModbusRegisterValues(const HttpRequest& request) const {
    const auto devEui = pathDevEui(request);
    if (!devEui) {
        return ServerError(400, "Invalid device EUI");
    }
    const std::string& eui = devEui->getData();
    const auto registers = bridgeDb_.modbusRegsService().getRegModels({eui}, {});
    if (!registers) {
        return ServerError(500, "A problem occurred while fetching modbus registers");
    }
    // A sensor without registers is a normal result, answered with an empty array and status 200;
    // only a failed read gives 500.
    if (registers->empty()) {
        clientMistake("no modbus registers",
                      "Device eui '" + eui + "' has no modbus registers in Bridge DB.");
        return Json(200, "[]");
    }
    logger->trace() << "modbusRegisters.size(): " << registers->size();
    const auto list = ModbusRegisterList::FromChirpStack(eui, *registers, *logger);
    if (!list) {
        return ServerError(500, "Failed to convert modbus register list from ChirpStack");
    }
    return Json(200, ToJsonText(PageOf(*list, request, *logger)));
}

// At each stage a list that could not be read gives 500, while an empty one gives 200 with the CSV
// head alone, so the client still receives a well-formed file.
RestResponse ModbusApiService::exportModbusRegisterValuesCsv(const HttpRequest& request) const {
    const auto typeText = RequestHelper::GetQueryStringParamString(request.query, "profileType", *logger);
    // A missing parameter and an unknown type both leave this empty and share the 400 below.
    const auto type = typeText ? SensorType::FromString(*typeText) : std::nullopt;
    if (!type) {
        return ClientErrorData::BadRequest(3, "profileType", "The required profile type is not valid")
            .ToResponse();
    }
    const std::string typeName = SensorType::ToString(*type);
    // Wraps the successful answers only, the empty export included, so that errors are not offered
    // as a file download.
    const auto exportOf = [this](RestResponse response) {
        setAttachmentHeaders(response, "text/csv", "modbus_registers_export.csv");
        return response;
    };
    const auto empty = [&] { return exportOf(Json(200, ModbusRegisterCsvList::CsvHead())); };
    const auto profiles = profiles_.getAllSensorsProfiles(*type, false);
    if (!profiles) {
        return ServerError(500, "Failed to retrieve the sensor profiles");
    }
    if (profiles->empty()) {
        logger->info("No sensor profiles found for profile type " + typeName);
        return empty();
    }
    const auto sensors = sensors_.getAllSensors(*profiles, std::nullopt, false);
    if (!sensors) {
        return ServerError(500, "Failed to retrieve the sensor list");
    }
    if (sensors->empty()) {
        logger->info("No sensor items found for profile type " + typeName);
        return empty();
    }
    // The map is made a page of sensors at a time as the connection sends it, in the order of the
    // DevEUIs; the first page here, so that a store that cannot be read is still answered 500.
    auto pages = std::make_shared<RegisterMapPages>(
        RegisterMapPages{ModbusRegisterCsvList::InDevEuiOrder(*sensors), *profiles, 0, 0});
    auto first = nextRegisterMapPage(*pages);
    if (!first) {
        return ServerError(500, "A problem occurred while fetching modbus registers");
    }
    logger->debug() << "Modbus registers export of " << pages->sensors.size() << " sensor(s)";
    RestResponse response = Json(200, {});
    // The head and the first page go out first. The lambda shares ownership of pages, so the
    // position outlives this method and the next call carries on after the sensors already read.
    // It also captures this, so the service must outlive the sending.
    response.source =
        BodySource::After(ModbusRegisterCsvList::CsvHead() + *first, [this, pages](std::string& run) {
            const auto page = nextRegisterMapPage(*pages);
            if (page) {
                run += *page;
            }
            // False is returned only for a failed read. True with nothing added to run means that
            // no sensors are left.
            return page.has_value();
        });
    return exportOf(std::move(response));
}

// Returns the next CSV lines, an empty string once all sensors are done, or nothing when the store
// cannot be read.
std::optional<std::string> ModbusApiService::nextRegisterMapPage(RegisterMapPages& pages) const {
    std::string lines;
    // Since an empty string means the end, a page whose sensors have no registers must not be
    // returned as it is; the loop goes on to the next page until there are lines or no sensors
    // remain.
    while (lines.empty() && pages.next < pages.sensors.size()) {
        // The minimum shortens the last page. If a page held 50 sensors, 120 of them would be read
        // as 0 to 49, 50 to 99 and 100 to 119.
        const std::size_t end = std::min(pages.sensors.size(), pages.next + kRegisterMapPageSensors);
        const auto page = std::span(pages.sensors).subspan(pages.next, end - pages.next);
        std::vector<std::string> devEuis;
        for (const auto& sensor : page) {
            devEuis.push_back(sensor.devEui);
        }
        // One query covers the whole page instead of one for each sensor.
        const auto registers = bridgeDb_.modbusRegsService().getRegModels(devEuis, {});
        if (!registers) {
            logger->warn("The Modbus register map could not be read past its first " +
                         std::to_string(pages.next) + " sensors");
            return std::nullopt;
        }
        // Moves on only after a successful read, so the warning above counts just the sensors
        // already covered, and moves even when the page yields no lines, so the loop ends.
        pages.next = end;
        const auto list = ModbusRegisterCsvList::FromOrdered(page, *registers, pages.profiles, *logger);
        pages.rows += list.rows().size();
        lines = list.ToCsvLines();
    }
    // The row count runs over all pages, so the empty result that closes an export with rows is
    // not logged as an export without any.
    if (lines.empty() && pages.rows == 0) {
        logger->info() << "No Modbus registers found for the " << pages.sensors.size() << " sensors";
    }
    return lines;
}

}  // namespace qim::panel
