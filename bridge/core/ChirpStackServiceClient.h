#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/core/CallOutcome.h"
#include "bridge/core/ChirpStackCallCanceller.h"
#include "bridge/core/ChirpStackLoss.h"
#include "bridge/core/ChirpStackManager.h"
#include "bridge/model/ProtobufUtil.h"
#include "foundation/logger/LogLevel.h"
#include "foundation/logger/SubLoggerHelper.h"
#include "foundation/logger/TalliedLogger.h"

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
        grpc::Status status = ((*stub_).*method)(&context, request, &response);
        noteOutcome(status);
        return status;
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

    // One call per request, at most maxInFlight of them at a time on the channel (gRPC's callback API),
    // each with its own context and deadline; the statuses and answers in request order, nothing logged.
    // start(stub, context, request, response, done) starts one call, e.g. stub.async()->Get(...).
    template <class Request, class Response, class Start>
    std::vector<std::pair<grpc::Status, Response>> callEach(const std::vector<Request>& requests,
                                                            std::size_t maxInFlight, Start start) const {
        struct Slot {
            grpc::ClientContext context;
            Response response;
            grpc::Status status;
        };
        std::vector<std::unique_ptr<Slot>> slots;
        slots.reserve(requests.size());
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t inFlight = 0;
        const std::size_t bound = std::max<std::size_t>(maxInFlight, 1);
        for (const Request& request : requests) {
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return inFlight < bound; });
                ++inFlight;
            }
            Slot& slot = *slots.emplace_back(std::make_unique<Slot>());
            connection_->prepareCall(slot.context);
            std::function<void(grpc::Status)> done = [&slot, &mutex, &changed,
                                                      &inFlight](grpc::Status status) {
                slot.status = std::move(status);
                // Notified under the lock: the waiting caller cannot return (and drop these) before.
                std::lock_guard lock(mutex);
                --inFlight;
                changed.notify_all();
            };
            start(*stub_, &slot.context, &request, &slot.response, std::move(done));
        }
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return inFlight == 0; });
        }
        std::vector<std::pair<grpc::Status, Response>> answers;
        answers.reserve(slots.size());
        for (auto& slot : slots) {
            noteOutcome(slot->status);
            answers.emplace_back(std::move(slot->status), std::move(slot->response));
        }
        return answers;
    }

    // The answers of callEach, nothing in place of each failed one; each failure logged as one call's
    // would be, failure in front of the error text.
    template <class Response>
    std::vector<std::optional<Response>> answersOrNothing(
        std::vector<std::pair<grpc::Status, Response>> answers, const std::string& failure) const {
        std::vector<std::optional<Response>> result;
        result.reserve(answers.size());
        for (auto& [status, response] : answers) {
            if (status.ok()) {
                result.emplace_back(std::move(response));
            } else {
                logFailure(status, failure);
                result.emplace_back(std::nullopt);
            }
        }
        return result;
    }

    // For the connection's reachability and the calling thread's ChirpStackLoss.
    void noteOutcome(const grpc::Status& status) const {
        connection_->noteOutcome(status.error_code());
        if (ChirpStackLoss::IsLoss(status.error_code())) {
            ChirpStackLoss::Note(status.error_code(), connection_->withoutSecret(status.error_message()));
        }
    }

    CallOutcome outcomeOf(const grpc::Status& status) const {
        return CallOutcome{status.error_code(), connection_->withoutSecret(status.error_message())};
    }

    // A call that a stop cancelled is no failure: one INFO line says so.
    void logFailure(const grpc::Status& status, const std::string& failure) const {
        if (status.error_code() == grpc::StatusCode::CANCELLED && ChirpStackCallCanceller::BoundCancelled()) {
            logger_->info() << failure << "cancelled by the stop";
            return;
        }
        std::string code;
        if (style_.withStatusCode) {
            code = "[gRPC status: " + std::to_string(static_cast<int>(status.error_code())) + "] ";
        }
        // No such object, or an argument ChirpStack refuses: most often an id a client named, its own
        // mistake; told at WARN, one line of a kind per interval.
        if (status.error_code() == grpc::StatusCode::NOT_FOUND ||
            status.error_code() == grpc::StatusCode::INVALID_ARGUMENT) {
            mistakes_.tell(std::to_string(static_cast<int>(status.error_code())) + failure,
                           foundation::LogLevel::WARN,
                           code + failure + connection_->withoutSecret(status.error_message()));
            return;
        }
        // ChirpStack gone away: every request that calls it meets the same, one line of a kind per interval,
        // none when the caller tells the outage itself.
        if (status.error_code() == grpc::StatusCode::UNAVAILABLE ||
            status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
            if (ChirpStackLoss::TheCallerTells()) {
                return;
            }
            mistakes_.tell(std::to_string(static_cast<int>(status.error_code())) + failure, style_.level,
                           code + failure + connection_->withoutSecret(status.error_message()));
            return;
        }
        logger_->stream(style_.level)
            << code << failure << connection_->withoutSecret(status.error_message());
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
    // The client's mistakes: one line of a kind per interval, the count left told by the program's loop
    // and at its stop.
    logger::TalliedLogger mistakes_{*logger_};
};

}  // namespace qim::bridge::core
