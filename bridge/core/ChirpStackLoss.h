#pragma once

#include <grpcpp/support/status_code_enum.h>

#include <optional>
#include <string>

#include "bridge/core/CallOutcome.h"

namespace qim::bridge::core {

// The first ChirpStack call of the calling thread, since it last cleared it, that found ChirpStack
// away: UNAVAILABLE (no connection, or ChirpStack refusing calls), or no answer within the call's
// deadline. The API wrappers note every call they make; a caller that makes many calls for one change (a
// sensors import) clears it before each step and asks after a failed one whether ChirpStack was lost on
// the way, rather than go on with a ChirpStack that is gone.
class ChirpStackLoss {
public:
    // Whether the code says ChirpStack is away rather than refusing this one call.
    static bool IsLoss(grpc::StatusCode code);
    static void Clear();
    // Kept when it is a loss and none is kept yet; message is the error text without the API token.
    static void Note(grpc::StatusCode code, const std::string& message);
    static std::optional<CallOutcome> First();
    // "ChirpStack is unreachable (<message>)" or "ChirpStack did not answer within the call's deadline".
    static std::string Reason(const CallOutcome& loss);

    // While one lives on a thread, the API wrappers write no line of their own for a call of it that
    // finds ChirpStack away: the caller tells the outage itself, once for all its calls (a retry that
    // runs until ChirpStack is back). Other failures are written as ever.
    class CallerTells {
    public:
        CallerTells();
        ~CallerTells();
        CallerTells(const CallerTells&) = delete;
        CallerTells& operator=(const CallerTells&) = delete;

    private:
        bool before_;
    };
    // Whether a CallerTells lives on the calling thread.
    static bool TheCallerTells();
};

}  // namespace qim::bridge::core
