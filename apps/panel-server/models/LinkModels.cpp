/*
 * Builds links from ChirpStack messages and JSON bodies and writes them as JSON, CSV cells and
 * trace text. Reading goes in layers: the creation part, DevEUI and raw payload, comes first, and
 * LinkBaseData adds id, decoded object and spreading factor only once that part is accepted. A
 * refusal gives an empty optional, and the outer layer adds its own log line, so one bad DevEUI
 * leaves several. Optional parts that are absent stay empty until output, where JSON drops the
 * member and CSV leaves the cell blank.
 */
#include "apps/panel-server/models/LinkModels.h"

#include <limits>
#include <ostream>
#include <sstream>

#include <google/protobuf/util/time_util.h>
#include <nlohmann/json.hpp>

#include "api/device.pb.h"
#include "apps/panel-server/models/FieldReader.h"
#include "bridge/model/ProtobufUtil.h"
#include "foundation/util/CsvUtil.h"
#include "foundation/util/JsonValue.h"
#include "integration/integration.pb.h"

namespace qim::panel {

using foundation::AbsLogger;
using foundation::JsonValue;

namespace {

constexpr int kTrace = 0;

// The common steps of both ChirpStack messages; kind names the message in the lines.
std::optional<LinkCreationBase> CreationFromChirpStack(const google::protobuf::Message& message,
                                                       const std::string& typeName, const std::string& kind,
                                                       const std::string& devEui, const std::string& data,
                                                       const AbsLogger& logger) {
    // The level is tested first because the arguments of << are evaluated even when the logger
    // drops the line; without the test each message would be printed to text for nothing.
    if (logger.isLevelEnabled(kTrace)) {
        // Through the scrubbing printer: an uplink event may carry session keys.
        logger.trace() << "<" << typeName
                       << ">event->DebugString(): " << bridge::model::protoMessageLogText(message);
    }
    // The refused text is already logged inside this call; the line below adds which kind of
    // message it came from.
    auto eui = DevEuiType::FromChirpStack(devEui, logger);
    if (!eui) {
        logger.error("FromChirpStack: Invalid DevEUI in ChirpStack " + kind);
        return std::nullopt;
    }
    std::optional<PayloadRaw> payload;
    // An unset bytes field reads as empty in protobuf, so a message with an empty payload and one
    // with none both end up without a raw payload.
    if (!data.empty()) {
        payload = PayloadRaw::FromBytes(data);
    }
    return LinkCreationBase(std::move(*eui), std::move(payload));
}

// The has flag travels beside the object because protobuf hands out an empty default Struct for an
// unset field. Without the flag, a link with no decoded object would look like one whose object is
// {}.
std::optional<PayloadJson> ObjectOf(bool has, const google::protobuf::Struct& object,
                                    const AbsLogger& logger) {
    if (!has) {
        return std::nullopt;
    }
    PayloadJson payload(object);
    detail::TracePayloadJson(payload, logger);
    return payload;
}

std::string DevEuiPrintout(const DevEuiType& devEui) {
    return "HexType<16> { value: \"" + devEui.getData() + "\" }";
}

void TraceCreation(const LinkCreationBase& creation, const AbsLogger& logger) {
    logger.trace() << "linkCreationBase: " << creation;
}

}  // namespace

namespace detail {

// Reads the number with 64 bits and tests the range before narrowing, so an oversized value is
// refused and does not wrap. With the full 32-bit range, 2147483648 is read, found above the
// maximum 2147483647 and gives nothing. The caller's min and max must themselves fit in 32 bits,
// since the cast relies on them. A missing or unreadable member has been logged by getField
// already and gets no second line here.
std::optional<std::int32_t> ReadInt32Field(const JsonValue& body, const std::string& key,
                                           const AbsLogger& logger, bool quiet, std::int64_t min,
                                           std::int64_t max) {
    const auto value = getField<std::int64_t>(body, key, logger, quiet);
    if (!value) {
        return std::nullopt;
    }
    if (*value < min || *value > max) {
        LogField(logger, quiet, "Invalid value for JSON key: " + key);
        return std::nullopt;
    }
    return static_cast<std::int32_t>(*value);
}

void TracePayloadJson(const PayloadJson& payload, const AbsLogger& logger) {
    // DebugString walks the whole object, so the text is built only when trace lines are wanted.
    if (logger.isLevelEnabled(kTrace)) {
        logger.trace() << "payloadJson.get().fields_size(): " << payload.getData().fields_size() << "\n"
                       << "payloadJson.get().DebugString(): " << payload.getData().DebugString();
    }
}

std::string Rfc3339(const DateTime& time) {
    // The test has to come before the conversion: protobuf timestamps cover the years 0001 to 9999
    // only, and TimeUtil::ToString expects one within that range.
    if (!time.isWritable()) {
        return {};
    }
    return google::protobuf::util::TimeUtil::ToString(time.ToTimestamp());
}

}  // namespace detail

// LinkCreationBase

LinkCreationBase::LinkCreationBase(DevEuiType devEui, std::optional<PayloadRaw> payloadRaw)
    : devEui_(std::move(devEui)), payloadRaw_(std::move(payloadRaw)) {}

// Stops at the first refusal, so a body in which both members are bad reports just the DevEUI.
std::optional<LinkCreationBase> LinkCreationBase::FromJsonObject(const JsonValue& body,
                                                                 const AbsLogger& logger) {
    auto devEui = readValueField<DevEuiType>(body, "deveui", logger, false);
    if (!devEui) {
        return std::nullopt;
    }
    const std::string payloadKey = "payloadRaw";
    auto payload = PayloadRaw::FromJsonObject(body, payloadKey, logger);
    if (!payload) {
        logger.warn("Invalid value from JSON key: " + payloadKey);
        return std::nullopt;
    }
    // The locals are moved from here on, which is why the trace below reads from creation. Its
    // payload is dereferenced without a test because an empty one has returned above.
    LinkCreationBase creation(std::move(*devEui), std::move(payload));
    logger.trace() << "devEui: " << DevEuiPrintout(creation.devEui()) << "\n"
                   << "PayloadRaw: " << creation.payloadRaw()->getData() << "\n";
    return creation;
}

// For an event without device information, protobuf returns a default message whose dev_eui is
// empty, not a null; the length test in DevEuiType then refuses it.
std::optional<LinkCreationBase> LinkCreationBase::FromChirpStack(const integration::UplinkEvent& event,
                                                                 const AbsLogger& logger) {
    return CreationFromChirpStack(event, "integration::UplinkEvent", "UplinkEvent",
                                  event.device_info().dev_eui(), event.data(), logger);
}

std::optional<LinkCreationBase> LinkCreationBase::FromChirpStack(const api::DeviceQueueItem& item,
                                                                 const AbsLogger& logger) {
    return CreationFromChirpStack(item, "api::DeviceQueueItem", "DeviceQueueItem", item.dev_eui(),
                                  item.data(), logger);
}

nlohmann::json LinkCreationBase::ToJson() const {
    nlohmann::json json = {{"deveui", devEui_.getData()}};
    if (payloadRaw_) {
        json["payloadRaw"] = payloadRaw_->getData();
    }
    return json;
}

std::ostream& operator<<(std::ostream& out, const LinkCreationBase& link) {
    out << "LinkCreationBase: { deveui: " << DevEuiPrintout(link.devEui()) << ", payloadRaw: ";
    if (link.payloadRaw()) {
        out << "PayloadRaw: " << link.payloadRaw()->getData() << "\n";
    } else {
        out << "No payload";
    }
    return out << " }";
}

// LinkBaseData

LinkBaseData::LinkBaseData(const LinkCreationBase& creation, std::string id,
                           std::optional<PayloadJson> payloadJson,
                           std::optional<std::int32_t> spreadingFactor)
    : LinkCreationBase(creation),
      id_(std::move(id)),
      payloadJson_(std::move(payloadJson)),
      spreadingFactor_(spreadingFactor) {}

// LinkCreationBase is a virtual base, so its initializer below takes effect only when LinkBaseData
// is the complete object. It has no default constructor, so a concrete class derived from this one
// must initialize it in its own constructor.
LinkBaseData::LinkBaseData(DevEuiType devEui, std::optional<PayloadRaw> payloadRaw, std::string id,
                           std::optional<PayloadJson> payloadJson,
                           std::optional<std::int32_t> spreadingFactor)
    : LinkCreationBase(std::move(devEui), std::move(payloadRaw)),
      id_(std::move(id)),
      payloadJson_(std::move(payloadJson)),
      spreadingFactor_(spreadingFactor) {}

std::optional<LinkBaseData> LinkBaseData::FromChirpStack(const integration::UplinkEvent& event,
                                                         const AbsLogger& logger) {
    const auto creation = LinkCreationBase::FromChirpStack(event, logger);
    if (!creation) {
        logger.warn("Invalid link creation base data from ChirpStack uplink event");
        return std::nullopt;
    }
    TraceCreation(*creation, logger);
    auto payloadJson = ObjectOf(event.has_object(), event.object(), logger);
    std::optional<std::int32_t> spreadingFactor;
    // This asks whether a factor is present, not whether it is nonzero: a 0 is kept and later
    // written out as 0.
    if (const auto sf = bridge::model::getUplinkSpreadingFactor(event)) {
        spreadingFactor = static_cast<std::int32_t>(*sf);
    }
    // The deduplication id is taken as it comes; an empty one is not refused.
    return LinkBaseData(*creation, event.deduplication_id(), std::move(payloadJson), spreadingFactor);
}

std::optional<LinkBaseData> LinkBaseData::FromChirpStack(const api::DeviceQueueItem& item,
                                                         const AbsLogger& logger) {
    const auto creation = LinkCreationBase::FromChirpStack(item, logger);
    if (!creation) {
        logger.warn("Invalid link creation base data from ChirpStack downlink event");
        return std::nullopt;
    }
    TraceCreation(*creation, logger);
    auto payloadJson = ObjectOf(item.has_object(), item.object(), logger);
    // The last argument stays empty for a queue item, so its JSON has no "spreadingFactor" and its
    // CSV cell is blank.
    return LinkBaseData(*creation, item.id(), std::move(payloadJson), std::nullopt);
}

// Checks nothing and so cannot fail: the creation part is taken over as it is and the caller
// supplies the id. The decoded object and the spreading factor start empty and can be set later
// through the setters.
LinkBaseData LinkBaseData::FromCreation(const LinkCreationBase& creation, std::string id,
                                        const AbsLogger& logger) {
    TraceCreation(creation, logger);
    return LinkBaseData(creation, std::move(id), std::nullopt, std::nullopt);
}

std::optional<LinkBaseData> LinkBaseData::FromJsonObject(const JsonValue& body, const AbsLogger& logger) {
    logger.warn("LinkBaseData::FromJsonObject(): Link base data is faked.");
    const auto creation = LinkCreationBase::FromJsonObject(body, logger);
    if (!creation) {
        logger.warn("Invalid link creation base data in LinkBaseData::FromJsonObject()");
        return std::nullopt;
    }
    // getField logs the reason itself, so a missing id returns without a further line.
    auto id = getField<std::string>(body, "id", logger, false);
    if (!id) {
        return std::nullopt;
    }
    const std::string payloadKey = "payloadJson";
    auto payloadJson = PayloadJson::FromJsonObject(body, payloadKey, logger);
    if (!payloadJson) {
        logger.warn("Invalid value from JSON key: " + payloadKey);
        return std::nullopt;
    }
    // The bounds are those of the 32-bit type, so the test keeps the cast from changing the value
    // and applies no narrower range.
    const auto spreadingFactor = detail::ReadInt32Field(body, "spreadingFactor", logger, false,
                                                        std::numeric_limits<std::int32_t>::min(),
                                                        std::numeric_limits<std::int32_t>::max());
    if (!spreadingFactor) {
        return std::nullopt;
    }
    // Traced before the return below, which moves the object out of payloadJson.
    detail::TracePayloadJson(*payloadJson, logger);
    return LinkBaseData(*creation, std::move(*id), std::move(payloadJson), spreadingFactor);
}

nlohmann::json LinkBaseData::ToJson() const {
    // The qualified name calls the base version directly; a plain ToJson() would be a virtual call
    // back into this method and never end.
    nlohmann::json json = LinkCreationBase::ToJson();
    json["id"] = id_;
    if (payloadJson_) {
        json["payloadJson"] = payloadJson_->ToJson();
    }
    if (spreadingFactor_) {
        json["spreadingFactor"] = *spreadingFactor_;
    }
    return json;
}

// The link does not hold its direction, so the caller passes it in. The row starts as 12 empty
// cells and 0 to 4 are filled by index; 5 to 11 stay empty here, which keeps the row at full
// width. A link without payloads or factor still has its DevEUI and type in cells 0 and 1.
std::vector<std::string> LinkBaseData::ToCsvRow(bridge::model::FrameType frameType) const {
    std::vector<std::string> cells(kCsvCells);
    cells[0] = devEui().getData();
    cells[1] = bridge::model::FrameType::ToString(frameType);
    if (payloadRaw()) {
        cells[2] = payloadRaw()->ToText();
    }
    // The one free-text cell; a decoded object's text starts with "{", guarded all the same.
    if (payloadJson_) {
        cells[3] = foundation::CsvUtil::GuardTextCell(payloadJson_->ToText());
    }
    if (spreadingFactor_) {
        cells[4] = std::to_string(*spreadingFactor_);
    }
    return cells;
}

std::ostream& operator<<(std::ostream& out, const LinkBaseData& link) {
    // The cast picks the operator for the creation part. Without it this operator would call
    // itself without end.
    out << "LinkBaseData: { " << static_cast<const LinkCreationBase&>(link) << ", id: " << link.getId()
        << ", payloadJson: ";
    if (link.payloadJson()) {
        out << "PayloadJson: " << link.payloadJson()->ToText() << "\n";
    } else {
        out << "no payloadJson";
    }
    out << ", spreadingFactor";
    if (link.spreadingFactor()) {
        out << ": " << *link.spreadingFactor();
    } else {
        out << ": no spreadingFactor";
    }
    return out << " }";
}

// AbsLinkSharedData

AbsLinkSharedData::AbsLinkSharedData(const LinkBaseData& link, bridge::model::FrameType frameType)
    : LinkCreationBase(link), LinkBaseData(link), frameType_(frameType) {}

}  // namespace qim::panel
