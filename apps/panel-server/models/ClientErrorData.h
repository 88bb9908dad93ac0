#pragma once

#include <string>

#include "apps/panel-server/models/AbsResultModel.h"
#include "apps/panel-server/models/ClientErrorCode.h"
#include "apps/panel-server/models/RestResponse.h"

namespace qim::panel {

// A request the client must change (400, 401, 403, 404, 409): {"code", "source", "message"}, or only the
// status for the status-only errors.
class ClientErrorData : public AbsResultModel {
public:
    ClientErrorData(int httpCode, int code, std::string source, std::string message);
    // A status-only error: code Generic, empty source, no body in the response.
    ClientErrorData(int httpCode, std::string message);

    static ClientErrorData BadRequest(int code, std::string source, std::string message);
    static ClientErrorData Unauthorized(std::string message);
    static ClientErrorData Forbidden(std::string message);
    static ClientErrorData NotFound(std::string message);
    static ClientErrorData Conflict(std::string message);

    int httpCode() const { return httpCode_; }
    bool bodyless() const { return bodyless_; }
    int code() const { return code_; }
    const std::string& source() const { return source_; }
    const std::string& message() const { return message_; }

    nlohmann::json ToJson() const override;
    // Status-only errors: the status alone, no body and no Content-Type; the others: the JSON body.
    RestResponse ToResponse() const;

private:
    int httpCode_;
    bool bodyless_;
    int code_;
    std::string source_;
    std::string message_;
};

}  // namespace qim::panel
