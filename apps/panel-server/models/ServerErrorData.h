#pragma once

#include <string>

#include "apps/panel-server/models/AbsResultModel.h"
#include "apps/panel-server/models/RestResponse.h"

namespace qim::panel {

// A failure on the appliance's side: {"code": status, "message"}, always sent with its body.
class ServerErrorData : public AbsResultModel {
public:
    // A status outside 500..599 is kept as given; the root logger gets the WARN line "ServerErrorData
    // created with invalid HTTP code: <status>".
    ServerErrorData(int httpCode, std::string message);

    int httpCode() const { return httpCode_; }
    const std::string& message() const { return message_; }

    nlohmann::json ToJson() const override;
    RestResponse ToResponse() const;

private:
    int httpCode_;
    std::string message_;
};

}  // namespace qim::panel
