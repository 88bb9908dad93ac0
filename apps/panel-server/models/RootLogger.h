#pragma once

#include <memory>

#include "foundation/logger/AbsLogger.h"

namespace qim::panel {

// The program's root logger for the bodies that have no caller's logger to write through (error bodies
// built with an unusual status, downlink states, the Modbus settings' checks). panel-server's start-up
// installs its own; until then lines go to the console.
class RootLogger {
public:
    RootLogger() = delete;

    // The logger in force; a shared handle, so a logger replaced meanwhile stays valid for the caller.
    static std::shared_ptr<const foundation::AbsLogger> Get();
    // Null puts the console logger back.
    static void Set(std::shared_ptr<const foundation::AbsLogger> logger);
};

}  // namespace qim::panel
