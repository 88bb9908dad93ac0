/*
 * Puts the API token on outgoing gRPC calls. The factory keeps the token and, per call, builds an
 * interceptor with its own copy of it, which adds the header just before the initial metadata is
 * sent.
 */
#include "bridge/core/ChirpStackAuthInterceptor.h"

namespace qim::bridge::core {

ChirpStackAuthInterceptor::ChirpStackAuthInterceptor(std::string token, const foundation::AbsLogger& logger)
    : token_(std::move(token)), logger_(logger.createSubLogger("chirp/auth/interceptor", 0)) {}

ChirpStackAuthInterceptor::~ChirpStackAuthInterceptor() = default;

void ChirpStackAuthInterceptor::Intercept(grpc::experimental::InterceptorBatchMethods* methods) {
    if (methods->QueryInterceptionHookPoint(
            grpc::experimental::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
        methods->GetSendInitialMetadata()->insert({"authorization", "Bearer " + token_});
        if (logger_->isLevelEnabled(0)) {
            // The key only: the value is the API token.
            logger_->trace() << "Injected gRPC metadata: authorization";
        }
    }
    // Needed at each hook point, also where nothing was inserted: without it gRPC would hold the
    // call back.
    methods->Proceed();
}

ChirpStackAuthInterceptorFactory::ChirpStackAuthInterceptorFactory(std::string token,
                                                                   const foundation::AbsLogger& logger)
    : token_(std::move(token)), logger_(&logger) {}

ChirpStackAuthInterceptorFactory::~ChirpStackAuthInterceptorFactory() = default;

grpc::experimental::Interceptor* ChirpStackAuthInterceptorFactory::CreateClientInterceptor(
    grpc::experimental::ClientRpcInfo* /*info*/) {
    // gRPC takes ownership of the returned object and deletes it with the call's data.
    return new ChirpStackAuthInterceptor(token_, *logger_);
}

}  // namespace qim::bridge::core
