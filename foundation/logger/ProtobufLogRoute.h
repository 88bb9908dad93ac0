#pragma once

#include <memory>

#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::logger {

// Sends what libprotobuf reports (a payload that does not parse, mostly) through the program's logger,
// instead of protobuf's own "[libprotobuf ...]" lines on standard error: WARN lines of the sub-logger
// "protobuf" (a FATAL report stays FATAL). protobuf's handler is installed once per process, the first
// time a route is made, and stays; while no route lives it writes what protobuf would have written.
class ProtobufLogRoute {
public:
    // Routes to a sub-logger of parent until destroyed; the parent must outlive the route. A newer
    // route takes the place of an older one, whose destruction then changes nothing.
    explicit ProtobufLogRoute(const foundation::AbsLogger& parent);
    ~ProtobufLogRoute();
    ProtobufLogRoute(const ProtobufLogRoute&) = delete;
    ProtobufLogRoute& operator=(const ProtobufLogRoute&) = delete;

private:
    std::shared_ptr<SubLoggerHelper> logger_;
};

}  // namespace qim::logger
