#include "bridge/core/DeviceProfileApi.h"

#include <google/protobuf/empty.pb.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "api/device_profile.grpc.pb.h"
#include "bridge/core/ChirpStackManager.h"

namespace qim::bridge::core {

struct DeviceProfileApi::Impl {
    std::unique_ptr<api::DeviceProfileService::Stub> stub;
    std::shared_ptr<logger::SubLoggerHelper> logger;
    const ChirpStackManager* connection;

    template <class Call>
    grpc::Status run(Call&& call) const {
        grpc::ClientContext context;
        connection->prepareCall(context);
        return call(&context);
    }

    void logFailure(const std::string& text, const grpc::Status& status) const {
        logger->error() << text << connection->withoutSecret(status.error_message());
    }
};

DeviceProfileApi::DeviceProfileApi(std::shared_ptr<grpc::Channel> channel,
                                   const foundation::AbsLogger& parentLogger,
                                   const ChirpStackManager& connection)
    : impl_(new Impl{api::DeviceProfileService::NewStub(channel),
                     parentLogger.createSubLogger("deviceProfileApi", 0), &connection}) {}

DeviceProfileApi::~DeviceProfileApi() = default;

bool DeviceProfileApi::isTavrinProfile(const api::DeviceProfile& profile) {
    const auto it = profile.tags().find("BRAND");
    return it != profile.tags().end() && it->second == "TAVRIN";
}

std::optional<uint32_t> DeviceProfileApi::getDeviceProfilesCount() const {
    api::ListDeviceProfilesRequest request;
    request.set_limit(0);
    request.set_tenant_id(impl_->connection->getTenantId());
    request.set_tenant_only(true);
    api::ListDeviceProfilesResponse response;
    const auto status =
        impl_->run([&](grpc::ClientContext* c) { return impl_->stub->List(c, request, &response); });
    if (!status.ok()) {
        impl_->logFailure("", status);
        return std::nullopt;
    }
    return response.total_count();
}

std::optional<api::ListDeviceProfilesResponse> DeviceProfileApi::getDeviceProfiles(
    uint32_t limit, uint32_t offset, const std::string& search) const {
    api::ListDeviceProfilesRequest request;
    if (limit != 0) {
        request.set_limit(limit);
    }
    if (offset != 0) {
        request.set_offset(offset);
    }
    if (!search.empty()) {
        request.set_search(search);
    }
    request.set_tenant_id(impl_->connection->getTenantId());
    // ChirpStack's global profiles belong to no sensor of this system.
    request.set_tenant_only(true);
    api::ListDeviceProfilesResponse response;
    const auto status =
        impl_->run([&](grpc::ClientContext* c) { return impl_->stub->List(c, request, &response); });
    if (!status.ok()) {
        impl_->logFailure("Failed to get device profiles: ", status);
        return std::nullopt;
    }
    return response;
}

std::optional<std::string> DeviceProfileApi::createDeviceProfile(const api::DeviceProfile& profile) const {
    api::CreateDeviceProfileRequest request;
    *request.mutable_device_profile() = profile;
    api::CreateDeviceProfileResponse response;
    const auto status =
        impl_->run([&](grpc::ClientContext* c) { return impl_->stub->Create(c, request, &response); });
    if (!status.ok()) {
        impl_->logFailure("Failed to create device profile: ", status);
        return std::nullopt;
    }
    return response.id();
}

std::optional<api::GetDeviceProfileResponse> DeviceProfileApi::getDeviceProfile(const std::string& id) const {
    api::GetDeviceProfileRequest request;
    request.set_id(id);
    api::GetDeviceProfileResponse response;
    const auto status =
        impl_->run([&](grpc::ClientContext* c) { return impl_->stub->Get(c, request, &response); });
    if (!status.ok()) {
        impl_->logFailure("Failed to get device profile data: ", status);
        return std::nullopt;
    }
    return response;
}

bool DeviceProfileApi::updateDeviceProfile(const api::DeviceProfile& profile) const {
    api::UpdateDeviceProfileRequest request;
    *request.mutable_device_profile() = profile;
    google::protobuf::Empty response;
    const auto status =
        impl_->run([&](grpc::ClientContext* c) { return impl_->stub->Update(c, request, &response); });
    if (!status.ok()) {
        impl_->logFailure("Failed to update device profile: ", status);
        return false;
    }
    return true;
}

grpc::StatusCode DeviceProfileApi::deleteDeviceProfile(const std::string& id) const {
    api::DeleteDeviceProfileRequest request;
    request.set_id(id);
    google::protobuf::Empty response;
    const auto status =
        impl_->run([&](grpc::ClientContext* c) { return impl_->stub->Delete(c, request, &response); });
    if (!status.ok()) {
        impl_->logFailure("Failed to delete device profile: ", status);
    }
    return status.error_code();
}

}  // namespace qim::bridge::core
