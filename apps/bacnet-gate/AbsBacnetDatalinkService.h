#pragma once

#include <memory>
#include <string>

#include "foundation/logger/SubLoggerHelper.h"

namespace qim::foundation {
class ConfManager;
}

namespace qim::bacnetgate {

class BacnetManager;

// Turns the program's datalink settings into the protocol library's environment variables and opens
// the datalink with dlenv_init, once, under the gateway device.
class AbsBacnetDatalinkService {
public:
    AbsBacnetDatalinkService(BacnetManager& manager, const std::string& loggerName);
    virtual ~AbsBacnetDatalinkService() = default;
    AbsBacnetDatalinkService(const AbsBacnetDatalinkService&) = delete;
    AbsBacnetDatalinkService& operator=(const AbsBacnetDatalinkService&) = delete;

    // False when the datalink did not open (the library has written why: no interface end0 or no
    // address on it, no serial device, a bad setting).
    virtual bool setup() = 0;

    // Sets the variable with overwrite; false (ERROR line) when it cannot be set.
    bool forceEnvironmentVariable(const std::string& name, const std::string& value) const;
    bool forceEnvironmentVariable(const std::string& name, long long value) const;

protected:
    // dlenv_init under the gateway device, then datalink_cleanup at process exit; false when the
    // datalink did not open.
    bool openDatalink() const;
    // One WARN line when the environment holds BBMD or foreign-device variables, which the node ignores.
    void warnIgnoredBbmdVariables() const;
    bool traceEnabled() const;

    BacnetManager& manager_;
    std::shared_ptr<logger::SubLoggerHelper> logger_;
    foundation::ConfManager& conf_;
};

}  // namespace qim::bacnetgate
