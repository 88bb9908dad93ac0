#pragma once

#include <grpcpp/support/client_interceptor.h>

#include <memory>
#include <string>

#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::bridge::core {

// Puts "authorization: Bearer <token>" into the initial metadata of the call it belongs to.
class ChirpStackAuthInterceptor : public grpc::experimental::Interceptor {
public:
    ChirpStackAuthInterceptor(std::string token, const foundation::AbsLogger& logger);
    ~ChirpStackAuthInterceptor() override;
    ChirpStackAuthInterceptor(const ChirpStackAuthInterceptor&) = delete;
    ChirpStackAuthInterceptor& operator=(const ChirpStackAuthInterceptor&) = delete;

    void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override;

private:
    std::string token_;
    std::shared_ptr<logger::SubLoggerHelper> logger_;
};

// Gives every call of the channel its own ChirpStackAuthInterceptor. The logger must outlive the channel.
class ChirpStackAuthInterceptorFactory : public grpc::experimental::ClientInterceptorFactoryInterface {
public:
    ChirpStackAuthInterceptorFactory(std::string token, const foundation::AbsLogger& logger);
    ~ChirpStackAuthInterceptorFactory() override;
    ChirpStackAuthInterceptorFactory(const ChirpStackAuthInterceptorFactory&) = delete;
    ChirpStackAuthInterceptorFactory& operator=(const ChirpStackAuthInterceptorFactory&) = delete;

    grpc::experimental::Interceptor* CreateClientInterceptor(
        grpc::experimental::ClientRpcInfo* info) override;

private:
    std::string token_;
    const foundation::AbsLogger* logger_;
};

}  // namespace qim::bridge::core
