#pragma once

#include "apps/hmi-agent/UBootEnvManager.h"

namespace qim::hmi {

// The board's boot-loader environment, described by "/etc/fw_env.config.mmc".
class TavrinUBootEnvManager : public UBootEnvManager {
public:
    explicit TavrinUBootEnvManager(const foundation::AbsLogger& logger);
    ~TavrinUBootEnvManager() override = default;
};

}  // namespace qim::hmi
