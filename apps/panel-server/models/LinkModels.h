#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "apps/panel-server/models/AbsResultModel.h"
#include "apps/panel-server/models/DateTime.h"
#include "apps/panel-server/models/HexType.h"
#include "apps/panel-server/models/Payloads.h"
#include "bridge/model/FrameType.h"
#include "foundation/logger/AbsLogger.h"

// The ChirpStack messages stay out of this header: only the converters' files include them.
namespace integration {
class UplinkEvent;
}
namespace api {
class DeviceQueueItem;
}

namespace qim::panel {

// What a user gives to send a downlink, and what every link has: the sensor's DevEUI and the raw payload.
// Inherited virtually, so that a downlink item, which is both a link and a creation, holds them once.
class LinkCreationBase : public virtual AbsResultModel {
public:
    LinkCreationBase(DevEuiType devEui, std::optional<PayloadRaw> payloadRaw);

    // "deveui" and "payloadRaw", both required; each refusal at WARN, the missing payload also as
    // "Invalid value from JSON key: payloadRaw". A body that is not an object throws "value is not a
    // container".
    static std::optional<LinkCreationBase> FromJsonObject(const foundation::JsonValue& body,
                                                          const foundation::AbsLogger& logger);
    // Nothing, after two ERROR lines, when the DevEUI is not 16 hexadecimal digits (an event without
    // device information has none). An empty payload gives no raw payload.
    static std::optional<LinkCreationBase> FromChirpStack(const integration::UplinkEvent& event,
                                                          const foundation::AbsLogger& logger);
    static std::optional<LinkCreationBase> FromChirpStack(const api::DeviceQueueItem& item,
                                                          const foundation::AbsLogger& logger);

    const DevEuiType& devEui() const { return devEui_; }
    const std::optional<PayloadRaw>& payloadRaw() const { return payloadRaw_; }
    void setPayloadRaw(std::optional<PayloadRaw> payloadRaw) { payloadRaw_ = std::move(payloadRaw); }

    // {"deveui", "payloadRaw" when present}.
    nlohmann::json ToJson() const override;

private:
    DevEuiType devEui_;
    std::optional<PayloadRaw> payloadRaw_;
};

// A link that exists in ChirpStack: an uplink (id = its deduplication id) or a queued downlink (id = its
// queue item id), with the codec's decoded object and, for uplinks, the spreading factor.
class LinkBaseData : public virtual AbsItemModel, public virtual LinkCreationBase {
public:
    // The number of cells of a network-message CSV row.
    static constexpr std::size_t kCsvCells = 12;

    LinkBaseData(const LinkCreationBase& creation, std::string id, std::optional<PayloadJson> payloadJson,
                 std::optional<std::int32_t> spreadingFactor);
    LinkBaseData(DevEuiType devEui, std::optional<PayloadRaw> payloadRaw, std::string id,
                 std::optional<PayloadJson> payloadJson, std::optional<std::int32_t> spreadingFactor);
    // No assignment: through the shared virtual base it would assign the DevEUI and payload twice, and
    // items are changed member by member.
    LinkBaseData(const LinkBaseData&) = default;
    LinkBaseData(LinkBaseData&&) = default;
    LinkBaseData& operator=(const LinkBaseData&) = delete;
    LinkBaseData& operator=(LinkBaseData&&) = delete;
    ~LinkBaseData() override = default;

    // Nothing, with a WARN line after the creation part's lines, when the DevEUI is unusable. An event
    // with transmission information always has a spreading factor (0 when not LoRa); a queue item never.
    static std::optional<LinkBaseData> FromChirpStack(const integration::UplinkEvent& event,
                                                      const foundation::AbsLogger& logger);
    static std::optional<LinkBaseData> FromChirpStack(const api::DeviceQueueItem& item,
                                                      const foundation::AbsLogger& logger);
    static LinkBaseData FromCreation(const LinkCreationBase& creation, std::string id,
                                     const foundation::AbsLogger& logger);
    // A whole link from a body, every member required; nothing reads links from requests, so the reader
    // says with a WARN line that such a link is made up.
    static std::optional<LinkBaseData> FromJsonObject(const foundation::JsonValue& body,
                                                      const foundation::AbsLogger& logger);

    const std::string& getId() const override { return id_; }
    const std::optional<PayloadJson>& payloadJson() const { return payloadJson_; }
    const std::optional<std::int32_t>& spreadingFactor() const { return spreadingFactor_; }
    void setPayloadJson(std::optional<PayloadJson> payloadJson) { payloadJson_ = std::move(payloadJson); }
    void setSpreadingFactor(std::optional<std::int32_t> spreadingFactor) {
        spreadingFactor_ = spreadingFactor;
    }

    // The creation part plus "id", "payloadJson" and "spreadingFactor" when present.
    nlohmann::json ToJson() const override;
    // The 12 cells of the network-message export with the link's own five filled: DevEUI, type ("uplink",
    // "downlink", empty for another number), raw payload, decoded object as JSON text, spreading factor.
    virtual std::vector<std::string> ToCsvRow(bridge::model::FrameType frameType) const;

private:
    std::string id_;
    std::optional<PayloadJson> payloadJson_;
    std::optional<std::int32_t> spreadingFactor_;
};

// A link of the live message log: its direction and the moment the log orders it by.
class AbsLinkSharedData : public LinkBaseData {
public:
    AbsLinkSharedData(const LinkBaseData& link, bridge::model::FrameType frameType);

    bridge::model::FrameType frameType() const { return frameType_; }
    // An uplink's reception time, a downlink's creation time.
    virtual const DateTime& timeRef() const = 0;

private:
    bridge::model::FrameType frameType_;
};

// Debug texts for TRACE lines.
std::ostream& operator<<(std::ostream& out, const LinkCreationBase& link);
std::ostream& operator<<(std::ostream& out, const LinkBaseData& link);

namespace detail {
// The member key as a signed 32-bit integer within [min, max] (a number, or a string holding one); a
// value outside logs "Invalid value for JSON key: <key>", at DEBUG when quiet and at WARN otherwise.
std::optional<std::int32_t> ReadInt32Field(const foundation::JsonValue& body, const std::string& key,
                                           const foundation::AbsLogger& logger, bool quiet, std::int64_t min,
                                           std::int64_t max);
// "payloadJson.get().fields_size(): ..." with the object's debug text, at TRACE.
void TracePayloadJson(const PayloadJson& payload, const foundation::AbsLogger& logger);
// A moment as RFC 3339 text in UTC, for CSV cells; empty for one that a Timestamp cannot hold.
std::string Rfc3339(const DateTime& time);
}  // namespace detail

}  // namespace qim::panel
