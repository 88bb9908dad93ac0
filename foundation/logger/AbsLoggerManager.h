#pragma once

#include <memory>

#include "foundation/base/AbsManager.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/LoggerHelper.h"

namespace qim::logger {

// The process logger: every logging operation forwards to the root logger made by init.
// Before init there is no root, and lines are dropped.
class AbsLoggerManager : public foundation::AbsManager, public foundation::AbsLogger {
public:
    bool init() override;

    std::shared_ptr<SubLoggerHelper> createSubLogger(const std::string& name, int level) const override;
    std::shared_ptr<SubLoggerHelper> createSubLogger(int level) const override;
    void log(int level, const std::string& message) const override;
    bool isLevelEnabled(int level) const override;
    virtual std::shared_ptr<AbsExternalLogger> getExternalLogger() const = 0;

protected:
    std::shared_ptr<LoggerHelper> root_;
};

}  // namespace qim::logger
