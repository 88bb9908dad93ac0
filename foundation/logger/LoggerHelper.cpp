/*
 * Filters messages by level and hands those that pass to the sink with the logger's tags. The
 * threshold is the higher of the logger's own minimum and the sink's for its tags; a parent's
 * minimum plays no part. It is cached in one atomic with the generation it was looked up under, so
 * a new generation makes the next check look it up again.
 */
#include "foundation/logger/LoggerHelper.h"

#include <algorithm>

#include "foundation/logger/SubLoggerHelper.h"

namespace qim::logger {

namespace {
std::string Joined(const std::vector<std::string>& tags) {
    std::string path;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i > 0) {
            path += '/';
        }
        path += tags[i];
    }
    return path;
}
}  // namespace

LoggerHelper::LoggerHelper(std::shared_ptr<AbsExternalLogger> sink, int level)
    : minLevel_(level), sink_(std::move(sink)) {}

LoggerHelper::LoggerHelper(std::shared_ptr<AbsExternalLogger> sink, const std::string& name, int level)
    : tags_{name}, tagPath_(name), minLevel_(level), sink_(std::move(sink)) {}

LoggerHelper::LoggerHelper(std::vector<std::string> tags, int level)
    : tags_(std::move(tags)), tagPath_(Joined(tags_)), minLevel_(level) {}

namespace {
// Above every level: a logger without a sink writes nothing.
constexpr int kNothing = 0xFFFF;
}  // namespace

void LoggerHelper::log(int level, const std::string& message) const {
    if (!isLevelEnabled(level)) {
        return;
    }
    // The threshold passed is at least the sink's own for these tags.
    const auto& sink = getExternalLogger();
    if (sink) {
        sink->writeTagged(level, message, tags_, tagPath_);
    }
}

int LoggerHelper::lookUpThreshold() const {
    // Read before the levels: if they change during the lookup, the result is stored under the old
    // generation and the next check looks again.
    const std::uint64_t generation = AbsExternalLogger::Generation();
    const auto& sink = getExternalLogger();
    int level = sink ? std::max(minLevel_, sink->threshold(tags_)) : kNothing;
    // Keeps the level within the low 16 bits, as a negative one would overwrite the generation.
    // Generation 5 with level 2 is stored as 327682.
    level = std::clamp(level, 0, kNothing);
    cachedThreshold_.store((generation << 16) | static_cast<std::uint64_t>(level), std::memory_order_release);
    return level;
}

std::shared_ptr<SubLoggerHelper> LoggerHelper::createSubLogger(const std::string& name, int level) const {
    return std::make_shared<SubLoggerHelper>(*this, name, level);
}

std::shared_ptr<SubLoggerHelper> LoggerHelper::createSubLogger(int level) const {
    return std::make_shared<SubLoggerHelper>(*this, level);
}

const std::shared_ptr<AbsExternalLogger>& LoggerHelper::getExternalLogger() const { return sink_; }

void LoggerHelper::setExternalLogger(std::shared_ptr<AbsExternalLogger> sink) {
    // Set before the change is noted, or a lookup in between could cache the old sink's threshold
    // as current.
    sink_ = std::move(sink);
    AbsExternalLogger::NoteChange();
}

}  // namespace qim::logger
