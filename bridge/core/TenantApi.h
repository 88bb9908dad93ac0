#pragma once

#include <grpcpp/support/status_code_enum.h>

#include <cstdint>
#include <memory>

#include "api/tenant.pb.h"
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

    // An empty response when the call failed (logged); status, when given, receives the call's code.
    api::ListTenantsResponse getTenants(uint32_t limit, grpc::StatusCode* status = nullptr) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qim::bridge::core
