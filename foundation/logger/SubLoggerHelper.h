#pragma once

#include "foundation/logger/LoggerHelper.h"

namespace qim::logger {

// A child logger: it uses (and replaces) the sink of its tree's root. The parent must outlive it.
class SubLoggerHelper : public LoggerHelper {
public:
    SubLoggerHelper(const LoggerHelper& parent, const std::string& name, int level);
    SubLoggerHelper(const LoggerHelper& parent, int level);
    SubLoggerHelper(std::vector<std::string> tags, const LoggerHelper& parent, int level);

    const std::shared_ptr<AbsExternalLogger>& getExternalLogger() const override;
    void setExternalLogger(std::shared_ptr<AbsExternalLogger> sink) override;

private:
    LoggerHelper* parent_;
};

}  // namespace qim::logger
