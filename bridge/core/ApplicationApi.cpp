#include "bridge/core/ApplicationApi.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "api/application.grpc.pb.h"
#include "bridge/core/ChirpStackManager.h"

namespace qim::bridge::core {

struct ApplicationApi::Impl {
    std::unique_ptr<api::ApplicationService::Stub> stub;
    std::shared_ptr<logger::SubLoggerHelper> logger;
    const ChirpStackManager* connection;
};

ApplicationApi::ApplicationApi(std::shared_ptr<grpc::Channel> channel,
                               const foundation::AbsLogger& parentLogger, const ChirpStackManager& connection)
    : impl_(new Impl{api::ApplicationService::NewStub(channel), parentLogger.createSubLogger("appApi", 0),
                     &connection}) {}

ApplicationApi::~ApplicationApi() = default;

api::ListApplicationsResponse ApplicationApi::getApplications(uint32_t limit, const std::string& tenantId,
                                                              grpc::StatusCode* status) const {
    grpc::ClientContext context;
    impl_->connection->prepareCall(context);
    api::ListApplicationsRequest request;
    request.set_limit(limit);
    request.set_tenant_id(tenantId);
    if (impl_->logger->isLevelEnabled(0)) {
        impl_->logger->trace() << "ListApplicationsRequest: " << request.DebugString();
    }
    api::ListApplicationsResponse response;
    const grpc::Status result = impl_->stub->List(&context, request, &response);
    if (status != nullptr) {
        *status = result.error_code();
    }
    if (!result.ok()) {
        impl_->logger->warn() << "Failed to get applications: "
                              << impl_->connection->withoutSecret(result.error_message());
        return {};
    }
    return response;
}

api::CreateApplicationResponse ApplicationApi::createApplication(const std::string& name,
                                                                 const std::string& description,
                                                                 const std::string& tenantId) const {
    grpc::ClientContext context;
    impl_->connection->prepareCall(context);
    api::CreateApplicationRequest request;
    request.mutable_application()->set_name(name);
    request.mutable_application()->set_description(description);
    request.mutable_application()->set_tenant_id(tenantId);
    if (impl_->logger->isLevelEnabled(0)) {
        impl_->logger->trace() << "CreateApplicationRequest: " << request.DebugString();
    }
    api::CreateApplicationResponse response;
    const grpc::Status result = impl_->stub->Create(&context, request, &response);
    if (!result.ok()) {
        impl_->logger->warn() << "Failed to create application: "
                              << impl_->connection->withoutSecret(result.error_message());
        return {};
    }
    return response;
}

}  // namespace qim::bridge::core
