/*
 * Gives REST services their shared handling of requests and answers. A request's DevEUI and JSON
 * body are checked here and come back as empty optionals when unusable, so a route decides on its
 * answer itself. Errors get one JSON shape, and a finished response can be turned into a download.
 * Complaints about client input go through the tallied logger, which wraps the service's own.
 */
#include "apps/panel-server/shell/AbsApiService.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "apps/panel-server/models/AbsResultModel.h"
#include "apps/panel-server/models/ServerErrorData.h"
#include "apps/panel-server/shell/GlobalManager.h"
#include "foundation/logger/LogLevel.h"
#include "foundation/util/StringUtil.h"

namespace qim::panel {

// The tallied logger is built from *logger, so logger must stay declared before clientLogger in
// the class.
AbsApiService::AbsApiService(const std::string& name, const foundation::AbsLogger& parentLogger)
    : logger(parentLogger.createSubLogger(name, foundation::LogLevel::TRACE)),
      clientLogger(*logger),
      confManager(GlobalManager::GetInstance().getConfManager()) {}

AbsApiService::~AbsApiService() = default;

void AbsApiService::clientMistake(const std::string& kind, const std::string& line) const {
    clientLogger.tell(kind, foundation::LogLevel::WARN, line);
}

std::optional<DevEuiType> AbsApiService::pathDevEui(const HttpRequest& request) const {
    // A missing parameter is validated as an empty text and so ends in the same warning as a
    // malformed one.
    auto devEui = DevEuiType::Validate(request.pathParam("devEui").value_or(""));
    if (!devEui) {
        // Not the segment itself: a client chooses its length and its characters.
        clientMistake("malformed DevEUI", "A path's DevEUI is not 16 hexadecimal digits");
    }
    return devEui;
}

std::optional<foundation::JsonValue> AbsApiService::ObjectBody(const HttpRequest& request) {
    auto json = foundation::JsonValue::Parse(request.body);
    if (!json.isValid() || json.type() != foundation::JsonType::Object) {
        return std::nullopt;
    }
    return json;
}

RestResponse AbsApiService::ServerError(int status, const std::string& message) {
    if (status >= 500 && status <= 599) {
        return ServerErrorData(status, message).ToResponse();
    }
    // The same body for a client's mistake, which a client may repeat at will: no line of its own.
    return RestResponse::Json(status, ToJsonText(nlohmann::json{{"code", status}, {"message", message}}));
}

namespace {
// Removes each header of that name, whatever its case, and does nothing when there is none.
void EraseHeader(RestResponse& response, const std::string& name) {
    auto& headers = response.headers;
    headers.erase(std::remove_if(
                      headers.begin(), headers.end(),
                      [&](const auto& h) { return foundation::StringUtil::EqualsIgnoreCase(h.first, name); }),
                  headers.end());
}
}  // namespace

void AbsApiService::setAttachmentHeaders(RestResponse& response, const std::string& contentType,
                                         const std::string& fileName) const {
    EraseHeader(response, "Content-Type");
    response.contentType = contentType;
    // emplace_back only appends, so without this a second call would leave two Content-Disposition
    // headers.
    EraseHeader(response, "Content-Disposition");
    response.headers.emplace_back(
        "Content-Disposition",
        foundation::StringUtil::Join(
            {"attachment", foundation::StringUtil::Join({"filename", fileName}, "=")}, "; "));
}

}  // namespace qim::panel
