#pragma once

#include <grpcpp/support/status_code_enum.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/device.pb.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace grpc {
class Channel;
}

namespace qim::bridge::core {

class ChirpStackManager;

// Typed access to "/api.DeviceService", restricted to the connection's application. Every failed call
// writes one ERROR line "[gRPC status: N] <text>: <server message>"; the result says what happened.
class DeviceApi {
public:
    DeviceApi(std::shared_ptr<grpc::Channel> channel, const foundation::AbsLogger& parentLogger,
              const ChirpStackManager& connection);
    virtual ~DeviceApi();
    DeviceApi(const DeviceApi&) = delete;
    DeviceApi& operator=(const DeviceApi&) = delete;

    // The application's device count, cut to 16 bits.
    std::optional<uint16_t> getDevicesCount() const;
    // One page in ascending DevEUI order, of the whole application or of one device profile.
    std::optional<api::ListDevicesResponse> getDevices(
        uint32_t limit, uint32_t offset, const std::optional<std::string>& deviceProfileId = {}) const;
    // Only total_count is meaningful.
    std::optional<api::ListDevicesResponse> getDevicesByProfile(const std::string& deviceProfileId) const;
    std::pair<std::optional<api::GetDeviceResponse>, grpc::StatusCode> getDevice(
        const std::string& devEui) const;
    // False for a device ChirpStack does not have (no line); empty when it gave no answer.
    // How many calls of one of the getEach* operations are in flight at a time.
    static constexpr std::size_t kCallsInFlight = 16;
    // getDevice for each DevEUI, the calls issued concurrently on the channel; the answers in the order
    // of the DevEUIs, each failure logged as getDevice logs it, in that order.
    std::vector<std::pair<std::optional<api::GetDeviceResponse>, grpc::StatusCode>> getEachDevice(
        const std::vector<std::string>& devEuis) const;
    // getDeviceKeys for each DevEUI, the same way.
    std::vector<std::optional<api::GetDeviceKeysResponse>> getEachDeviceKeys(
        const std::vector<std::string>& devEuis) const;
    // lookUpDeviceKeys for each DevEUI, concurrently as getEachDevice: the keys, or none with the code
    // (NOT_FOUND, without a line, for a device without keys or unknown to ChirpStack).
    std::vector<std::pair<std::optional<api::DeviceKeys>, grpc::StatusCode>> lookUpEachDeviceKeys(
        const std::vector<std::string>& devEuis) const;
    std::optional<bool> deviceExists(const std::string& devEui) const;
    grpc::StatusCode createDevice(const api::Device& device) const;
    bool updateDevice(const api::Device& device) const;
    grpc::StatusCode deleteDevice(const std::string& devEui) const;
    grpc::StatusCode createDeviceKeys(const api::DeviceKeys& keys) const;
    std::optional<api::GetDeviceKeysResponse> getDeviceKeys(const std::string& devEui) const;
    // The device's keys with the call's code: NOT_FOUND, without a line, for a device that has none or
    // that ChirpStack does not know; any other failure logged as getDeviceKeys logs it.
    std::pair<std::optional<api::DeviceKeys>, grpc::StatusCode> lookUpDeviceKeys(
        const std::string& devEui) const;
    // Flushes the device's used join nonces first; false, keys unchanged, when that fails.
    bool updateDeviceKeys(const api::DeviceKeys& keys) const;
    grpc::StatusCode deleteDeviceKeys(const std::string& devEui) const;
    bool flushDevNonces(const std::string& devEui) const;
    std::optional<api::GetDeviceActivationResponse> getDeviceActivation(const std::string& devEui) const;
    // Gives the device a session (its DevAddr, session keys and frame counters) without a join.
    grpc::StatusCode activateDevice(const api::DeviceActivation& activation) const;
    std::optional<api::GetDeviceQueueItemsResponse> getDeviceQueueItems(const std::string& devEui) const;
    std::optional<api::GetDeviceQueueItemsResponse> getDeviceQueueItemsCount(const std::string& devEui) const;
    // On OK the new queue item id goes to id; on failure id is left untouched.
    grpc::StatusCode enqueueDeviceQueueItem(const api::DeviceQueueItem& item, std::string& id) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qim::bridge::core
