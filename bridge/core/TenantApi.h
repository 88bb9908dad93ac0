#pragma once

#include <grpcpp/support/status_code_enum.h>

#include <cstdint>
#include <memory>

#include "api/tenant.pb.h"
#include "bridge/core/CallOutcome.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace grpc {
class Channel;
}

namespace qim::bridge::core {

class ChirpStackManager;

// Typed access to "/api.TenantService".
class TenantApi {
public:
    TenantApi(std::shared_ptr<grpc::Channel> channel, const foundation::AbsLogger& parentLogger,
              const ChirpStackManager& connection);
    virtual ~TenantApi();
    TenantApi(const TenantApi&) = delete;
    TenantApi& operator=(const TenantApi&) = delete;

    // An empty response when the call failed (logged); status, when given, receives the call's code.
    api::ListTenantsResponse getTenants(uint32_t limit, grpc::StatusCode* status = nullptr) const;
    // The same without a line: the caller writes the failure, from outcome.
    api::ListTenantsResponse getTenants(uint32_t limit, CallOutcome& outcome) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qim::bridge::core
