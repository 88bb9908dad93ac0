/*
 * Holds one optional record of the appliance's info and hands it to the push target after a
 * change. The setters lock the mutex, test whether the change applies, alter the record and push
 * before unlocking. Until build() has found both the serial number and the version there is no
 * record, and reboot or variant changes are refused with an error line. The ChirpStack status is
 * the exception: it is kept beside the record and copied in by build().
 */
#include "apps/panel-server/shell/GlobalInfoState.h"

#include <sstream>

namespace qim::panel {

namespace {
std::string Printed(const foundation::ProductVariant& variant) {
    std::ostringstream text;
    text << variant;
    return text.str();
}
}  // namespace

void GlobalInfoState::build() {
    const auto serial = conf_.getOptionalValue(conf_.productSerialNumber);
    const auto version = conf_.getOptionalValue(conf_.productSwVersion);
    std::lock_guard<std::mutex> lock(mutex_);
    if (serial && version) {
        // A rebuild starts again from NotNeeded, so a reboot status set earlier is lost; only the
        // ChirpStack pair is carried over.
        info_.emplace(conf_.getProductVariant(), *serial, *version, RebootStatus::NotNeeded);
        info_->setChirpStack(chirpStackStatus_, chirpStackMessage_);
    } else {
        info_.reset();
    }
}

void GlobalInfoState::setPush(IGlobalInfoPush* push) {
    std::lock_guard<std::mutex> lock(mutex_);
    push_ = push;
}

std::optional<GlobalInfoData> GlobalInfoState::get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return info_;
}

// True means that a record exists, even when no push target is set.
bool GlobalInfoState::pushCurrent() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!info_) {
        return false;
    }
    pushLocked();
    return true;
}

// The caller must hold mutex_. As std::mutex is not recursive, sendGlobalInfoEvent() must not call
// back into this object on the same thread.
void GlobalInfoState::pushLocked() {
    if (push_ != nullptr && info_) {
        push_->sendGlobalInfoEvent(*info_);
    }
}

void GlobalInfoState::changeRebootStatus(RebootStatus::Enum to, bool (*applies)(RebootStatus::Enum)) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!info_) {
        logger_.error() << "Global info data is not initialized, we cannot set the reboot status to: "
                        << RebootStatus::ToString(to);
        return;
    }
    // Tested under the same lock as the change, so two threads cannot both act on the old status.
    if (!applies(info_->rebootStatus())) {
        return;
    }
    info_->setRebootStatus(to);
    pushLocked();
}

void GlobalInfoState::setChirpStack(const std::string& status, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A repeated report of the same pair causes no push.
    if (status == chirpStackStatus_ && message == chirpStackMessage_) {
        return;
    }
    chirpStackStatus_ = status;
    chirpStackMessage_ = message;
    if (info_) {
        info_->setChirpStack(status, message);
        pushLocked();
    }
}

void GlobalInfoState::setRebootNeeded() {
    changeRebootStatus(RebootStatus::Needed,
                       [](RebootStatus::Enum s) { return s == RebootStatus::NotNeeded; });
}

void GlobalInfoState::setRebootInProgress() {
    changeRebootStatus(RebootStatus::InProgress,
                       [](RebootStatus::Enum s) { return s != RebootStatus::InProgress; });
}

// Only a reboot under way can fail: InProgress goes back to Needed, while NotNeeded and Needed
// stay as they are.
void GlobalInfoState::setRebootFailed() {
    changeRebootStatus(RebootStatus::Needed,
                       [](RebootStatus::Enum s) { return s == RebootStatus::InProgress; });
}

bool GlobalInfoState::updateProductVariant(const foundation::ProductVariant& variant) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!info_) {
        logger_.error() << "Global info data is not initialized, we cannot set the product variant to: "
                        << Printed(variant);
        return false;
    }
    if (conf_.getProductVariant() == variant) {
        logger_.info() << "Product variant already set to " << Printed(variant) << ", nothing to update";
        return true;
    }
    // Stored before the record changes, so a failed save leaves the record as it was and pushes
    // nothing.
    if (!conf_.setProductVariant(variant)) {
        logger_.error() << "Failed to persist product variant: " << Printed(variant);
        return false;
    }
    info_->setProductVariant(variant);
    // Only NotNeeded is raised. Needed already says it, and InProgress must not be set back by a
    // variant change.
    if (info_->rebootStatus() == RebootStatus::NotNeeded) {
        info_->setRebootStatus(RebootStatus::Needed);
    }
    pushLocked();
    logger_.info() << "Product variant updated to " << Printed(variant) << ", reboot needed";
    return true;
}

}  // namespace qim::panel
