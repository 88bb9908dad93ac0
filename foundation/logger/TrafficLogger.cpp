/*
 * Fixes a logger's tags and their joined path at construction, so that a line costs a level check
 * before its pieces go on unformatted.
 */
#include "foundation/logger/TrafficLogger.h"

namespace qim::logger {

namespace {
std::vector<std::string> WithTraffic(std::vector<std::string> names) {
    names.emplace_back("traffic");
    return names;
}

std::string Joined(const std::vector<std::string>& tags) {
    std::string path;
    for (const auto& tag : tags) {
        // Tags "modbus", "tcp", "traffic" give "modbus/tcp/traffic"; no tags give an empty path.
        path += (path.empty() ? "" : "/") + tag;
    }
    return path;
}
}  // namespace

TrafficLogger::TrafficLogger(const LoggerHelper& parent, const std::vector<std::string>& names, int level)
    : SubLoggerHelper(WithTraffic(names), parent, level),
      keptTagPath_(LinePiece::Keep(Joined(tags()))),
      sink_(&getExternalLogger()) {}

// The sink is looked up through the root's pointer at each line, and a null one drops the line.
void TrafficLogger::logPieces(int level, std::span<const LinePiece> pieces) const {
    if (level < threshold()) {
        return;
    }
    // The threshold passed is at least the sink's own for these tags.
    if (const auto& sink = *sink_) {
        sink->writePieces(level, pieces, tags(), keptTagPath_);
    }
}

}  // namespace qim::logger
