/*
 * Serves the HTTP routes for the appliance's network settings and for the messages exchanged with
 * the sensors. registerRoutes binds the paths to handlers that hold this service's pointer, so the
 * service has to outlive the routes. Both list routes run through ListRoute, which puts items from
 * outside the event log before the log's own and spreads one limit and offset over the two. New
 * settings are stored in a transaction before a reboot is asked for. An operator's downlink passes
 * the check of its body, then that of the sensor's profile, before it is queued in ChirpStack.
 */
#include "apps/panel-server/services/NetworkApiService.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/device.pb.h"
#include "apps/panel-server/models/ClientErrorData.h"
#include "apps/panel-server/models/DownlinkModels.h"
#include "apps/panel-server/models/NetworkConf.h"
#include "apps/panel-server/models/ServerErrorData.h"
#include "apps/panel-server/models/SharedLinkList.h"
#include "apps/panel-server/services/ChirpStackEventLogManager.h"
#include "apps/panel-server/services/SensorsManager.h"
#include "apps/panel-server/shell/BodySource.h"
#include "apps/panel-server/shell/GlobalManager.h"
#include "apps/panel-server/shell/RequestHelper.h"
#include "bridge/core/BridgeCoreManager.h"
#include "bridge/core/BridgeDownlinkService.h"
#include "bridge/core/BridgeManager.h"
#include "bridge/core/ChirpStackManager.h"
#include "bridge/db/BridgeDbManager.h"
#include "bridge/model/DevEui.h"
#include "bridge/model/ProtobufUtil.h"
#include "foundation/logger/LogLevel.h"
#include "foundation/util/JsonValue.h"

