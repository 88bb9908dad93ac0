/*
 * Converts between the stored seconds and nanoseconds, protobuf timestamps and local text. ToJson
 * decides whether a moment can be shown, and ToText follows its decision.
 */
#include "apps/panel-server/models/DateTime.h"

#include <chrono>

#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/time_util.h>
#include <nlohmann/json.hpp>

#include "foundation/util/TimeUtil.h"

namespace qim::panel {

using foundation::TimeUtil;

DateTime::DateTime(const google::protobuf::Timestamp& timestamp)
    : seconds_(timestamp.seconds()), nanos_(timestamp.nanos()) {}

DateTime DateTime::Now() {
    const auto now = TimeUtil::Now().time_since_epoch();
    // Floor rounds down even before 1970, so nanos never turn negative: -0.25 s gives -1 s and
    // 750,000,000 ns.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
    return DateTime(seconds.count(), static_cast<std::int32_t>((now - seconds).count()));
}

google::protobuf::Timestamp DateTime::ToTimestamp() const {
    google::protobuf::Timestamp timestamp;
    timestamp.set_seconds(seconds_);
    timestamp.set_nanos(nanos_);
    return timestamp;
}

bool DateTime::isWritable() const {
    using google::protobuf::util::TimeUtil;
    return seconds_ >= TimeUtil::kTimestampMinSeconds && seconds_ <= TimeUtil::kTimestampMaxSeconds &&
           nanos_ >= 0 && nanos_ <= 999'999'999;
}

nlohmann::json DateTime::ToJson() const {
    // The range check must come before FormatLocalDateTime, which has none of its own.
    if (isEpoch() || !isWritable()) {
        return nullptr;
    }
    return FormatLocalDateTime(seconds_);
}

std::string DateTime::ToText() const {
    const nlohmann::json json = ToJson();
    return json.is_string() ? json.get<std::string>() : std::string();
}

std::string FormatLocalDateTime(std::int64_t seconds) {
    // The local clock reading is wrapped as a plain time point, so the formatter prints local
    // hours: at UTC+2, second 0 becomes 7200.
    const auto zoned = TimeUtil::ToLocalZonedTime(TimeUtil::Seconds{std::chrono::seconds{seconds}});
    return TimeUtil::FormatDateTime(TimeUtil::Seconds{zoned.localTime.time_since_epoch()});
}

}  // namespace qim::panel
