#pragma once

#include <grpcpp/support/status_code_enum.h>

#include <cstdint>
#include <memory>
#include <string>

#include "api/application.pb.h"
#include "bridge/core/CallOutcome.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace grpc {
class Channel;
}

namespace qim::bridge::core {

class ChirpStackManager;

// Typed access to "/api.ApplicationService".
class ApplicationApi {
public:
    ApplicationApi(std::shared_ptr<grpc::Channel> channel, const foundation::AbsLogger& parentLogger,
                   const ChirpStackManager& connection);
    virtual ~ApplicationApi();
    ApplicationApi(const ApplicationApi&) = delete;
    ApplicationApi& operator=(const ApplicationApi&) = delete;

    // An empty response when the call failed (logged); status, when given, receives the call's code.
    api::ListApplicationsResponse getApplications(uint32_t limit, const std::string& tenantId,
                                                  grpc::StatusCode* status = nullptr) const;
    // The same without a line: the caller writes the failure, from outcome.
    api::ListApplicationsResponse getApplications(uint32_t limit, const std::string& tenantId,
                                                  CallOutcome& outcome) const;
    // A response without id when the call failed (logged).
    api::CreateApplicationResponse createApplication(const std::string& name, const std::string& description,
                                                     const std::string& tenantId) const;
    // The same without a line: the caller writes the failure, from outcome.
    api::CreateApplicationResponse createApplication(const std::string& name, const std::string& description,
                                                     const std::string& tenantId, CallOutcome& outcome) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qim::bridge::core
