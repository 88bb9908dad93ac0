/*
 * Binds the general U-Boot environment manager to the configuration file path that
 * FwEnvConfigMmcFile() returns.
 */
#include "apps/hmi-agent/TavrinUBootEnvManager.h"

#include "foundation/base/Constants.h"

namespace qim::hmi {

TavrinUBootEnvManager::TavrinUBootEnvManager(const foundation::AbsLogger& logger)
    : UBootEnvManager(logger, foundation::constants::FwEnvConfigMmcFile()) {}

}  // namespace qim::hmi
