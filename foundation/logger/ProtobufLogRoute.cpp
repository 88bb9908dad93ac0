#include "foundation/logger/ProtobufLogRoute.h"

#include <google/protobuf/stubs/logging.h>

#include <mutex>
#include <string>

#include "foundation/logger/LogLevel.h"

namespace qim::logger {

namespace {

std::mutex routeMutex;
// The logger of the newest route; null while none lives.
std::shared_ptr<SubLoggerHelper> routeLogger;
// What protobuf had before ours: its own writer to standard error.
google::protobuf::LogHandler* protobufHandler = nullptr;
std::once_flag installOnce;

void Route(google::protobuf::LogLevel level, const char* filename, int line, const std::string& message) {
    std::shared_ptr<SubLoggerHelper> logger;
    google::protobuf::LogHandler* fallback = nullptr;
    {
        std::lock_guard lock(routeMutex);
        logger = routeLogger;
        fallback = protobufHandler;
    }
    if (logger) {
        logger->log(level == google::protobuf::LOGLEVEL_FATAL ? foundation::LogLevel::FATAL
                                                              : foundation::LogLevel::WARN,
                    message);
    } else if (fallback != nullptr) {
        fallback(level, filename, line, message);
    }
}

}  // namespace

ProtobufLogRoute::ProtobufLogRoute(const foundation::AbsLogger& parent)
    : logger_(parent.createSubLogger("protobuf", 0)) {
    // protobuf reads its handler without a lock: it is set once, at the start, and never again.
    std::call_once(installOnce, [] {
        google::protobuf::LogHandler* previous = google::protobuf::SetLogHandler(&Route);
        std::lock_guard lock(routeMutex);
        protobufHandler = previous;
    });
    std::lock_guard lock(routeMutex);
    routeLogger = logger_;
}

ProtobufLogRoute::~ProtobufLogRoute() {
    std::lock_guard lock(routeMutex);
    if (routeLogger == logger_) {
        routeLogger.reset();
    }
}

}  // namespace qim::logger
