#pragma once

#include <memory>
#include <optional>
#include <string>

#include "foundation/base/AbsManager.h"
#include "foundation/logger/SubLoggerHelper.h"

struct uboot_ctx;

namespace qim::hmi {

// The boot loader's environment through libubootenv. Each variable operation opens the environment,
// works on it and closes it again, so nothing stays open (nor locked) between operations. Failures give
// false or no value with one ERROR line carrying the library's (negative) code.
class UBootEnvManager : public foundation::AbsManager {
public:
    // Without a configuration file, "/etc/fw_env.config" under the filesystem root.
    explicit UBootEnvManager(const foundation::AbsLogger& logger,
                             std::optional<std::string> configPath = std::nullopt);
    ~UBootEnvManager() override;

    bool init() override;
    bool setVariable(const std::string& name, const std::string& value);
    std::optional<std::string> getVariable(const std::string& name);
    bool deleteVariable(const std::string& name);

    const std::string& configPath() const { return configPath_; }

private:
    bool open();
    bool store();
    void close();

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    std::string configPath_;
    uboot_ctx* ctx_ = nullptr;
};

}  // namespace qim::hmi
