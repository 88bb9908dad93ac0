/*
 * Remembers for each thread the first call outcome that found ChirpStack away, and whether the
 * thread's caller reports outages itself. Both are thread-local, so they need no lock and one
 * thread's Clear() leaves the others' notes alone.
 */
#include "bridge/core/ChirpStackLoss.h"

namespace qim::bridge::core {

namespace {

thread_local std::optional<CallOutcome> firstLoss;
thread_local bool callerTells = false;

}  // namespace

bool ChirpStackLoss::IsLoss(grpc::StatusCode code) {
    return code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::DEADLINE_EXCEEDED;
}

void ChirpStackLoss::Clear() { firstLoss.reset(); }

void ChirpStackLoss::Note(grpc::StatusCode code, const std::string& message) {
    // After a DEADLINE_EXCEEDED, a later UNAVAILABLE does not replace it until Clear().
    if (IsLoss(code) && !firstLoss) {
        firstLoss = CallOutcome{code, message};
    }
}

std::optional<CallOutcome> ChirpStackLoss::First() { return firstLoss; }

std::string ChirpStackLoss::Reason(const CallOutcome& loss) {
    if (loss.code == grpc::StatusCode::DEADLINE_EXCEEDED) {
        return "ChirpStack did not answer within the call's deadline";
    }
    return "ChirpStack is unreachable" + (loss.message.empty() ? std::string() : " (" + loss.message + ")");
}

// The earlier value is put back at the end, so an inner scope does not end an outer one.
ChirpStackLoss::CallerTells::CallerTells() : before_(callerTells) { callerTells = true; }

ChirpStackLoss::CallerTells::~CallerTells() { callerTells = before_; }

bool ChirpStackLoss::TheCallerTells() { return callerTells; }

}  // namespace qim::bridge::core
