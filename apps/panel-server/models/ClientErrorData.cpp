/*
 * Builds the client errors a REST call can answer with. Each factory fixes one HTTP status, and
 * the constructor it picks decides the form: the one with a code and source gives a JSON body, the
 * one without marks the error as bodyless. ToResponse reads that mark alone.
 */
#include "apps/panel-server/models/ClientErrorData.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace qim::panel {

ClientErrorData::ClientErrorData(int httpCode, int code, std::string source, std::string message)
    : httpCode_(httpCode),
      bodyless_(false),
      code_(code),
      source_(std::move(source)),
      message_(std::move(message)) {}

// The message stays available through message() but is never sent; code_ still gets a value, so
// ToJson works on these errors too.
ClientErrorData::ClientErrorData(int httpCode, std::string message)
    : httpCode_(httpCode), bodyless_(true), code_(ClientErrorCode::Generic), message_(std::move(message)) {}

ClientErrorData ClientErrorData::BadRequest(int code, std::string source, std::string message) {
    return ClientErrorData(400, code, std::move(source), std::move(message));
}

ClientErrorData ClientErrorData::Unauthorized(std::string message) {
    return ClientErrorData(401, std::move(message));
}

ClientErrorData ClientErrorData::Forbidden(std::string message) {
    return ClientErrorData(403, std::move(message));
}

ClientErrorData ClientErrorData::NotFound(std::string message) {
    return ClientErrorData(404, std::move(message));
}

ClientErrorData ClientErrorData::Conflict(std::string message) {
    return ClientErrorData(409, std::move(message));
}

nlohmann::json ClientErrorData::ToJson() const {
    return {{"code", code_}, {"source", source_}, {"message", message_}};
}

RestResponse ClientErrorData::ToResponse() const {
    if (bodyless_) {
        return RestResponse::Empty(httpCode_);
    }
    return RestResponse::Json(httpCode_, ToJsonText(ToJson()));
}

}  // namespace qim::panel
