#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/logger/AbsExternalLogger.h"
#include "foundation/logger/AbsLogger.h"

namespace qim::logger {

// A logger with a tag path and a minimum level; the root of a tree holds the sink.
class LoggerHelper : public foundation::AbsLogger {
public:
    LoggerHelper(std::shared_ptr<AbsExternalLogger> sink, int level);
    LoggerHelper(std::shared_ptr<AbsExternalLogger> sink, const std::string& name, int level);
    LoggerHelper(std::vector<std::string> tags, int level);

    void log(int level, const std::string& message) const override;
    bool isLevelEnabled(int level) const override;
    std::shared_ptr<SubLoggerHelper> createSubLogger(const std::string& name, int level) const override;
    std::shared_ptr<SubLoggerHelper> createSubLogger(int level) const override;

    virtual const std::shared_ptr<AbsExternalLogger>& getExternalLogger() const;
    virtual void setExternalLogger(std::shared_ptr<AbsExternalLogger> sink);

    const std::vector<std::string>& tags() const { return tags_; }

private:
    std::vector<std::string> tags_;
    int minLevel_;
    std::shared_ptr<AbsExternalLogger> sink_;
};

}  // namespace qim::logger
