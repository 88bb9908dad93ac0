#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/panel-server/models/AbsResultListModel.h"
#include "apps/panel-server/models/LinkModels.h"

namespace qim::panel {

// The delivery state of a downlink, written as its text.
class DownlinkStatus : public AbsResultModel {
public:
    enum Enum : int { Unsent = 0, Queued = 1, Sent = 2, Unacked = 3, Acked = 4 };

    explicit DownlinkStatus(int value = Queued) : value_(value) {}
    int value() const { return value_; }
    bool operator==(const DownlinkStatus& other) const { return value_ == other.value_; }

    // "unsent", "queued", "sent", "unacked", "acked"; any other value writes "unsent" after a WARN line
    // (the second form through the program's root logger).
    static std::string ToString(int value, const foundation::AbsLogger& logger);
    static std::string ToString(int value);
    // The exact text of a state; another text gives nothing after a WARN line.
    static std::optional<DownlinkStatus> FromString(const std::string& text,
                                                    const foundation::AbsLogger& logger);
    // The member key as one of the texts, every refusal at WARN.
    static std::optional<DownlinkStatus> FromJsonObject(const foundation::JsonValue& body,
                                                        const std::string& key,
                                                        const foundation::AbsLogger& logger);

    nlohmann::json ToJson() const override;

private:
    int value_;
};

// The body of a manual downlink: the link creation part plus the application port and the confirmed flag.
class DownlinkCreation : public virtual LinkCreationBase {
public:
    // LoRaWAN's application ports; 0 carries MAC commands and 224 and above are reserved.
    static constexpr std::int32_t kMinPort = 1;
    static constexpr std::int32_t kMaxPort = 223;

    DownlinkCreation(const LinkCreationBase& creation, std::int32_t port, bool confirmed);
    // No assignment, for the same reason as links.
    DownlinkCreation(const DownlinkCreation&) = default;
    DownlinkCreation(DownlinkCreation&&) = default;
    DownlinkCreation& operator=(const DownlinkCreation&) = delete;
    DownlinkCreation& operator=(DownlinkCreation&&) = delete;
    ~DownlinkCreation() override = default;

    // "deveui", "payloadRaw", "port" (1..223, a number or a string holding one) and "confirmed", all
    // required. The creation part fails at WARN; port and confirmed at DEBUG only.
    static std::optional<DownlinkCreation> FromJsonObject(const foundation::JsonValue& body,
                                                          const foundation::AbsLogger& logger);

    std::int32_t port() const { return port_; }
    bool confirmed() const { return confirmed_; }
    void setPort(std::int32_t port) { port_ = port; }

    // Sets the DevEUI, port, confirmed flag and, with a raw payload, its bytes; nothing else.
    void ToChirpStack(api::DeviceQueueItem& item) const;

    // The creation part plus "port" and "confirmed".
    nlohmann::json ToJson() const override;

private:
    std::int32_t port_;
    bool confirmed_;
};

// A downlink of the live message log: the queued link, how it was asked for, when, and how far it got.
class DownlinkItem : public AbsLinkSharedData, public DownlinkCreation {
public:
    DownlinkItem(const LinkBaseData& link, std::int32_t port, bool confirmed, DateTime createdAt,
                 std::optional<DateTime> sentAt, DownlinkStatus status);

    // A new item, "queued", created now, with no decoded object.
    static DownlinkItem FromCreation(const DownlinkCreation& creation, const std::string& id,
                                     const foundation::AbsLogger& logger);
    // A new item, "queued", created now; null, with an ERROR line, when the queue item is unusable.
    static std::shared_ptr<DownlinkItem> FromChirpStack(const api::DeviceQueueItem& item,
                                                        const foundation::AbsLogger& logger);

    const DateTime& createdAt() const { return createdAt_; }
    const std::optional<DateTime>& sentAt() const { return sentAt_; }
    const DownlinkStatus& status() const { return status_; }
    const DateTime& timeRef() const override { return createdAt_; }
    void setSentAt(std::optional<DateTime> sentAt) { sentAt_ = sentAt; }
    void setStatus(DownlinkStatus status) { status_ = status; }

    // The link plus "port", "confirmed", "createdAt", "sentAt" when sent, and "status".
    nlohmann::json ToJson() const override;
    // The link's cells plus port, creation and sending times in RFC 3339 (sending empty until sent) and
    // the status text.
    std::vector<std::string> ToCsvRow(bridge::model::FrameType frameType) const override;

private:
    DateTime createdAt_;
    std::optional<DateTime> sentAt_;
    DownlinkStatus status_;
};

// Debug texts for TRACE lines.
std::ostream& operator<<(std::ostream& out, const DownlinkCreation& creation);
std::ostream& operator<<(std::ostream& out, const DownlinkItem& item);

// Downlinks by id.
class DownlinkList : public AbsResultListModel<DownlinkItem> {
public:
    using AbsResultListModel::AbsResultListModel;
};

}  // namespace qim::panel
