#pragma once

#include <cstdint>
#include <ostream>

namespace qim::bridge::core {

// The result code of the bridge's ChirpStack and device operations; log lines write it as a decimal number.
enum class BridgeStatus : uint8_t {
    Success = 0,
    InvalidArgument = 1,
    NotFound = 2,
    AlreadyExists = 3,
    DeviceCreatedDownlinkFailed = 4,
    ProfileWithoutMapping = 5,
    InvalidProfileMapping = 6,
    FailedPrecondition = 7,
    Internal = 8,
    Unavailable = 9,
    OtherFailure = 10,
};

// gRPC's status number (0 OK, 5 NOT_FOUND, 14 UNAVAILABLE...) as a BridgeStatus; unlisted codes, a deadline
// that passed among them, are OtherFailure.
BridgeStatus grpcStatusToBridgeStatus(int grpcCode);

inline std::ostream& operator<<(std::ostream& out, BridgeStatus status) {
    return out << static_cast<unsigned>(status);
}

}  // namespace qim::bridge::core
