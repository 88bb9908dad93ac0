/*
 * Turns a status and a message into a JSON response, with the same status used for the HTTP answer
 * and the body's "code".
 */
#include "apps/panel-server/models/ServerErrorData.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "apps/panel-server/models/RootLogger.h"

namespace qim::panel {

ServerErrorData::ServerErrorData(int httpCode, std::string message)
    : httpCode_(httpCode), message_(std::move(message)) {
    // The check only logs: a 404 given here is still sent as 404.
    if (httpCode_ < 500 || httpCode_ > 599) {
        RootLogger::Get()->warn("ServerErrorData created with invalid HTTP code: " +
                                std::to_string(httpCode_));
    }
}

nlohmann::json ServerErrorData::ToJson() const { return {{"code", httpCode_}, {"message", message_}}; }

RestResponse ServerErrorData::ToResponse() const {
    return RestResponse::Json(httpCode_, ToJsonText(ToJson()));
}

}  // namespace qim::panel
