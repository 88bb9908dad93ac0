/*
 * Holds one logger handle for the whole process behind a mutex, with a console logger standing in
 * while no handle is set. Get copies the shared pointer under the same lock that Set takes, so a
 * copy and a replacement cannot overlap.
 */
#include "apps/panel-server/models/RootLogger.h"

#include <map>
#include <mutex>
#include <utility>

#include "foundation/logger/LogLevel.h"
#include "foundation/logger/LoggerHelper.h"
#include "foundation/logger/StdConsoleLogger.h"

namespace qim::panel {

namespace {

// Built on first use, so static initialisers in other source files can already call Get or Set.
std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const foundation::AbsLogger>& Current() {
    static std::shared_ptr<const foundation::AbsLogger> current;
    return current;
}

std::shared_ptr<const foundation::AbsLogger> ConsoleLogger() {
    using foundation::LogLevel::ERROR;
    using foundation::LogLevel::INFO;
    static const auto console = std::make_shared<logger::LoggerHelper>(
        std::make_shared<logger::StdConsoleLogger>(INFO, ERROR, std::map<std::string, int>{}), 0);
    return console;
}

}  // namespace

std::shared_ptr<const foundation::AbsLogger> RootLogger::Get() {
    std::lock_guard lock(Mutex());
    if (!Current()) {
        return ConsoleLogger();
    }
    return Current();
}

void RootLogger::Set(std::shared_ptr<const foundation::AbsLogger> logger) {
    std::lock_guard lock(Mutex());
    Current() = std::move(logger);
}

}  // namespace qim::panel
