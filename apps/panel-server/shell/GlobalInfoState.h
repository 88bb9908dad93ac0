#pragma once

#include <mutex>
#include <optional>

#include "apps/panel-server/models/RebootStatus.h"
#include "apps/panel-server/models/SystemModels.h"
#include "foundation/conf/ConfManager.h"
#include "foundation/conf/ProductVariant.h"
#include "foundation/logger/AbsLogger.h"

namespace qim::panel {

// Where a change of the global info is pushed to the browsers (the websocket).
class IGlobalInfoPush {
public:
    virtual ~IGlobalInfoPush() = default;
    virtual void sendGlobalInfoEvent(const GlobalInfoData& info) = 0;
};

// The appliance's global info (variant, serial number, software version, reboot status) under one
// mutex. Every change is pushed while the mutex is held, so the pushes leave in the order of the changes.
class GlobalInfoState {
public:
    GlobalInfoState(const foundation::ConfManager& conf, const foundation::AbsLogger& logger)
        : conf_(conf), logger_(logger) {}

    // Reads the serial number and the software version; without either there is no global info.
    void build();
    // Null: changes are not pushed.
    void setPush(IGlobalInfoPush* push);

    std::optional<GlobalInfoData> get() const;
    // Pushes the global info as it stands (its local time is the moment of writing); false without one.
    bool pushCurrent();
    void setRebootNeeded();
    void setRebootInProgress();
    void setRebootFailed();
    // Whether the sensors can be served (ChirpStackAvailability's state); a change is pushed.
    void setChirpStack(const std::string& status, const std::string& message);
    // True when the variant is stored (or already was); a new one raises the reboot status to Needed.
    bool updateProductVariant(const foundation::ProductVariant& variant);

private:
    void changeRebootStatus(RebootStatus::Enum to, bool (*applies)(RebootStatus::Enum));
    void pushLocked();

    const foundation::ConfManager& conf_;
    const foundation::AbsLogger& logger_;
    mutable std::mutex mutex_;
    std::optional<GlobalInfoData> info_;
    IGlobalInfoPush* push_ = nullptr;
    // Kept apart too: the global info may be built without it, and a later build keeps it.
    std::string chirpStackStatus_ = "connecting";
    std::string chirpStackMessage_;
};

}  // namespace qim::panel
