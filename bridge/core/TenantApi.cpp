/*
 * Lists ChirpStack's tenants through the shared service client, in two variants that differ in who
 * reports a failure. Both send the same traced request and return an empty response when the call
 * fails.
 */
#include "bridge/core/TenantApi.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "api/tenant.grpc.pb.h"
#include "bridge/core/ChirpStackManager.h"
#include "bridge/core/ChirpStackServiceClient.h"

namespace qim::bridge::core {

struct TenantApi::Impl : ChirpStackServiceClient<api::TenantService::Stub> {
    using ChirpStackServiceClient::ChirpStackServiceClient;
};

TenantApi::TenantApi(std::shared_ptr<grpc::Channel> channel, const foundation::AbsLogger& parentLogger,
                     const ChirpStackManager& connection)
    : impl_(new Impl(api::TenantService::NewStub(channel), parentLogger.createSubLogger("tenantApi", 0),
                     connection, {foundation::LogLevel::ERROR, false})) {}

TenantApi::~TenantApi() = default;

// A failed call and a server without tenants look alike in the response; only status separates
// them.
api::ListTenantsResponse TenantApi::getTenants(uint32_t limit, grpc::StatusCode* status) const {
    api::ListTenantsRequest request;
    request.set_limit(limit);
    impl_->traceRequest("ListTenantsRequest", request);
    api::ListTenantsResponse response;
    const grpc::Status result =
        impl_->call(&api::TenantService::Stub::List, request, response, "Failed to get tenants: ");
    // Written on success too, so the caller never reads a stale code.
    if (status != nullptr) {
        *status = result.error_code();
    }
    if (!result.ok()) {
        return {};
    }
    return response;
}

api::ListTenantsResponse TenantApi::getTenants(uint32_t limit, CallOutcome& outcome) const {
    api::ListTenantsRequest request;
    request.set_limit(limit);
    impl_->traceRequest("ListTenantsRequest", request);
    api::ListTenantsResponse response;
    // No failure text is passed here, because the caller writes the line.
    const grpc::Status result = impl_->call(&api::TenantService::Stub::List, request, response);
    // Filled before the status check, so outcome describes successful calls as well.
    outcome = impl_->outcomeOf(result);
    if (!result.ok()) {
        return {};
    }
    return response;
}

}  // namespace qim::bridge::core
