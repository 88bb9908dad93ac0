/*
 * Turns downlinks from their two sources, a client's JSON body and a ChirpStack queue item, into
 * log items, and writes them as JSON, CSV cells, trace text or a new queue item. A body is first
 * checked into a DownlinkCreation, which can fill a ChirpStack item and, together with an id,
 * become a DownlinkItem. Both sources give items that start as queued, with the current time and
 * no sending time. DownlinkItem is the most derived class, so its constructor initializes the
 * virtual LinkCreationBase itself.
 */
#include "apps/panel-server/models/DownlinkModels.h"

#include <array>
#include <ostream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/device.pb.h"
#include "apps/panel-server/models/FieldReader.h"
#include "apps/panel-server/models/RootLogger.h"

namespace qim::panel {

using foundation::AbsLogger;
using foundation::JsonValue;

namespace {

// The position is the enum value, so the order must match DownlinkStatus::Enum, and a new state
// needs its text at the same index.
constexpr std::array<std::string_view, 5> kStatusTexts = {"unsent", "queued", "sent", "unacked", "acked"};

void NotImplemented(const std::string& what, const AbsLogger& logger) {
    logger.warn("Downlink status '" + what + "' not implemented");
}

}  // namespace

// DownlinkStatus

std::string DownlinkStatus::ToString(int value, const AbsLogger& logger) {
    // Covers both ends: -1 and 5 each give "unsent", so callers always get a valid text. The log
    // line names the method, not the number.
    if (value < 0 || static_cast<std::size_t>(value) >= kStatusTexts.size()) {
        NotImplemented("ToString", logger);
        return std::string(kStatusTexts[Unsent]);
    }
    return std::string(kStatusTexts[static_cast<std::size_t>(value)]);
}

// For callers such as ToJson() that have no logger to pass.
std::string DownlinkStatus::ToString(int value) { return ToString(value, *RootLogger::Get()); }

std::optional<DownlinkStatus> DownlinkStatus::FromString(const std::string& text, const AbsLogger& logger) {
    // The index found is the state: "queued" matches at 1, which is Queued. The comparison is
    // exact, so "Queued" is refused.
    for (std::size_t i = 0; i < kStatusTexts.size(); ++i) {
        if (kStatusTexts[i] == text) {
            return DownlinkStatus(static_cast<int>(i));
        }
    }
    NotImplemented(text, logger);
    return std::nullopt;
}

std::optional<DownlinkStatus> DownlinkStatus::FromJsonObject(const JsonValue& body, const std::string& key,
                                                             const AbsLogger& logger) {
    const auto text = getField<std::string>(body, key, logger, false);
    if (!text) {
        return std::nullopt;
    }
    auto status = FromString(*text, logger);
    // FromString has already logged the refused text; this second line adds which member held it.
    if (!status) {
        logger.warn("Invalid value for JSON key: " + key);
    }
    return status;
}

nlohmann::json DownlinkStatus::ToJson() const { return ToString(value_); }

// DownlinkCreation

DownlinkCreation::DownlinkCreation(const LinkCreationBase& creation, std::int32_t port, bool confirmed)
    : LinkCreationBase(creation), port_(port), confirmed_(confirmed) {}

std::optional<DownlinkCreation> DownlinkCreation::FromJsonObject(const JsonValue& body,
                                                                 const AbsLogger& logger) {
    const auto creation = LinkCreationBase::FromJsonObject(body, logger);
    if (!creation) {
        logger.warn("Link creation base is invalid in DownlinkCreation::FromJsonObject()");
        return std::nullopt;
    }
    // Outside the application ports ChirpStack would get a MAC-command or reserved port, and a negative
    // number would wrap into a huge one.
    const auto port = detail::ReadInt32Field(body, "port", logger, true, kMinPort, kMaxPort);
    if (!port) {
        return std::nullopt;
    }
    // The optional tells whether the member was read, not its value: a body with "confirmed" false
    // passes the check below and keeps false.
    const auto confirmed = getField<bool>(body, "confirmed", logger, true);
    if (!confirmed) {
        return std::nullopt;
    }
    logger.trace() << "DownlinkCreation::FromJsonObject(): port=" << *port
                   << ", confirmed=" << (*confirmed ? 1 : 0);
    return DownlinkCreation(*creation, *port, *confirmed);
}

void DownlinkCreation::ToChirpStack(api::DeviceQueueItem& item) const {
    item.set_dev_eui(devEui().getData());
    // The cast keeps the number only while port_ is not negative. FromJsonObject ensures 1 to 223;
    // the constructor and setPort leave the range to their caller.
    item.set_f_port(static_cast<std::uint32_t>(port_));
    item.set_confirmed(confirmed_);
    // Without a raw payload the item's data is left as the caller passed it.
    if (payloadRaw()) {
        item.set_data(payloadRaw()->ToOutData());
    }
}

nlohmann::json DownlinkCreation::ToJson() const {
    nlohmann::json json = LinkCreationBase::ToJson();
    json["port"] = port_;
    json["confirmed"] = confirmed_;
    return json;
}

std::ostream& operator<<(std::ostream& out, const DownlinkCreation& creation) {
    return out << "DownlinkCreation {" << static_cast<const LinkCreationBase&>(creation)
               << ", port: " << creation.port()
               << ", confirmed: " << (creation.confirmed() ? "true" : "false") << " }";
}

// DownlinkItem

DownlinkItem::DownlinkItem(const LinkBaseData& link, std::int32_t port, bool confirmed, DateTime createdAt,
                           std::optional<DateTime> sentAt, DownlinkStatus status)
    : LinkCreationBase(link),
      AbsLinkSharedData(link, bridge::model::FrameType::Downlink()),
      DownlinkCreation(link, port, confirmed),
      createdAt_(createdAt),
      sentAt_(sentAt),
      status_(status) {}

DownlinkItem DownlinkItem::FromCreation(const DownlinkCreation& creation, const std::string& id,
                                        const AbsLogger& logger) {
    logger.trace() << "downlinkCreation: " << creation;
    const auto link = LinkBaseData::FromCreation(creation, id, logger);
    logger.trace() << "linkBaseData::FromCreation " << link << "\n";
    // The empty sending time keeps "sentAt" out of the JSON until setSentAt is called.
    return DownlinkItem(link, creation.port(), creation.confirmed(), DateTime::Now(), std::nullopt,
                        DownlinkStatus(DownlinkStatus::Queued));
}

std::shared_ptr<DownlinkItem> DownlinkItem::FromChirpStack(const api::DeviceQueueItem& item,
                                                           const AbsLogger& logger) {
    // A failed conversion gives null instead of a partly filled item, so callers must check the
    // pointer before use.
    const auto link = LinkBaseData::FromChirpStack(item, logger);
    if (!link) {
        logger.error("Failed to build a downlink from ChirpStack queue item " + item.id());
        return nullptr;
    }
    // f_port is unsigned on the wire; a value past the signed range is kept as ChirpStack's number wraps.
    return std::make_shared<DownlinkItem>(*link, static_cast<std::int32_t>(item.f_port()), item.confirmed(),
                                          DateTime::Now(), std::nullopt,
                                          DownlinkStatus(DownlinkStatus::Queued));
}

nlohmann::json DownlinkItem::ToJson() const {
    // Starts from the link's JSON, not from DownlinkCreation::ToJson, so port and confirmed have
    // to be added here again.
    nlohmann::json json = LinkBaseData::ToJson();
    json["port"] = port();
    json["confirmed"] = confirmed();
    json["createdAt"] = createdAt_.ToJson();
    // An unsent item has no "sentAt" member at all, while a sending time that cannot be shown is
    // written as null.
    if (sentAt_) {
        json["sentAt"] = sentAt_->ToJson();
    }
    json["status"] = status_.ToJson();
    return json;
}

std::vector<std::string> DownlinkItem::ToCsvRow(bridge::model::FrameType frameType) const {
    auto cells = LinkBaseData::ToCsvRow(frameType);
    // Cells are replaced by position, so LinkBaseData::ToCsvRow must return at least 12 of them,
    // and a change to its column order must be repeated here. The confirmed flag has no cell of
    // its own.
    cells[8] = std::to_string(port());
    cells[9] = createdAt_.ToText();
    // Until the item is sent, cell 10 keeps what the link row put there.
    if (sentAt_) {
        cells[10] = sentAt_->ToText();
    }
    cells[11] = DownlinkStatus::ToString(status_.value());
    return cells;
}

// An absent sending time is printed as null here, although ToJson leaves the member out.
std::ostream& operator<<(std::ostream& out, const DownlinkItem& item) {
    out << "DownlinkItem: { " << static_cast<const LinkBaseData&>(item) << ", "
        << static_cast<const DownlinkCreation&>(item)
        << ", createdAt: " << ToJsonText(item.createdAt().ToJson())
        << ", sentAt: " << (item.sentAt() ? ToJsonText(item.sentAt()->ToJson()) : std::string("null"))
        << ", status: " << DownlinkStatus::ToString(item.status().value()) << " }";
    return out;
}

}  // namespace qim::panel
