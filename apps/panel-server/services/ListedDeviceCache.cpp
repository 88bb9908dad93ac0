#include "apps/panel-server/services/ListedDeviceCache.h"

#include <utility>

namespace qim::panel {

namespace {

bool SameTime(const google::protobuf::Timestamp& a, const google::protobuf::Timestamp& b) {
    return a.seconds() == b.seconds() && a.nanos() == b.nanos();
}

}  // namespace

std::optional<api::GetDeviceResponse> ListedDeviceCache::find(const api::DeviceListItem& listed) const {
    if (!listed.has_updated_at()) {
        return std::nullopt;
    }
    std::optional<api::GetDeviceResponse> answer;
    {
        const std::lock_guard lock(mutex_);
        const auto found = answers_.find(listed.dev_eui());
        if (found == answers_.end() || !SameTime(found->second.updated_at(), listed.updated_at()) ||
            !SameTime(found->second.created_at(), listed.created_at()) ||
            found->second.device().device_profile_id() != listed.device_profile_id()) {
            return std::nullopt;
        }
        answer = found->second;
    }
    // A device is seen at each uplink without being changed.
    if (listed.has_last_seen_at()) {
        *answer->mutable_last_seen_at() = listed.last_seen_at();
    } else {
        answer->clear_last_seen_at();
    }
    return answer;
}

void ListedDeviceCache::keep(const api::GetDeviceResponse& answer) {
    if (!answer.has_device() || !answer.has_updated_at()) {
        return;
    }
    const std::string& devEui = answer.device().dev_eui();
    const std::lock_guard lock(mutex_);
    if (answers_.size() >= kMaxDevices && answers_.find(devEui) == answers_.end()) {
        answers_.erase(answers_.begin());
    }
    answers_.insert_or_assign(devEui, answer);
}

std::size_t ListedDeviceCache::size() const {
    const std::lock_guard lock(mutex_);
    return answers_.size();
}

}  // namespace qim::panel
