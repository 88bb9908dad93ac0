/*
 * Forwards logging to a root logger that init builds over the derived class's sink; children come
 * from that root, or from a sinkless logger before init.
 */
#include "foundation/logger/AbsLoggerManager.h"

#include "foundation/logger/SubLoggerHelper.h"

namespace qim::logger {

bool AbsLoggerManager::init() {
    // Cannot move to a constructor, where the pure virtual getExternalLogger has no override yet.
    root_ = std::make_shared<LoggerHelper>(getExternalLogger(), 0);
    return true;
}

std::shared_ptr<SubLoggerHelper> AbsLoggerManager::createSubLogger(const std::string& name, int level) const {
    // Without a root the child has no sink to reach, so its lines are dropped like the manager's.
    static const LoggerHelper kDetached(std::shared_ptr<AbsExternalLogger>{}, 0);
    // init only sets root_, so it does not connect a child taken from kDetached earlier.
    return root_ ? root_->createSubLogger(name, level) : kDetached.createSubLogger(name, level);
}

std::shared_ptr<SubLoggerHelper> AbsLoggerManager::createSubLogger(int level) const {
    static const LoggerHelper kDetached(std::shared_ptr<AbsExternalLogger>{}, 0);
    return root_ ? root_->createSubLogger(level) : kDetached.createSubLogger(level);
}

void AbsLoggerManager::log(int level, const std::string& message) const {
    if (root_) {
        root_->log(level, message);
    }
}

// False without a root, so a LoggerStream on the manager then takes no stream.
bool AbsLoggerManager::isLevelEnabled(int level) const { return root_ && root_->isLevelEnabled(level); }

}  // namespace qim::logger
