#pragma once

#include <grpcpp/support/status_code_enum.h>

#include <string>

namespace qim::bridge::core {

// How a ChirpStack call ended, for a caller that writes the failure line itself (the connection's start,
// whose fatal line names the failure): the status code and the error text without the API token.
struct CallOutcome {
    grpc::StatusCode code = grpc::StatusCode::OK;
    std::string message;
};

}  // namespace qim::bridge::core
