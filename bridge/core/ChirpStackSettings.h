#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace qim::bridge::core {

// Configuration keys of the ChirpStack gRPC connection.
inline constexpr const char* kChirpStackGrpcUriKey = "chirpstack.grpc.uri";
inline constexpr const char* kChirpStackApiTokenKey = "chirpstack.api.token";
inline constexpr const char* kChirpStackGrpcTimeoutMsKey = "chirpstack.grpc.timeout-ms";

// A ChirpStack that accepts a call and never answers must not hold the caller (a Modbus transport, the
// BACnet loop, an HTTP thread) for ever.
inline constexpr int kDefaultChirpStackCallTimeoutMs = 15000;

// The connection's settings as read from the configuration, with the readers' defaults.
struct ChirpStackSettings {
    std::optional<std::string> uri;  // kChirpStackGrpcUriKey, no default
    std::string apiToken;            // kChirpStackApiTokenKey, default empty; a secret
    int callTimeoutMs =
        kDefaultChirpStackCallTimeoutMs;  // kChirpStackGrpcTimeoutMsKey; <= 0 counts as the default
    // The longest wait of the channel between two connection attempts; 0 leaves gRPC's own (two
    // minutes), which a program that must notice a ChirpStack come back soon shortens.
    std::chrono::milliseconds maxReconnectBackoff{0};

    std::chrono::milliseconds callTimeout() const {
        return std::chrono::milliseconds(callTimeoutMs > 0 ? callTimeoutMs : kDefaultChirpStackCallTimeoutMs);
    }
};

}  // namespace qim::bridge::core
