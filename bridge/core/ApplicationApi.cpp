/*
 * Lists and creates applications through ChirpStack's gRPC application service. The public methods
 * fill a protobuf request, trace it, and hand the matching stub method to the shared client base,
 * which makes the call and gives back a grpc::Status. The overloads differ in how a failure is
 * reported: one kind passes a message prefix to call(), the other passes none and fills a
 * CallOutcome instead. In both kinds a failed call yields a default-constructed response, so a
 * partly filled one does not reach the caller.
 */
#include "bridge/core/ApplicationApi.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "api/application.grpc.pb.h"
#include "bridge/core/ChirpStackManager.h"
#include "bridge/core/ChirpStackServiceClient.h"

namespace qim::bridge::core {

namespace {

// Shared by both createApplication overloads so that they send the same request.
// mutable_application() makes the nested message on first use and returns that same one
// afterwards, so the three fields land in one application.
api::CreateApplicationRequest CreateRequest(const std::string& name, const std::string& description,
                                            const std::string& tenantId) {
    api::CreateApplicationRequest request;
    request.mutable_application()->set_name(name);
    request.mutable_application()->set_description(description);
    request.mutable_application()->set_tenant_id(tenantId);
    return request;
}

}  // namespace

// Defined here so that the header needs neither the generated gRPC stub nor the client template.
struct ApplicationApi::Impl : ChirpStackServiceClient<api::ApplicationService::Stub> {
    using ChirpStackServiceClient::ChirpStackServiceClient;
};

ApplicationApi::ApplicationApi(std::shared_ptr<grpc::Channel> channel,
                               const foundation::AbsLogger& parentLogger, const ChirpStackManager& connection)
    : impl_(new Impl(api::ApplicationService::NewStub(channel), parentLogger.createSubLogger("appApi", 0),
                     connection, {foundation::LogLevel::WARN, false})) {}

// Defaulted here, where Impl is complete: unique_ptr needs the full type to delete it, and the
// header just declares it.
ApplicationApi::~ApplicationApi() = default;

api::ListApplicationsResponse ApplicationApi::getApplications(uint32_t limit, const std::string& tenantId,
                                                              grpc::StatusCode* status) const {
    api::ListApplicationsRequest request;
    request.set_limit(limit);
    request.set_tenant_id(tenantId);
    impl_->traceRequest("ListApplicationsRequest", request);
    api::ListApplicationsResponse response;
    const grpc::Status result =
        impl_->call(&api::ApplicationService::Stub::List, request, response, "Failed to get applications: ");
    // Written on success too: an empty list and a failed call can return the same response, and
    // the code tells them apart.
    if (status != nullptr) {
        *status = result.error_code();
    }
    if (!result.ok()) {
        return {};
    }
    return response;
}

api::ListApplicationsResponse ApplicationApi::getApplications(uint32_t limit, const std::string& tenantId,
                                                              CallOutcome& outcome) const {
    api::ListApplicationsRequest request;
    request.set_limit(limit);
    request.set_tenant_id(tenantId);
    impl_->traceRequest("ListApplicationsRequest", request);
    api::ListApplicationsResponse response;
    const grpc::Status result = impl_->call(&api::ApplicationService::Stub::List, request, response);
    // Set before the status is tested, so outcome is also overwritten on success and holds nothing
    // from an earlier call.
    outcome = impl_->outcomeOf(result);
    if (!result.ok()) {
        return {};
    }
    return response;
}

api::CreateApplicationResponse ApplicationApi::createApplication(const std::string& name,
                                                                 const std::string& description,
                                                                 const std::string& tenantId) const {
    const api::CreateApplicationRequest request = CreateRequest(name, description, tenantId);
    impl_->traceRequest("CreateApplicationRequest", request);
    api::CreateApplicationResponse response;
    const grpc::Status result = impl_->call(&api::ApplicationService::Stub::Create, request, response,
                                            "Failed to create application: ");
    if (!result.ok()) {
        return {};
    }
    return response;
}

api::CreateApplicationResponse ApplicationApi::createApplication(const std::string& name,
                                                                 const std::string& description,
                                                                 const std::string& tenantId,
                                                                 CallOutcome& outcome) const {
    const api::CreateApplicationRequest request = CreateRequest(name, description, tenantId);
    impl_->traceRequest("CreateApplicationRequest", request);
    api::CreateApplicationResponse response;
    const grpc::Status result = impl_->call(&api::ApplicationService::Stub::Create, request, response);
    outcome = impl_->outcomeOf(result);
    if (!result.ok()) {
        return {};
    }
    return response;
}

}  // namespace qim::bridge::core
