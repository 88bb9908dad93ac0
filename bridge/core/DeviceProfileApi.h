#pragma once

#include <grpcpp/support/status_code_enum.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/device_profile.pb.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace grpc {
class Channel;
}

namespace qim::bridge::core {

class ChirpStackManager;

// Typed access to "/api.DeviceProfileService"; listings see only the connection's tenant's own profiles.
// Every failed call writes one ERROR line with the server's message; the result says what happened.
class DeviceProfileApi {
public:
    DeviceProfileApi(std::shared_ptr<grpc::Channel> channel, const foundation::AbsLogger& parentLogger,
                     const ChirpStackManager& connection);
    virtual ~DeviceProfileApi();
    DeviceProfileApi(const DeviceProfileApi&) = delete;
    DeviceProfileApi& operator=(const DeviceProfileApi&) = delete;

    // Whether the profile is one of the maker's own: tag "BRAND" exactly "TAVRIN".
    static bool isTavrinProfile(const api::DeviceProfile& profile);

    std::optional<uint32_t> getDeviceProfilesCount() const;
    // limit 0, offset 0 and an empty search are left out of the request.
    std::optional<api::ListDeviceProfilesResponse> getDeviceProfiles(uint32_t limit, uint32_t offset,
                                                                     const std::string& search) const;
    // The new profile's id.
    std::optional<std::string> createDeviceProfile(const api::DeviceProfile& profile) const;
    std::optional<api::GetDeviceProfileResponse> getDeviceProfile(const std::string& id) const;
    // The same with the call's status code.
    std::pair<std::optional<api::GetDeviceProfileResponse>, grpc::StatusCode> getDeviceProfileWithCode(
        const std::string& id) const;
    // getDeviceProfile for each id, at most kCallsInFlight calls at a time on the channel; the answers in
    // the order of the ids, each failure logged as getDeviceProfile logs it, in that order.
    static constexpr std::size_t kCallsInFlight = 16;
    std::vector<std::optional<api::GetDeviceProfileResponse>> getEachDeviceProfile(
        const std::vector<std::string>& ids) const;
    bool updateDeviceProfile(const api::DeviceProfile& profile) const;
    grpc::StatusCode deleteDeviceProfile(const std::string& id) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qim::bridge::core
