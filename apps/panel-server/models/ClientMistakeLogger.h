#pragma once

#include <memory>
#include <string>

#include "foundation/logger/AbsLogger.h"

namespace qim::panel {

// Writes through another logger what a reader shared with stored data says about a client's body:
// the body is the client's mistake, not the gateway's fault, so a line above WARN comes out at WARN.
// Lower lines keep their level. Children are the other logger's own, uncapped.
class ClientMistakeLogger : public foundation::AbsLogger {
public:
    explicit ClientMistakeLogger(const foundation::AbsLogger& logger) : logger_(logger) {}

    void log(int level, const std::string& message) const override;
    bool isLevelEnabled(int level) const override;
    std::shared_ptr<logger::SubLoggerHelper> createSubLogger(const std::string& name,
                                                             int level) const override;
    std::shared_ptr<logger::SubLoggerHelper> createSubLogger(int level) const override;

private:
    static int Capped(int level);

    const foundation::AbsLogger& logger_;
};

}  // namespace qim::panel
