/*
 * Builds loggers whose tags are the parent's, with or without a name added, or a list given
 * outright. They hold no sink of their own: reading or replacing it climbs from parent to parent
 * up to the root, so one replacement counts for the whole tree.
 */
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::logger {

namespace {
std::vector<std::string> Append(std::vector<std::string> tags, const std::string& name) {
    tags.push_back(name);
    return tags;
}
}  // namespace

// Loggers are handed out as constant references, but a child may replace the tree's sink.
SubLoggerHelper::SubLoggerHelper(const LoggerHelper& parent, const std::string& name, int level)
    : LoggerHelper(Append(parent.tags(), name), level), parent_(const_cast<LoggerHelper*>(&parent)) {}

SubLoggerHelper::SubLoggerHelper(const LoggerHelper& parent, int level)
    : LoggerHelper(parent.tags(), level), parent_(const_cast<LoggerHelper*>(&parent)) {}

SubLoggerHelper::SubLoggerHelper(std::vector<std::string> tags, const LoggerHelper& parent, int level)
    : LoggerHelper(std::move(tags), level), parent_(const_cast<LoggerHelper*>(&parent)) {}

// The reference is to the root's own field, so it shows a later replacement too.
const std::shared_ptr<AbsExternalLogger>& SubLoggerHelper::getExternalLogger() const {
    return parent_->getExternalLogger();
}

void SubLoggerHelper::setExternalLogger(std::shared_ptr<AbsExternalLogger> sink) {
    parent_->setExternalLogger(std::move(sink));
}

}  // namespace qim::logger
