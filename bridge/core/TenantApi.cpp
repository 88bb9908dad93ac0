#include "bridge/core/TenantApi.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "api/tenant.grpc.pb.h"
#include "bridge/core/ChirpStackManager.h"

namespace qim::bridge::core {

struct TenantApi::Impl {
    std::unique_ptr<api::TenantService::Stub> stub;
    std::shared_ptr<logger::SubLoggerHelper> logger;
    const ChirpStackManager* connection;
};

TenantApi::TenantApi(std::shared_ptr<grpc::Channel> channel, const foundation::AbsLogger& parentLogger,
                     const ChirpStackManager& connection)
    : impl_(new Impl{api::TenantService::NewStub(channel), parentLogger.createSubLogger("tenantApi", 0),
                     &connection}) {}

TenantApi::~TenantApi() = default;

api::ListTenantsResponse TenantApi::getTenants(uint32_t limit, grpc::StatusCode* status) const {
    grpc::ClientContext context;
    impl_->connection->prepareCall(context);
    api::ListTenantsRequest request;
    request.set_limit(limit);
    if (impl_->logger->isLevelEnabled(0)) {
        impl_->logger->trace() << "ListTenantsRequest: " << request.DebugString();
    }
    api::ListTenantsResponse response;
    const grpc::Status result = impl_->stub->List(&context, request, &response);
    if (status != nullptr) {
        *status = result.error_code();
    }
    if (!result.ok()) {
        impl_->logger->error() << "Failed to get tenants: "
                               << impl_->connection->withoutSecret(result.error_message());
        return {};
    }
    return response;
}

}  // namespace qim::bridge::core
