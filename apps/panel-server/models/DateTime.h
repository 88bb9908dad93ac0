#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "apps/panel-server/models/AbsResultModel.h"

namespace google::protobuf {
class Timestamp;
}

namespace qim::panel {

// A moment in UTC with nanoseconds, written as the local date and time "YYYY-MM-DD hh:mm:ss" in the
// system's current zone (fraction dropped), or JSON null at the epoch, which stands for unknown. A moment
// that a protobuf Timestamp cannot hold (before year 1, after year 9999, or nanoseconds outside one
// second) is written as unknown too: an event may carry any 64-bit number, and the C library cannot
// convert the farthest, so one such item must not make a whole list unreadable.
class DateTime : public AbsResultModel {
public:
    DateTime() = default;
    DateTime(std::int64_t seconds, std::int32_t nanos) : seconds_(seconds), nanos_(nanos) {}
    explicit DateTime(const google::protobuf::Timestamp& timestamp);

    static DateTime Now();

    std::int64_t seconds() const { return seconds_; }
    std::int32_t nanos() const { return nanos_; }
    bool isEpoch() const { return seconds_ == 0 && nanos_ == 0; }
    // Within the range of a protobuf Timestamp.
    bool isWritable() const;
    google::protobuf::Timestamp ToTimestamp() const;

    nlohmann::json ToJson() const override;
    // As in the answers (ToJson), for a text such as a CSV cell: empty where they give null.
    std::string ToText() const;

    // By seconds, then nanoseconds.
    auto operator<=>(const DateTime& other) const {
        if (auto c = seconds_ <=> other.seconds_; c != 0) {
            return c;
        }
        return nanos_ <=> other.nanos_;
    }
    bool operator==(const DateTime& other) const {
        return seconds_ == other.seconds_ && nanos_ == other.nanos_;
    }

private:
    std::int64_t seconds_ = 0;
    std::int32_t nanos_ = 0;
};

// "YYYY-MM-DD hh:mm:ss" of a whole-second moment in the system's current zone.
std::string FormatLocalDateTime(std::int64_t seconds);

}  // namespace qim::panel
