/*
 * Translates gRPC status numbers into the bridge's own codes through a switch; the two numberings
 * differ, so a cast would give wrong results: gRPC 5 becomes NotFound, which is 2 here.
 */
#include "bridge/core/BridgeStatus.h"

namespace qim::bridge::core {

BridgeStatus grpcStatusToBridgeStatus(int grpcCode) {
    switch (grpcCode) {
        case 0:
            return BridgeStatus::Success;
        case 3:
            return BridgeStatus::InvalidArgument;
        case 5:
            return BridgeStatus::NotFound;
        case 6:
            return BridgeStatus::AlreadyExists;
        case 9:
            return BridgeStatus::FailedPrecondition;
        case 13:
            return BridgeStatus::Internal;
        case 14:
            return BridgeStatus::Unavailable;
        default:
            return BridgeStatus::OtherFailure;
    }
}

}  // namespace qim::bridge::core
