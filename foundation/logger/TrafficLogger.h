#pragma once

#include "foundation/logger/SubLoggerHelper.h"

namespace qim::logger {

// Logger of traffic lines: its tags are the given names followed by "traffic" (the parent's are not copied).
class TrafficLogger : public SubLoggerHelper {
public:
    TrafficLogger(const LoggerHelper& parent, const std::vector<std::string>& names, int level);
};

}  // namespace qim::logger
