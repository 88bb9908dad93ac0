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

std::string& TrafficLogger::Buffer() {
    thread_local std::string buffer;
    return buffer;
}

}  // namespace qim::logger