namespace qim::panel {

namespace {

// Both the default and the cap of "limit": a request without one gets at most 100 items, and so
// does one that asks for 500.
constexpr std::int32_t kPageSize = 100;
// The largest std::int32_t, so no offset that fits the type is cut, and the cast to std::uint32_t
// keeps its value.
constexpr std::int32_t kMaxOffset = 2147483647;
// The messages of the CSV export written at a time.
constexpr std::size_t kCsvRunItems = 100;

// What the two list routes read: the page and the optional device.
struct ListQuery {
    // 0 is not an empty page but the whole log, so a limit that has been used up must not be
    // passed on as 0.
    std::uint32_t limit;
    // Counts over the waiting items and the log together, until ListRoute takes off what the
    // waiting items used of it.
    std::uint32_t offset;
    // Empty when the request names no device; this decides between the query by device and the
    // query over all of them.
    std::string devEui;
};

ListQuery ReadListQuery(const HttpRequest& request, const foundation::AbsLogger& logger) {
    return ListQuery{static_cast<std::uint32_t>(RequestHelper::GetQueryStringParamIntCapped(
                         request.query, "limit", kPageSize, kPageSize, logger)),
                     static_cast<std::uint32_t>(RequestHelper::GetQueryStringParamIntCapped(
                         request.query, "offset", 0, kMaxOffset, logger)),
                     RequestHelper::GetQueryStringParamString(request.query, "deveui", "", logger)};
}

// One log's list route: the device, when one is named, must be known to ChirpStack; the page is chosen
// newest first and sent in the order of the ids. traceFilter: the uplink route's trace of the filter;
// queryLogger: what the query's reading says. front: items newer than the log's (of the device, when one
// is named), which the page takes first.
template <typename List, typename ByDevice, typename All, typename Front>
RestResponse ListRoute(const HttpRequest& request, const bridge::core::ChirpStackManager& chirpStack,
                       const foundation::AbsLogger& logger, const foundation::AbsLogger& queryLogger,
                       const char* what, const char* traceName, bool traceFilter, ByDevice&& byDevice,
                       All&& all, Front&& front) {
    ListQuery query = ReadListQuery(request, queryLogger);
    // Done before anything is read, so an unknown device is answered with 404 and not with an
    // empty list. A request without a device skips the question to ChirpStack.
    if (!query.devEui.empty() && !chirpStack.deviceExists(query.devEui)) {
        return ClientErrorData::NotFound("Device not found: " + query.devEui).ToResponse();
    }
    std::vector<nlohmann::json> first = front(query.devEui);
    // The offset is spent on the waiting items first. With 5 of them and offset 3, 3 are dropped,
    // 2 stay and the log is read from 0; with offset 12 all 5 are dropped and the log is read from
    // 7.
    const std::size_t skipped = std::min<std::size_t>(query.offset, first.size());
    first.erase(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(skipped));
    // A limit of 0 gives the whole log, and all of them.
    const bool whole = query.limit == 0;
    // What the limit leaves out here is reached by a later page: 15 waiting items with limit 10
    // give 10 now, and offset 10 gives the other 5 followed by the log's newest.
    if (!whole && first.size() > query.limit) {
        first.resize(query.limit);
    }
    // Cannot wrap below 0, since skipped is at most the offset.
    query.offset -= static_cast<std::uint32_t>(skipped);
    if (!whole) {
        // Cannot wrap either, as first was cut to the limit above. With limit 10 and 2 waiting
        // items, 8 are left for the log.
        query.limit -= static_cast<std::uint32_t>(first.size());
    }
    // Takes its type from the query, so the template serves uplinks and downlinks alike; it stays
    // empty when the waiting items fill the page.
    decltype(all(query)) items;
    // A limit brought down to 0 by the waiting items must not reach the log, which would take it
    // for the whole log. That is why whole was noted before the subtraction.
    if (whole || query.limit != 0) {
        if (!query.devEui.empty()) {
            if (traceFilter) {
                logger.trace() << "!devEui.empty(): " << 1;
            }
            items = byDevice(query);
        } else {
            if (traceFilter) {
                logger.trace() << "devEui.empty(): " << 1;
            }
            items = all(query);
        }
    }
    logger.trace() << "logQueue.size(): " << items.size();
    // Both parts have to be empty: a page made of waiting items alone is still a full answer.
    if (items.empty() && first.empty()) {
        logger.debug() << "No " << what << " available for request.\n"
                       << " - device id: '" << query.devEui << "'.\n"
                       << " - limit: '" << query.limit << "'.\n"
                       << " - offset: '" << query.offset << "'.";
        return RestResponse::Json(200, "[]");
    }
    nlohmann::json list = nlohmann::json::array();
    for (auto& item : first) {
        list.push_back(std::move(item));
    }
    // The log's items follow the waiting ones, in whatever order List gives them; the two parts
    // are not sorted into each other.
    for (auto& item : List(items).ToJson()) {
        list.push_back(std::move(item));
    }
    const std::string text = list.dump();
    logger.trace() << traceName << text;
    return RestResponse::Json(200, text);
}

// The front of the uplink route: it adds nothing ahead of the log, so limit and offset apply to
// the log unchanged.
std::vector<nlohmann::json> NoItems(const std::string&) { return {}; }

// A downlink request: the creation, or why there is none. The creation reader wants a payload; a body that
// is valid but for its missing "payloadRaw" is told so apart from a malformed one.
struct DownlinkRequest {
    // Set for a request that can be sent. When it is empty and payloadMissing is false, the body
    // was malformed.
    std::optional<DownlinkCreation> creation;
    bool payloadMissing = false;
};

// Gives one of three results: a creation, payloadMissing, or neither. A body with a valid device
// and port but no "payloadRaw" gives payloadMissing, while "[]" or a port the reader refuses gives
// neither, whether or not the payload is there.
DownlinkRequest ReadDownlinkRequest(const std::string& body, const foundation::AbsLogger& logger) {
    const auto json = foundation::JsonValue::Parse(body);
    if (!json.isValid() || !json.json().is_object()) {
        return {};
    }
    if (!json.has("payloadRaw")) {
        // The other members the reader looks at, beside a stand-in payload: no copy of the whole body.
        nlohmann::json withPayload = {{"payloadRaw", "00"}};
        // Members that are absent stay absent, so the reader judges them as it would in the real
        // body. The creation read this way is dropped: it would carry a payload nobody sent.
        for (const char* key : {"deveui", "port", "confirmed"}) {
            if (json.has(key)) {
                withPayload[key] = json[key].json();
            }
        }
        if (!DownlinkCreation::FromJsonObject(foundation::JsonValue(std::move(withPayload)), logger)) {
            return {};
        }
        return {std::nullopt, true};
    }
    return {DownlinkCreation::FromJsonObject(json, logger), false};
}

}  // namespace

NetworkApiService::NetworkApiService(const foundation::AbsLogger& httpLogger)
    : AbsApiService("network", httpLogger),
      eventLog_(GlobalManager::GetInstance().getChirpStackEventLogManager()),
      chirpStack_(GlobalManager::GetInstance().getChirpStackManager()),
      bridge_(GlobalManager::GetInstance().getBridgeCoreManager().getBridgeManager()),
      sensors_(GlobalManager::GetInstance().getSensorsManager()) {}

// Each route has the same gate, and the handlers are const: what they change lies in the managers
// and the configuration, not in this object.
void NetworkApiService::registerRoutes(ApiRoutes& v1) const {
    v1.add("GET", "/network-config", RouteGates::AuthAndPwdUpdate,
           [this](const HttpRequest&) { return getNetworkConfig(); });
    v1.add("PUT", "/network-config", RouteGates::AuthAndPwdUpdate,
           [this](const HttpRequest& request) { return putNetworkConfig(request); });
    v1.add("GET", "/downlinks", RouteGates::AuthAndPwdUpdate,
           [this](const HttpRequest& request) { return getDownlinks(request); });
    v1.add("POST", "/downlinks", RouteGates::AuthAndPwdUpdate,
           [this](const HttpRequest& request) { return postDownlink(request); });
    v1.add("GET", "/uplinks", RouteGates::AuthAndPwdUpdate,
           [this](const HttpRequest& request) { return getUplinks(request); });
    v1.add("POST", "/clear-network-msgs", RouteGates::AuthAndPwdUpdate,
           [this](const HttpRequest& request) { return clearNetworkMsgs(request); });
    v1.add("GET", "/network-msgs/export/csv", RouteGates::AuthAndPwdUpdate,
           [this](const HttpRequest&) { return exportNetworkMsgsCsv(); });
}

RestResponse NetworkApiService::getNetworkConfig() const {
    const auto conf = NetworkConf::FromConf(confManager, *logger);
    if (!conf) {
        return ServerErrorData(500, "Failed to get network configuration").ToResponse();
    }
    return Json(200, conf->ToJson().dump());
}

RestResponse NetworkApiService::putNetworkConfig(const HttpRequest& request) const {
    logger->trace() << "PUT /network-config req.body: " << request.body;
    const auto json = foundation::JsonValue::Parse(request.body);
    std::unique_ptr<NetworkConfBase> conf;
    // A body that does not parse, one that throws and one the model refuses all leave conf null
    // and end in the same 400.
    if (json.isValid()) {
        try {
            conf = NetworkConf::FromJsonObject(json, *logger);
        } catch (const std::exception&) {
            conf.reset();  // a body that is not an object
        }
    }
    if (!conf) {
        return ClientErrorData::BadRequest(8, "json", "Network configuration request is not valid.")
            .ToResponse();
    }
    logger->trace() << "PUT *networkConf: "
                    << "NetworkConf {"
                    << " dhcp: " << (conf->dhcp() ? "true" : "false") << " }";
    // The values are written within one transaction, and its result decides the answer: on failure
    // the handler returns before a reboot is marked.
    if (!confManager.runInTransaction("network-config-update", [&] { return conf->ToConf(confManager); })) {
        return ServerErrorData(500, "Failed to apply network configuration to ConfManager.").ToResponse();
    }
    // Only a committed change needs the reboot that applies it.
    GlobalManager::GetInstance().setRebootNeeded();
    // Answers with the settings as read from the request, without reading them back from the
    // configuration.
    return Json(200, conf->ToJson().dump());
}

RestResponse NetworkApiService::getDownlinks(const HttpRequest& request) const {
    return ListRoute<DownlinkList>(
        request, chirpStack_, *logger, clientLogger, "downlink", "downLinks.toJson(): ", false,
        [this](const ListQuery& q) {
            return eventLog_.getLatestDownlinksByDevice(q.devEui, q.limit, q.offset);
        },
        [this](const ListQuery& q) { return eventLog_.getLatestDownlinks(q.limit, q.offset); },
        [this](const std::string& devEui) { return pendingDownlinks(devEui); });
}

// Rebuilds list entries from the register store's rows, since these downlinks are not in the event
// log yet. A failed read gives an empty list, so GET /downlinks still shows the log.
std::vector<nlohmann::json> NetworkApiService::pendingDownlinks(const std::string& devEui) const {
    std::vector<nlohmann::json> items;
    // An empty list of devices asks for all of them. A named one is normalized first, so that its
    // DevEUI is compared in the store's form.
    const auto pending = sensors_.pendingDownlinks(
        devEui.empty() ? std::vector<std::string>()
                       : std::vector<std::string>{bridge::model::NormalizedDevEui(devEui)});
    if (!pending) {
        return items;  // the store's failure has its line
    }
    const auto& store = GlobalManager::GetInstance().getBridgeCoreManager().getBridgeDbManager();
    // Newest first, as the log lists its downlinks.
    for (auto row = pending->rbegin(); row != pending->rend(); ++row) {
        const auto eui = DevEuiType::Validate(row->devEui);
        const auto registers = store.regsService().getConfigRegsLinkedToDeveui(row->devEui);
        // One row with an unreadable DevEUI or registers is left out, and the rest of the list is
        // still sent.
        if (!eui || !registers) {
            continue;
        }
        // The fields its downlink will carry: the sensor's configuration values as stored now. Nothing is
        // asked of ChirpStack (it may well be away): no queue item id yet, and the profile's confirmed flag
        // is read when the downlink goes.
        api::DeviceQueueItem item;
        item.set_dev_eui(row->devEui);
        bridge_.getDownlinkService().fillQueueItemObject(item, *registers, *logger);
        nlohmann::json json =
            LinkBaseData(*eui, std::nullopt, "", PayloadJson(item.object()), std::nullopt).ToJson();
        // LinkBaseData is built without an id, and the member is removed so that a client does not
        // take it for a queue item's.
        json.erase("id");
        json["port"] = static_cast<std::int32_t>(bridge::core::BridgeDownlinkService::kConfigurationFPort);
        // A row without a time is given 0, so the entry still has its "createdAt".
        json["createdAt"] = DateTime(row->since.value_or(0), 0).ToJson();
        json["status"] = "pending";
        items.push_back(std::move(json));
    }
    return items;
}

// The checks run from the cheapest to the one with an effect: the body, then the sensor's profile
// type, then the queue. Up to enqueueDownlink a refusal leaves nothing behind.
RestResponse NetworkApiService::postDownlink(const HttpRequest& request) const {
    logger->trace() << "POST /downlinks body: " << request.body;
    const DownlinkRequest read = ReadDownlinkRequest(request.body, *logger);
    if (read.payloadMissing) {
        return ClientErrorData::BadRequest(3, "payloadRaw", "The payloadRaw field is required").ToResponse();
    }
    if (!read.creation) {
        return ClientErrorData::BadRequest(8, "json", "The sent downlink object is not valid").ToResponse();
    }
    const DownlinkCreation& creation = *read.creation;
    const std::string& devEui = creation.devEui().getData();
    const auto [type, lookup] = sensors_.getSensorProfileType(creation.devEui());
    if (lookup == LookupStatus::NotFound) {
        return ClientErrorData::NotFound("Device not found: " + devEui).ToResponse();
    }
    // Found without a type counts as a failure as well, which keeps the dereference of type below
    // valid.
    if (lookup != LookupStatus::Found || !type) {
        return ServerErrorData(500, "Failed to get sensor profile type for device: " + devEui).ToResponse();
    }
    // Own-brand sensors get their configuration from their registers; a raw frame would bypass them.
    if (*type != SensorType::Type::ThirdParty) {
        return ClientErrorData::BadRequest(6, "devEui",
                                           "Downlinks can only be sent to devices with a third-party sensor "
                                           "profile")
            .ToResponse();
    }
    logger->trace() << "POST /downlinks downlinkCreation: " << creation;
    api::DeviceQueueItem item;
    creation.ToChirpStack(item);
    // The level is asked once, so the text of the protobuf messages is built only when trace is
    // on.
    const bool tracing = logger->isLevelEnabled(foundation::LogLevel::TRACE);
    if (tracing) {
        logger->trace() << "deviceQueueItem before enqueue: " << bridge::model::protoMessageLogText(item);
    }
    api::DeviceQueueItem queued;
    const auto status = bridge_.getDownlinkService().enqueueDownlink(item, queued, false);
    if (status != bridge::core::BridgeStatus::Success) {
        logger->error() << "[gRPC status: " << status
                        << "] Failed to send configuration downlink for device: " << devEui;
        // The sensor was found above but may be gone from ChirpStack by now, which is the client's
        // 404 and not a server error.
        if (status == bridge::core::BridgeStatus::NotFound) {
            return ClientErrorData::NotFound("Device not found: " + devEui).ToResponse();
        }
        return ServerErrorData(500, "Failed to enqueue downlink for device: " + devEui).ToResponse();
    }
    if (tracing) {
        logger->trace() << "deviceQueueItem after enqueue: " << bridge::model::protoMessageLogText(queued);
    }
    // The id comes from ChirpStack's answer, the other fields from the request, so the item can be
    // built only after the enqueue.
    const DownlinkItem downlink = DownlinkItem::FromCreation(creation, queued.id(), *logger);
    logger->trace() << "downlinkItem: " << downlink;
    return Json(201, ToJsonText(downlink.ToJson()));
}

RestResponse NetworkApiService::getUplinks(const HttpRequest& request) const {
    return ListRoute<UplinkList>(
        request, chirpStack_, *logger, clientLogger, "uplink", "uplinks.toJson(): ", true,
        [this](const ListQuery& q) {
            return eventLog_.getLatestUplinksByDevice(q.devEui, q.limit, q.offset);
        },
        [this](const ListQuery& q) { return eventLog_.getLatestUplinks(q.limit, q.offset); }, NoItems);
}

RestResponse NetworkApiService::clearNetworkMsgs(const HttpRequest& request) const {
    const auto model = ReadBody<ClearNetworkModel>(request, *logger);
    if (!model) {
        return ClientErrorData::BadRequest(8, "json", "The sent clear network model is not valid")
            .ToResponse();
    }
    // A second guard against clearing by accident: {"clearAll": false} is a readable body and is
    // still refused, with its own field and code.
    if (!model->clearAll()) {
        return ClientErrorData::BadRequest(3, "clearAll",
                                           "The clearAll field must be set to true to clear network data")
            .ToResponse();
    }
    if (!eventLog_.clearMessages()) {
        return ServerErrorData(500, "Failed to clear all the network data").ToResponse();
    }
    return RestResponse::Empty(204);
}

// Reads both logs with limit 0, hence whole, and leaves out the downlinks that still wait in the
// register store.
RestResponse NetworkApiService::exportNetworkMsgsCsv() const {
    // The messages of now, written as the connection sends them.
    auto list = std::make_shared<const SharedLinkList>(eventLog_.getLatestUplinks(0, 0),
                                                       eventLog_.getLatestDownlinks(0, 0));
    RestResponse response = RestResponse::Json(200, {});
    // The source shares ownership of the list and keeps its own position, so it goes on working
    // after this handler has returned. For 250 messages it starts at 0, then goes on from the
    // index each call returns.
    response.source =
        BodySource::After(SharedLinkList::CsvHead(), [list, next = std::size_t{0}](std::string& run) mutable {
            // Goes on while a run of messages gives no line, so an empty run means the list is at
            // its end. This relies on appendCsvLines returning an index beyond the one it was
            // given.
            while (run.empty() && next < list->items().size()) {
                next = list->appendCsvLines(run, next, kCsvRunItems);
            }
            return true;
        });
    // The response was made as JSON; this names it as a CSV attachment instead.
    setAttachmentHeaders(response, "text/csv", "network_messages_export.csv");
    return response;
}

}  // namespace qim::panel
