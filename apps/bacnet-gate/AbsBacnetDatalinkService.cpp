/*
 * Carries the steps shared by the concrete datalink services. A service's setup first writes its
 * settings into the process environment with forceEnvironmentVariable, then calls openDatalink,
 * where dlenv_init picks them up, so a variable set after that call comes too late for the
 * opening. Once the datalink is open, its cleanup is left to process exit.
 */
#include "apps/bacnet-gate/AbsBacnetDatalinkService.h"

#include <cstdlib>
#include <string_view>
#include <vector>

#include "apps/bacnet-gate/BacnetManager.h"
#include "apps/bacnet-gate/DeviceIndexGuard.h"
#include "bacnet/stack/datalink/Datalink.h"
#include "foundation/util/StringUtil.h"

extern char** environ;

namespace qim::bacnetgate {

namespace {
void cleanupAtExit() { bacnet::datalink_cleanup(); }
}  // namespace

AbsBacnetDatalinkService::AbsBacnetDatalinkService(BacnetManager& manager, const std::string& loggerName)
    : manager_(manager), logger_(manager.logger().createSubLogger(loggerName, 0)), conf_(manager.conf()) {}

bool AbsBacnetDatalinkService::forceEnvironmentVariable(const std::string& name,
                                                        const std::string& value) const {
    logger_->debug() << "Forcing environment variable " << name << "=" << value;
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
        logger_->error() << "Failed to set environment variable " << name << "=" << value;
        return false;
    }
    return true;
}

bool AbsBacnetDatalinkService::forceEnvironmentVariable(const std::string& name, long long value) const {
    return forceEnvironmentVariable(name, std::to_string(value));
}

bool AbsBacnetDatalinkService::traceEnabled() const { return logger_->isLevelEnabled(0); }

void AbsBacnetDatalinkService::warnIgnoredBbmdVariables() const {
    static constexpr std::string_view kPrefixes[] = {"BACNET_BBMD_", "BACNET_BDT_", "BACNET_FD_"};
    std::vector<std::string> names;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // An entry without '=' makes find return npos, and substr then takes the whole entry;
        // "BACNET_FD_X=1" yields "BACNET_FD_X".
        const std::string_view name = text.substr(0, text.find('='));
        for (const std::string_view prefix : kPrefixes) {
            if (name.starts_with(prefix)) {
                names.emplace_back(name);
                // One matching prefix is enough; going on could list the same name twice.
                break;
            }
        }
    }
    if (!names.empty()) {
        logger_->warn() << "Ignoring " << foundation::StringUtil::Join(names, ", ")
                        << ": the node registers as no foreign device and is never a BBMD";
    }
}

bool AbsBacnetDatalinkService::openDatalink() const {
    warnIgnoredBbmdVariables();
    bool opened = false;
    {
        // The guard's block ends right after dlenv_init, so device index 0 is held no longer than
        // the opening needs.
        DeviceIndexGuard guard(manager_, 0);
        if (!guard) {
            return false;
        }
        opened = bacnet::dlenv_init();
    }
    if (!opened) {
        // The library has written why; the manager reports the failed set-up.
        return false;
    }
    // A function-local static runs atexit once per process, at the first successful opening, so
    // repeated openings do not queue further cleanups. A failed registration is logged but the
    // datalink still counts as open.
    static const bool registered = std::atexit(cleanupAtExit) == 0;
    if (!registered) {
        logger_->error() << "Failed to register datalink cleanup function";
    }
    return true;
}

}  // namespace qim::bacnetgate
