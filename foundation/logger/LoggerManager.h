#pragma once

#include "foundation/logger/AbsLoggerManager.h"

namespace qim::logger {

// The logger manager every program creates first: a console sink at INFO and a root logger.
class LoggerManager : public AbsLoggerManager {
public:
    explicit LoggerManager(int stderrLevel);

    // Creates the sink and the root; call exactly once (sub-loggers keep plain pointers to the root).
    bool init() override;
    std::shared_ptr<AbsExternalLogger> getExternalLogger() const override { return sink_; }

    // Both do nothing before init.
    void setDefaultVerbosity(int level);
    void setTagVerbosity(const std::string& tag, int level);

private:
    std::shared_ptr<AbsExternalLogger> sink_;
    int stderrLevel_;
};

}  // namespace qim::logger
