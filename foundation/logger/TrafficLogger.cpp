#include "foundation/logger/TrafficLogger.h"

namespace qim::logger {

namespace {
std::vector<std::string> WithTraffic(std::vector<std::string> names) {
    names.emplace_back("traffic");
    return names;
}
}  // namespace

TrafficLogger::TrafficLogger(const LoggerHelper& parent, const std::vector<std::string>& names, int level)
    : SubLoggerHelper(WithTraffic(names), parent, level) {}

}  // namespace qim::logger
