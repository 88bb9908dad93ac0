/*
 * Turns each device profile operation into a request to ChirpStack and its reply into an optional,
 * a flag or a status code. The single operations fill a request, hand it to the shared client's
 * call with the text for a failure, and then look at the status. The batch read goes through
 * callEach and answersOrNothing instead. Listing and counting take the tenant id from the
 * connection at the time of the call, while the operations on one profile send only its id or
 * contents.
 */
#include "bridge/core/DeviceProfileApi.h"

#include <google/protobuf/empty.pb.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "api/device_profile.grpc.pb.h"
#include "bridge/core/ChirpStackManager.h"
#include "bridge/core/ChirpStackServiceClient.h"

namespace qim::bridge::core {

// Binds the shared client to this service's stub and inherits its constructors. Defined here, it
// keeps the generated gRPC service header out of the class's own header.
struct DeviceProfileApi::Impl : ChirpStackServiceClient<api::DeviceProfileService::Stub> {
    using ChirpStackServiceClient::ChirpStackServiceClient;
};

DeviceProfileApi::DeviceProfileApi(std::shared_ptr<grpc::Channel> channel,
                                   const foundation::AbsLogger& parentLogger,
                                   const ChirpStackManager& connection)
    : impl_(new Impl(api::DeviceProfileService::NewStub(channel),
                     parentLogger.createSubLogger("deviceProfileApi", 0), connection,
                     {foundation::LogLevel::ERROR, false})) {}

// Defaulted here because unique_ptr can delete Impl only where the type is complete.
DeviceProfileApi::~DeviceProfileApi() = default;

// The comparison is case-sensitive, and a profile without the tag is simply not a match: BRAND set
// to "Tavrin" gives false.
bool DeviceProfileApi::isTavrinProfile(const api::DeviceProfile& profile) {
    const auto it = profile.tags().find("BRAND");
    return it != profile.tags().end() && it->second == "TAVRIN";
}

std::optional<uint32_t> DeviceProfileApi::getDeviceProfilesCount() const {
    api::ListDeviceProfilesRequest request;
    // A limit of 0 asks ChirpStack for the total alone, without any rows.
    request.set_limit(0);
    request.set_tenant_id(impl_->connection().getTenantId());
    // The same tenant restriction as in getDeviceProfiles, so that the count agrees with an
    // unfiltered listing.
    request.set_tenant_only(true);
    api::ListDeviceProfilesResponse response;
    const auto status = impl_->call(&api::DeviceProfileService::Stub::List, request, response, "");
    if (!status.ok()) {
        return std::nullopt;
    }
    return response.total_count();
}

std::optional<api::ListDeviceProfilesResponse> DeviceProfileApi::getDeviceProfiles(
    uint32_t limit, uint32_t offset, const std::string& search) const {
    api::ListDeviceProfilesRequest request;
    // An unset number reads as 0 on the server, so limit 0 does not mean "all": the reply then
    // carries total_count and no profiles. Callers who want rows must pass a positive limit.
    if (limit != 0) {
        request.set_limit(limit);
    }
    if (offset != 0) {
        request.set_offset(offset);
    }
    if (!search.empty()) {
        request.set_search(search);
    }
    request.set_tenant_id(impl_->connection().getTenantId());
    // ChirpStack's global profiles belong to no sensor of this system.
    request.set_tenant_only(true);
    api::ListDeviceProfilesResponse response;
    const auto status = impl_->call(&api::DeviceProfileService::Stub::List, request, response,
                                    "Failed to get device profiles: ");
    if (!status.ok()) {
        return std::nullopt;
    }
    return response;
}

std::optional<std::string> DeviceProfileApi::createDeviceProfile(const api::DeviceProfile& profile) const {
    api::CreateDeviceProfileRequest request;
    *request.mutable_device_profile() = profile;
    api::CreateDeviceProfileResponse response;
    const auto status = impl_->call(&api::DeviceProfileService::Stub::Create, request, response,
                                    "Failed to create device profile: ");
    if (!status.ok()) {
        return std::nullopt;
    }
    // The id comes from the server's reply, not from the profile passed in.
    return response.id();
}

// Drops the code, so a profile that does not exist and a server that cannot be reached both come
// back empty; getDeviceProfileWithCode tells them apart.
std::optional<api::GetDeviceProfileResponse> DeviceProfileApi::getDeviceProfile(const std::string& id) const {
    return getDeviceProfileWithCode(id).first;
}

std::pair<std::optional<api::GetDeviceProfileResponse>, grpc::StatusCode>
DeviceProfileApi::getDeviceProfileWithCode(const std::string& id) const {
    api::GetDeviceProfileRequest request;
    request.set_id(id);
    api::GetDeviceProfileResponse response;
    const auto status = impl_->call(&api::DeviceProfileService::Stub::Get, request, response,
                                    "Failed to get device profile data: ");
    if (!status.ok()) {
        return {std::nullopt, status.error_code()};
    }
    // The code is OK whenever the response is present, so either half of the pair shows success.
    return {std::move(response), status.error_code()};
}

std::vector<std::optional<api::GetDeviceProfileResponse>> DeviceProfileApi::getEachDeviceProfile(
    const std::vector<std::string>& ids) const {
    // Request i belongs to ids[i], which lets the answers be matched by position. The vector gets
    // its full size at once and is not resized afterwards, so the request addresses stay valid
    // while calls run.
    std::vector<api::GetDeviceProfileRequest> requests(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        requests[i].set_id(ids[i]);
    }
    // The lambda only starts a call and returns; gRPC runs done when the call finishes, and
    // context, request and response must live until then. With 40 ids, no more than 16 calls are
    // open together.
    auto answers = impl_->callEach<api::GetDeviceProfileRequest, api::GetDeviceProfileResponse>(
        requests, kCallsInFlight, [](auto& stub, auto* context, auto* request, auto* response, auto done) {
            stub.async()->Get(context, request, response, std::move(done));
        });
    // The text matches the one in getDeviceProfileWithCode, so a failure reads the same from
    // either path. A failed id keeps its place as an empty entry.
    return impl_->answersOrNothing(std::move(answers), "Failed to get device profile data: ");
}

// The profile is sent just as given and nothing is merged in from the stored one, so a caller
// changing one field should start from a profile it has read in full.
bool DeviceProfileApi::updateDeviceProfile(const api::DeviceProfile& profile) const {
    api::UpdateDeviceProfileRequest request;
    *request.mutable_device_profile() = profile;
    google::protobuf::Empty response;
    const auto status = impl_->call(&api::DeviceProfileService::Stub::Update, request, response,
                                    "Failed to update device profile: ");
    if (!status.ok()) {
        return false;
    }
    return true;
}

// Returning the code rather than a flag lets the caller tell NOT_FOUND from, say, UNAVAILABLE.
grpc::StatusCode DeviceProfileApi::deleteDeviceProfile(const std::string& id) const {
    api::DeleteDeviceProfileRequest request;
    request.set_id(id);
    google::protobuf::Empty response;
    const auto status = impl_->call(&api::DeviceProfileService::Stub::Delete, request, response,
                                    "Failed to delete device profile: ");
    return status.error_code();
}

}  // namespace qim::bridge::core
