/*
 * Turns the HTTP requests on sensors into calls to the sensors manager, and the results into JSON
 * answers or error responses. A request passes its checks in order, from path and body to profile
 * and mappings, and the first one that fails decides the answer, so the manager is asked to create
 * or update only with a fully parsed sensor. Creating and updating both read the sensor profile
 * first, because a sensor's body can be parsed only against that profile's mappings. Configuration
 * downlinks that still wait show in the status code, in a JSON field, or in both.
 */
#include "apps/panel-server/services/SensorsApiService.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/panel-server/models/ClientErrorData.h"
#include "apps/panel-server/models/FieldReader.h"
#include "apps/panel-server/models/SensorModels.h"
#include "apps/panel-server/models/SensorProfileModels.h"
#include "apps/panel-server/models/ServerErrorData.h"
#include "apps/panel-server/services/ChirpStackAvailability.h"
#include "apps/panel-server/services/SensorsManager.h"
#include "apps/panel-server/services/SensorsProfilesManager.h"
#include "apps/panel-server/shell/GlobalManager.h"
#include "apps/panel-server/shell/RequestHelper.h"
#include "foundation/util/JsonValue.h"

namespace qim::panel {

using bridge::core::BridgeStatus;

namespace {

// Both the default and the upper bound of "limit": a request without it gets up to 100 sensors,
// and one asking for 500 gets 100 as well.
constexpr std::int32_t kPageSize = 100;

// A sensor's JSON; SensorData's carries its AppKey, for the operator who owns it. With downlinkPending,
// whether its configuration downlink waits for ChirpStack.
RestResponse SensorJson(int status, const SensorItem& sensor,
                        std::optional<bool> downlinkPending = std::nullopt) {
    auto json = sensor.ToJson();
    // The field is left out, not set to false, when the caller gives no value: a client can tell
    // "not pending" from "not stated".
    if (downlinkPending) {
        json["configDownlinkPending"] = *downlinkPending;
    }
    return RestResponse::Json(status, ToJsonText(json));
}

// The answer when the sensor's profile could not be had: the client's mistake only when ChirpStack has no
// such profile (the lookup tallies it), the gateway's fault otherwise. Nothing was done: when ChirpStack
// was silent the route's gate answers with that reason alone (503).
RestResponse ProfileNotRead(LookupStatus status) {
    // Callers come here only when they hold no profile, so any status but NotFound, even Found,
    // ends as a 500.
    if (status == LookupStatus::NotFound) {
        return ClientErrorData::BadRequest(3, "profileId", "Sensor profile with the given ID not found")
            .ToResponse();
    }
    if (ChirpStackAvailability::SilenceMet()) {
        return ServerErrorData(500, "").ToResponse();
    }
    return ServerErrorData(500, "ChirpStack failed to read the sensor profile").ToResponse();
}

}  // namespace

SensorsApiService::SensorsApiService(const foundation::AbsLogger& httpLogger)
    : AbsApiService("sensors", httpLogger),
      sensors_(GlobalManager::GetInstance().getSensorsManager()),
      profiles_(GlobalManager::GetInstance().getSensorsProfilesManager()) {}

// Each handler captures this, so the service must outlive the route table that holds them.
void SensorsApiService::registerRoutes(ApiRoutes& v1) const {
    const auto gated = RouteGates::AuthAndPwdUpdate;
    v1.add("GET", "/sensors", gated, [this](const HttpRequest& r) { return getSensors(r); });
    v1.add("POST", "/sensors", gated, [this](const HttpRequest& r) { return postSensor(r); });
    v1.add("GET", "/sensors/:devEui", gated, [this](const HttpRequest& r) { return getSensor(r); });
    v1.add("PUT", "/sensors/:devEui", gated, [this](const HttpRequest& r) { return putSensor(r); });
    v1.add("DELETE", "/sensors/:devEui", gated, [this](const HttpRequest& r) { return deleteSensor(r); });
    // ---- CSV export and import of one brand's sensors ----
    v1.add("GET", "/sensors/export/csv", gated, [this](const HttpRequest& r) { return exportSensorsCsv(r); });
    v1.add("POST", "/sensors/import/csv", gated,
           [this](const HttpRequest& r) { return importSensorsCsv(r); });
}

RestResponse SensorsApiService::getSensors(const HttpRequest& request) const {
    // Past 100, and negative, is the page size; a negative offset is the start.
    const auto limit = static_cast<std::uint32_t>(RequestHelper::GetQueryStringParamIntCapped(
        request.query, "limit", kPageSize, kPageSize, clientLogger));
    // Negatives must be gone before the cast: -5 taken straight to 32 unsigned bits would be
    // 4294967291, an offset past any sensor, instead of 0.
    const auto offset = static_cast<std::uint32_t>(RequestHelper::GetQueryStringParamIntCapped(
        request.query, "offset", 0, std::numeric_limits<std::int32_t>::max(), clientLogger));
    // Stays at its default, as for a request without "configsToAdd", until at least one key with
    // text is found.
    RegisterFilter filter;
    if (const auto keys =
            RequestHelper::GetQueryStringParamArrayString(request.query, "configsToAdd", *logger)) {
        std::vector<bridge::model::RegisterFilterKey> filterKeys;
        for (const auto& key : *keys) {
            if (!key.empty()) {
                filterKeys.emplace_back(key, true, false);
            }
        }
        // A list holding only empty names is treated as no list: "configsToAdd" with two empty
        // entries leaves the filter unset instead of setting one without keys.
        if (!filterKeys.empty()) {
            filter = std::move(filterKeys);
        }
    }
    // Offset goes first, then limit. Both are 32-bit unsigned, so the compiler would not notice a
    // swap.
    const auto page = sensors_.getSensorsPage(offset, limit, filter, false);
    if (!page) {
        return ServerErrorData(500, "Failed to convert sensor list from ChirpStack").ToResponse();
    }
    return Json(200, ToJsonText(SensorList(page->items).ToJson()));
}

RestResponse SensorsApiService::getSensor(const HttpRequest& request) const {
    // A DevEUI that cannot be parsed gets a 404, like a sensor that does not exist, but with its
    // own message; the manager is not asked.
    const auto devEui = pathDevEui(request);
    if (!devEui) {
        return ClientErrorData::NotFound("Invalid sensor deveui format.").ToResponse();
    }
    const auto [sensor, status] = sensors_.getSensor(*devEui);
    if (status == LookupStatus::NotFound) {
        return ClientErrorData::NotFound("Sensor not found.").ToResponse();
    }
    // Also catches a Found that came without a sensor, which makes the dereference below valid.
    if (status != LookupStatus::Found || !sensor) {
        return ServerErrorData(500, "Device cannot be parsed.").ToResponse();
    }
    const std::string& eui = devEui->getData();
    // The pending lookup takes a set of DevEUIs; here it holds just this one, and finding it in
    // the result means that its downlink still waits.
    return SensorJson(200, *sensor, sensors_.downlinksPending({eui}).count(eui) != 0);
}

// Creates a sensor from the body. The profile is read before the sensor is parsed, since its
// mappings are an input of the parsing; every refusal up to createSensor leaves nothing created.
RestResponse SensorsApiService::postSensor(const HttpRequest& request) const {
    // Not logged: the body holds the AppKey.
    const auto object = ObjectBody(request);
    if (!object) {
        return ClientErrorData::BadRequest(8, "json", "Invalid sensor data in request body.").ToResponse();
    }
    const foundation::JsonValue& body = *object;
    const auto profileId = getField<ProfileId>(body, "profileId", *logger, false);
    // The form of the ID is checked before the lookup, so a missing or malformed one is answered
    // as the client's mistake without a profile being read.
    if (!profileId || !ProfileId::HasIdForm(profileId->getData())) {
        clientMistake("invalid profile id", "The sensor profile ID is missing or invalid in a sensor's body");
        return ClientErrorData::BadRequest(3, "profileId", "Invalid or missing sensor profile ID")
            .ToResponse();
    }
    const std::string& id = profileId->getData();
    const auto [profile, found] = profiles_.getSensorProfileItem(*profileId);
    if (!profile) {
        return ProfileNotRead(found);
    }
    const auto mappings = profile->getMappings(*logger);
    if (!mappings) {
        logger->warn() << "Failed to extract mappings from sensor profile with ID " << id
                       << " for sensor creation";
        return ServerErrorData(500, "Failed to extract mappings from sensor profile").ToResponse();
    }
    // Filled by the parsing when one value is to blame: the answer then names that key and the
    // reason. An empty key means that the body as a whole was refused, and the general message is
    // sent.
    ConfigRefusal refusal;
    const auto sensor = SensorData::FromJsonObject(body, *mappings, *logger, &refusal);
    if (!sensor) {
        if (!refusal.key.empty()) {
            return ClientErrorData::BadRequest(3, refusal.key, refusal.reason).ToResponse();
        }
        return ClientErrorData::BadRequest(8, "json", "Invalid sensor data in request body.").ToResponse();
    }
    const auto [created, status] = sensors_.createSensor(*sensor, 0, false);
    switch (status) {
        case SensorCreationStatus::Exists:
            return ClientErrorData::Conflict("Sensor already exists").ToResponse();
        case SensorCreationStatus::InvalidProfile:
            return ClientErrorData::BadRequest(7, "profileId", "Invalid sensor profile ID").ToResponse();
        case SensorCreationStatus::LimitReached:
            return ClientErrorData::BadRequest(6, "max_limit_sensors",
                                               "Maximum number of sensors reached. Please delete some "
                                               "sensors before creating new ones.")
                .ToResponse();
        case SensorCreationStatus::Created:
        // The sensor exists in both cases; 206 instead of 201 tells the client that its downlink
        // did not go with it. The JSON has no pending field here, so the status code alone carries
        // this.
        case SensorCreationStatus::CreatedWithoutDownlink:
            // Without the created sensor there is no body to send, so even a success status then
            // falls through to the 500 below.
            if (created) {
                return SensorJson(status == SensorCreationStatus::Created ? 201 : 206, *created);
            }
            break;
        case SensorCreationStatus::Failed:
            break;
    }
    return ServerErrorData(500, "Failed to create sensor").ToResponse();
}

// Updates a sensor in place. The body is checked before the sensor is looked up, so a bad body for
// an unknown DevEUI gets a 400, not a 404. DevEUI and profile must both stay as they are.
RestResponse SensorsApiService::putSensor(const HttpRequest& request) const {
    const std::string segment = request.pathParam("devEui").value_or("");
    logger->trace() << "PUT /sensors id: " << segment;  // the body holds the AppKey: never logged
    const auto devEui = pathDevEui(request);
    if (!devEui) {
        return ClientErrorData::NotFound("Invalid sensor deveui format.").ToResponse();
    }
    const std::string& eui = devEui->getData();
    const auto object = ObjectBody(request);
    if (!object) {
        return ClientErrorData::BadRequest(8, "json", "Invalid sensor data in request body.").ToResponse();
    }
    const foundation::JsonValue& body = *object;
    const auto profileId = getField<ProfileId>(body, "profileId", *logger, false);
    if (!profileId || !ProfileId::HasIdForm(profileId->getData())) {
        clientMistake("invalid profile id",
                      "Invalid or missing sensor profile ID in request body for sensor with DevEUI " + eui);
        return ClientErrorData::BadRequest(3, "profileId", "Invalid or missing sensor profile ID")
            .ToResponse();
    }
    const std::string& id = profileId->getData();
    const auto [profile, found] = profiles_.getSensorProfileItem(*profileId);
    if (!profile) {
        return ProfileNotRead(found);
    }
    const auto mappings = profile->getMappings(*logger);
    if (!mappings) {
        logger->warn() << "Failed to extract mappings from sensor profile with ID " << id
                       << " for sensor with DevEUI " << eui;
        return ServerErrorData(500, "Failed to extract mappings from sensor profile").ToResponse();
    }
    ConfigRefusal refusal;
    const auto sensor = SensorData::FromJsonObject(body, *mappings, *logger, &refusal);
    if (!sensor) {
        if (!refusal.key.empty()) {
            return ClientErrorData::BadRequest(3, refusal.key, refusal.reason).ToResponse();
        }
        logger->warn("Invalid sensor data in request body.");
        return ClientErrorData::BadRequest(3, "sensorData", "Invalid sensor data in request body.")
            .ToResponse();
    }
    // updateSensor is given only the sensor from the body, never the DevEUI of the path. Without
    // this check a PUT to one sensor's path could change another sensor.
    if (sensor->getDevEui().getData() != eui) {
        logger->warn() << "Sensor devEui cannot change: " << eui;
        return ClientErrorData::BadRequest(3, "deveui", "devEui cannot be changed.").ToResponse();
    }
    // The bridge rows (registers, brand, index) are those of the sensor's profile: the profile never
    // changes in place.
    const auto [current, lookup] = sensors_.getSensor(*devEui);
    if (lookup == LookupStatus::NotFound) {
        return ClientErrorData::NotFound("Sensor not found.").ToResponse();
    }
    if (lookup != LookupStatus::Found || !current) {
        return ServerErrorData(500, "Failed to update sensor.").ToResponse();
    }
    // The stored sensor is read just for this comparison with the body's profile ID, so it has to
    // come before updateSensor.
    if (!(current->getProfileId() == ProfileId(id))) {
        logger->warn() << "Sensor profile cannot change: " << eui;
        return ClientErrorData::BadRequest(3, "profileId", "profileId cannot be changed.").ToResponse();
    }
    const auto updated = sensors_.updateSensor(*sensor);
    if (!updated) {
        return ServerErrorData(500, "Failed to update sensor.").ToResponse();
    }
    // Stored, but not yet at the sensor: its downlink waits in the store and goes once ChirpStack takes it.
    const bool pending = sensors_.downlinksPending({eui}).count(eui) != 0;
    return SensorJson(pending ? 202 : 200, *updated, pending);
}

RestResponse SensorsApiService::deleteSensor(const HttpRequest& request) const {
    const auto devEui = pathDevEui(request);
    if (!devEui) {
        return ClientErrorData::NotFound("Invalid sensor deveui format.").ToResponse();
    }
    // Starts as false, so a failure is reported as final unless deleteSensor says that the
    // deletion goes on in the background.
    bool finishedLater = false;
    const BridgeStatus status = sensors_.deleteSensor(*devEui, &finishedLater);
    if (status == BridgeStatus::Success) {
        return RestResponse::Empty(204);
    }
    logger->trace() << "[gRPC status: " << status << "] Failed to delete sensor id: " << devEui->getData();
    // Tested before finishedLater: a sensor that is not there is a plain 404, whatever the flag
    // holds.
    if (status == BridgeStatus::NotFound) {
        return ClientErrorData::NotFound("Sensor not found").ToResponse();
    }
    if (finishedLater) {
        // Not done, but not to be sent again either: the gateway finishes it.
        std::string message =
            "Failed to delete sensor now: its deletion stopped half way and is finished in the background "
            "once ChirpStack and the register store allow it";
        // The reason is added in brackets only when ChirpStack was silent; otherwise the message
        // ends at "allow it".
        if (const auto why = ChirpStackAvailability::SilenceMet()) {
            message += " (" + *why + ")";
        }
        // 503 with Retry-After marks a passing state, unlike the 500 below, which promises no
        // later completion. The header carries its delay as text, in whole seconds.
        RestResponse response = ServerErrorData(503, message).ToResponse();
        response.headers.emplace_back("Retry-After",
                                      std::to_string(ChirpStackAvailability::kRetryAfterSeconds));
        return response;
    }
    return ServerErrorData(500, "Failed to delete sensor.").ToResponse();
}

}  // namespace qim::panel
