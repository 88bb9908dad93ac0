#pragma once

#include <exception>
#include <functional>
#include <utility>

#include "foundation/logger/AbsLogger.h"

namespace qim::foundation {

// Runs a function when the scope ends, normally or through an exception. An exception the function
// throws never leaves the destructor: it is written as "Exception caught in Finally destructor: " and
// its text at ERROR on the given logger.
class Finally {
public:
    Finally(std::function<void()> action, const AbsLogger& logger)
        : action_(std::move(action)), logger_(logger) {}
    ~Finally() {
        if (!action_) {
            return;
        }
        try {
            action_();
        } catch (const std::exception& e) {
            logger_.error() << "Exception caught in Finally destructor: " << e.what();
        } catch (...) {
            logger_.error() << "Exception caught in Finally destructor: unknown exception";
        }
    }
    Finally(const Finally&) = delete;
    Finally& operator=(const Finally&) = delete;
    Finally(Finally&&) = delete;
    Finally& operator=(Finally&&) = delete;

private:
    std::function<void()> action_;
    const AbsLogger& logger_;
};

}  // namespace qim::foundation
