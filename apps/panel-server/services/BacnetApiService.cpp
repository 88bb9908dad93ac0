/*
 * Serves the stored BACnet settings for reading and writing, and shows how a sensor appears on
 * BACnet: its device instance and its register values. Settings travel as an AbsBacnetSettings
 * whose concrete type follows the device-mode and IP flags; a GET builds it from the
 * configuration, a PUT parses it from JSON and stores it in one transaction. The two sensor routes
 * check the device EUI in the path before they ask the bridge database. The handlers keep nothing
 * between requests, so each answer reflects the configuration and database at that moment.
 */
#include "apps/panel-server/services/BacnetApiService.h"

#include <variant>

#include "apps/panel-server/models/BacnetRegisterModels.h"
#include "apps/panel-server/models/ClientErrorData.h"
#include "apps/panel-server/models/HexType.h"
#include "apps/panel-server/models/ServerErrorData.h"
#include "apps/panel-server/services/ConfReads.h"
#include "apps/panel-server/services/PagedList.h"
#include "apps/panel-server/shell/GlobalManager.h"
#include "bridge/core/BridgeCoreManager.h"
#include "bridge/db/BridgeDbManager.h"
#include "foundation/util/JsonValue.h"

namespace qim::panel {

namespace {

const bridge::db::BridgeDbManager& BridgeDb() {
    return GlobalManager::GetInstance().getBridgeCoreManager().getBridgeDbManager();
}

}  // namespace

BacnetApiService::BacnetApiService(const foundation::AbsLogger& httpLogger)
    : AbsApiService("bacnet", httpLogger) {}

void BacnetApiService::registerRoutes(ApiRoutes& v1) const {
    // The route handlers capture this, so the service must outlive the routes registered here.
    const auto gated = RouteGates::AuthAndPwdUpdate;
    v1.add("GET", "/bacnet/settings", gated, [this](const HttpRequest&) { return getBacnetSettings(); });
    v1.add("PUT", "/bacnet/settings", gated, [this](const HttpRequest& r) { return putBacnetSettings(r); });
    v1.add("GET", "/sensors/:devEui/bacnet/device-properties", gated,
           [this](const HttpRequest& r) { return getBacnetDeviceProperties(r); });
    v1.add("GET", "/sensors/:devEui/bacnet/register-values", gated,
           [this](const HttpRequest& r) { return getBacnetRegisterValues(r); });
}

std::unique_ptr<AbsBacnetSettings> BacnetApiService::ReadFromConfManager(
    const foundation::ConfManager& conf, const foundation::AbsLogger& logger) {
    const bool deviceMode = conf.isBacnetDeviceMode();
    const bool ip = conf.isBacnetIpEnabled();
    // The names bound below follow the order of these arguments, so an item added or moved here
    // must be added or moved there as well.
    const auto items =
        ReadAllOrNothing(conf, conf.bacnetGatewayDeviceInstance, conf.bacnetGatewayNetwork,
                         conf.bacnetVnetDeviceInstanceTavrinBase, conf.bacnetVnetDeviceInstanceThirdPartyBase,
                         conf.bacnetVnetNetwork, conf.bacnetIpPort, conf.bacnetIpMac, conf.rs485Baudrate,
                         conf.bacnetMstpAddress);
    if (!items) {
        return nullptr;
    }
    const auto& [gatewayInstance, gatewayNetwork, tavrinBase, thirdPartyBase, vnet, udpPort, ipMac, baudRate,
                 mstpMac] = *items;
    // The two flags pick one of four types: device mode on with IP off, for example, gives
    // BacnetSettingsDeviceMstp. In object mode the two instance bases and the virtual network
    // number are read but not passed on.
    if (deviceMode && ip) {
        return BacnetSettingsDeviceIp::Create(gatewayInstance, gatewayNetwork, tavrinBase, thirdPartyBase,
                                              vnet, udpPort, ipMac);
    }
    if (deviceMode) {
        return BacnetSettingsDeviceMstp::Create(gatewayInstance, gatewayNetwork, tavrinBase, thirdPartyBase,
                                                vnet, baudRate, mstpMac, logger);
    }
    if (ip) {
        return BacnetSettingsObjectIp::Create(gatewayInstance, gatewayNetwork, udpPort, ipMac);
    }
    return BacnetSettingsObjectMstp::Create(gatewayInstance, gatewayNetwork, baudRate, mstpMac, logger);
}

bool BacnetApiService::UpdateToConfManager(const AbsBacnetSettings& settings,
                                           const foundation::ConfManager& conf) {
    if (!conf.runInTransaction("bacnet-settings-update", [&] { return settings.ToConf(conf); })) {
        return false;
    }
    // Marked because the stored settings take effect only when bacnet-gate starts again; a failed
    // transaction returns earlier and leaves the mark alone.
    GlobalManager::GetInstance().setRebootNeeded();
    return true;
}

RestResponse BacnetApiService::getBacnetSettings() const {
    const auto settings = ReadFromConfManager(confManager, *logger);
    if (!settings) {
        return ServerError(500, "Failed to get BACnet settings");
    }
    const std::string text = ToJsonText(settings->ToJson());
    logger->trace("GET /bacnet/settings returning: " + text);
    return Json(200, text);
}

RestResponse BacnetApiService::putBacnetSettings(const HttpRequest& request) const {
    logger->trace() << "PUT /bacnet/settings req.body: " << request.body;
    const auto body = foundation::JsonValue::Parse(request.body);
    if (!body.isValid()) {
        return ClientErrorData::BadRequest(8, "json", "BACnet settings JSON body is malformed.").ToResponse();
    }
    auto parsed = AbsBacnetSettings::FromJsonObject(body, *logger);
    // The refusal is tested first because std::get below throws when the variant holds the other
    // alternative.
    if (const auto* refusal = std::get_if<ClientErrorData>(&parsed)) {
        return refusal->ToResponse();
    }
    // This refers to the object owned by parsed, which therefore has to live until the answer is
    // built.
    const auto& settings = *std::get<std::shared_ptr<AbsBacnetSettings>>(parsed);
    // The answer is made from the parsed settings, not from the request body, so the client sees
    // what was understood and stored.
    const std::string text = ToJsonText(settings.ToJson());
    logger->trace("PUT /bacnet/settings applying: " + text);
    if (!UpdateToConfManager(settings, confManager)) {
        return ServerError(500, "Failed to apply BACnet settings changes.");
    }
    return Json(200, text);
}

RestResponse BacnetApiService::getBacnetDeviceProperties(const HttpRequest& request) const {
    const auto devEui = pathDevEui(request);
    if (!devEui) {
        return ServerError(400, "Invalid device EUI");
    }
    const auto& devices = BridgeDb().devicesService();
    // Comparing with an optional that holds true sends both a false and an empty result to the
    // 404.
    if (devices.deviceExists(devEui->getData()) != std::optional<bool>(true)) {
        return ServerError(404, "Unknown device EUI");
    }
    // In device mode the instance is computed per sensor from its EUI; in object mode every sensor
    // is answered with the gateway's own instance. Either source may come back empty, which ends
    // in the 500 below.
    const auto instance = confManager.isBacnetDeviceMode()
                              ? bridge::db::getBacnetDeviceInstance(devEui->getData(), devices, confManager)
                              : confManager.getOptionalValue(confManager.bacnetGatewayDeviceInstance);
    if (!instance) {
        return ServerError(500, "Failed to compute the BACnet device object instance");
    }
    return Json(200, ToJsonText(BacnetDevicePropertiesData(devEui->getData(), *instance).ToJson()));
}

RestResponse BacnetApiService::getBacnetRegisterValues(const HttpRequest& request) const {
    const auto devEui = pathDevEui(request);
    if (!devEui) {
        return ServerError(400, "Invalid device EUI");
    }
    const std::string& eui = devEui->getData();
    const auto registers = BridgeDb().bacnetRegsService().getRegisters(eui);
    // An empty optional means the fetch failed and gives a 500, while an empty list means a sensor
    // without registers and gives a 200 with an empty array.
    if (!registers) {
        return ServerError(500, "A problem occurred while fetching BACnet registers");
    }
    logger->trace() << eui << " have " << registers->size() << " BACnet registers";
    if (registers->empty()) {
        clientMistake("no BACnet registers",
                      "Device eui '" + eui + "' has no BACnet registers in Bridge DB.");
        return Json(200, "[]");
    }
    // The whole list is converted before a page is cut from it, so a failed conversion gives a 500
    // whichever page was asked for.
    const auto list =
        BacnetRegisterList::FromBridge(*registers, confManager.isBacnetDeviceMode(), *logger, true);
    if (!list) {
        return ServerError(500, "Failed to convert BACnet register list from bridge");
    }
    return Json(200, ToJsonText(PageOf(*list, request, *logger)));
}

}  // namespace qim::panel
