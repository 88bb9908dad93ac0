/*
 * Keeps device answers in a map by DevEUI and gives back a copy only while the list item still
 * agrees with it. keep() stores or replaces an answer with the time it was kept; find() checks its
 * age first, then the fields that show a change, and treats a mismatch as a miss.
 */
#include "apps/panel-server/services/ListedDeviceCache.h"

#include <utility>

#include "apps/panel-server/models/SensorModels.h"

namespace qim::panel {

namespace {

bool SameTime(const google::protobuf::Timestamp& a, const google::protobuf::Timestamp& b) {
    return a.seconds() == b.seconds() && a.nanos() == b.nanos();
}

// Two absent times count as equal; one absent and one present do not.
bool SameLastSeen(const api::GetDeviceResponse& answer, const api::DeviceListItem& listed) {
    if (answer.has_last_seen_at() != listed.has_last_seen_at()) {
        return false;
    }
    return !listed.has_last_seen_at() || SameTime(answer.last_seen_at(), listed.last_seen_at());
}

}  // namespace

ListedDeviceCache::ListedDeviceCache(Clock clock) : clock_(std::move(clock)) {}

std::optional<api::GetDeviceResponse> ListedDeviceCache::find(const api::DeviceListItem& listed) const {
    if (!listed.has_updated_at()) {
        return std::nullopt;
    }
    const auto now = clock_();
    std::optional<api::GetDeviceResponse> answer;
    {
        const std::lock_guard lock(mutex_);
        const auto found = answers_.find(listed.dev_eui());
        // An entry aged exactly 30 s is already a miss. It stays in the map until keep() replaces
        // or evicts it.
        if (found == answers_.end() || now - found->second.at >= kMaxAge) {
            return std::nullopt;
        }
        const api::GetDeviceResponse& kept = found->second.answer;
        if (!SameTime(kept.updated_at(), listed.updated_at()) ||
            !SameTime(kept.created_at(), listed.created_at()) ||
            kept.device().device_profile_id() != listed.device_profile_id() ||
            // A device that had not joined may have since.
            (!SensorItem::IsJoined(kept) && !SameLastSeen(kept, listed))) {
            return std::nullopt;
        }
        answer = kept;
    }
    // A joined device is seen at each uplink without being changed.
    if (listed.has_last_seen_at()) {
        *answer->mutable_last_seen_at() = listed.last_seen_at();
    } else {
        // Without this the copy would still show the kept time although the list has none.
        answer->clear_last_seen_at();
    }
    return answer;
}

void ListedDeviceCache::keep(const api::GetDeviceResponse& answer) {
    if (!answer.has_device() || !answer.has_updated_at()) {
        return;
    }
    const std::string& devEui = answer.device().dev_eui();
    const auto now = clock_();
    const std::lock_guard lock(mutex_);
    // Only a DevEUI not yet held evicts at 2048 entries, since replacing one does not grow the
    // map. The entry dropped is arbitrary, not the oldest: the map is unordered.
    if (answers_.size() >= kMaxDevices && answers_.find(devEui) == answers_.end()) {
        answers_.erase(answers_.begin());
    }
    answers_.insert_or_assign(devEui, Kept{answer, now});
}

std::size_t ListedDeviceCache::size() const {
    const std::lock_guard lock(mutex_);
    return answers_.size();
}

}  // namespace qim::panel
