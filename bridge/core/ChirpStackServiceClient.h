#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <memory>
#include <string>
#include <utility>

#include "bridge/core/CallOutcome.h"
#include "bridge/core/ChirpStackCallCanceller.h"
#include "bridge/core/ChirpStackManager.h"
#include "bridge/model/ProtobufUtil.h"
#include "foundation/logger/LogLevel.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::bridge::core {

// What the ChirpStack service wrappers share: the stub of one service, the wrapper's sub-logger and the
// connection, which gives each call its token and deadline and cleans error texts of the token.
template <class Stub>
class ChirpStackServiceClient {
public:
    // How a wrapper words its failures: the log level, and whether the line leads with the gRPC code
    // ("[gRPC status: 14] ").
    struct FailureStyle {
        int level = foundation::LogLevel::ERROR;
        bool withStatusCode = false;
    };

    ChirpStackServiceClient(std::unique_ptr<Stub> stub, std::shared_ptr<logger::SubLoggerHelper> logger,
                            const ChirpStackManager& connection, FailureStyle style)
        : stub_(std::move(stub)), logger_(std::move(logger)), connection_(&connection), style_(style) {}

    const logger::SubLoggerHelper& logger() const { return *logger_; }
    const ChirpStackManager& connection() const { return *connection_; }

    // One call of method with its own context; its status, nothing logged.
    template <class Request, class Response>
    grpc::Status call(grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                      const Request& request, Response& response) const {
        grpc::ClientContext context;
        connection_->prepareCall(context);
        const ChirpStackCallCanceller::Tracked tracked(context);
        return ((*stub_).*method)(&context, request, &response);
    }
    // The same, with one log line when it fails: failure, then the error text without the token.
    template <class Request, class Response>
    grpc::Status call(grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                      const Request& request, Response& response, const std::string& failure) const {
        const grpc::Status status = call(method, request, response);
        if (!status.ok()) {
            logFailure(status, failure);
        }
        return status;
    }

    CallOutcome outcomeOf(const grpc::Status& status) const {
        return CallOutcome{status.error_code(), connection_->withoutSecret(status.error_message())};
    }

    void logFailure(const grpc::Status& status, const std::string& failure) const {
        auto line = logger_->stream(style_.level);
        if (style_.withStatusCode) {
            line << "[gRPC status: " << static_cast<int>(status.error_code()) << "] ";
        }
        line << failure << connection_->withoutSecret(status.error_message());
    }

    // The whole request at TRACE, as name: text, keys and tokens blanked; the text is only made when
    // TRACE is on.
    template <class Request>
    void traceRequest(const char* name, const Request& request) const {
        if (logger_->isLevelEnabled(foundation::LogLevel::TRACE)) {
            logger_->trace() << name << ": " << model::protoMessageLogText(request);
        }
    }

private:
    std::unique_ptr<Stub> stub_;
    std::shared_ptr<logger::SubLoggerHelper> logger_;
    const ChirpStackManager* connection_;
    FailureStyle style_;
};

}  // namespace qim::bridge::core
