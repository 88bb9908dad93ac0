#pragma once

#include <atomic>
#include <cstdint>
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
    bool isLevelEnabled(int level) const override { return level >= threshold(); }
    std::shared_ptr<SubLoggerHelper> createSubLogger(const std::string& name, int level) const override;
    std::shared_ptr<SubLoggerHelper> createSubLogger(int level) const override;

    virtual const std::shared_ptr<AbsExternalLogger>& getExternalLogger() const;
    virtual void setExternalLogger(std::shared_ptr<AbsExternalLogger> sink);

    const std::vector<std::string>& tags() const { return tags_; }

protected:
    // The lowest level this logger writes, looked up again only when the sink's levels moved.
    int threshold() const {
        const std::uint64_t cached = cachedThreshold_.load(std::memory_order_acquire);
        if ((cached >> 16) == AbsExternalLogger::Generation()) {
            return static_cast<int>(cached & 0xFFFF);
        }
        return lookUpThreshold();
    }

private:
    int lookUpThreshold() const;

    std::vector<std::string> tags_;
    // The tags joined by "/", for the sink's writeTagged.
    std::string tagPath_;
    int minLevel_;
    std::shared_ptr<AbsExternalLogger> sink_;
    // The generation in the high bits, the threshold in the low 16.
    mutable std::atomic<std::uint64_t> cachedThreshold_{0};
};

}  // namespace qim::logger
