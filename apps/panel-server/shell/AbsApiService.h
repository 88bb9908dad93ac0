#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/panel-server/models/HexType.h"
#include "apps/panel-server/models/RestResponse.h"
#include "apps/panel-server/shell/Gates.h"
#include "apps/panel-server/shell/HttpRequest.h"
#include "foundation/base/NotCopiableNotMovable.h"
#include "foundation/conf/ConfManager.h"
#include "foundation/logger/SubLoggerHelper.h"
#include "foundation/logger/TalliedLogger.h"
#include "foundation/util/JsonValue.h"

namespace qim::panel {

// The routes a service declares under /api/v1, each with the gates it lists.
class ApiRoutes {
public:
    struct Route {
        std::string method;
        std::string path;  // relative to /api/v1, beginning with "/"; parameters written ":name"
        RouteGates gates;
        HttpHandler handler;
    };

    void add(std::string method, std::string path, RouteGates gates, HttpHandler handler) {
        routes_.push_back(Route{std::move(method), std::move(path), gates, std::move(handler)});
    }
    const std::vector<Route>& routes() const { return routes_; }

private:
    std::vector<Route> routes_;
};

// Base of the REST services: a holder of routes with a logger named after the service (below the HTTP
// server's logger) and the configuration store. Services keep no state that changes after start-up.
class AbsApiService : public foundation::NotCopiableNotMovable {
public:
    AbsApiService(const std::string& name, const foundation::AbsLogger& parentLogger);
    virtual ~AbsApiService();

    virtual void registerRoutes(ApiRoutes& v1) const = 0;

    // Makes the answer a file download: Content-Type replaced, Content-Disposition "attachment;
    // filename=<fileName>" with the name as given.
    void setAttachmentHeaders(RestResponse& response, const std::string& contentType,
                              const std::string& fileName) const;

    // The body as one JSON object (white space around it allowed); empty when the body is not JSON or
    // is JSON but no object (a number, null, a text, a list), which the models' member lookups would
    // throw for.
    static std::optional<foundation::JsonValue> ObjectBody(const HttpRequest& request);
    // The body as one JSON object, read into the model; empty when the body is no JSON object or the
    // model refuses it (the model logs why).
    template <class Model>
    static std::optional<Model> ReadBody(const HttpRequest& request, const foundation::AbsLogger& logger) {
        const auto json = ObjectBody(request);
        if (!json) {
            return std::nullopt;
        }
        try {
            return Model::FromJsonObject(*json, logger);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    static RestResponse Json(int status, const std::string& text) { return RestResponse::Json(status, text); }
    // A ServerErrorData body {"code": status, "message"} with that status (of any class: a 4xx one is a
    // client's mistake, logged by the route if at all).
    static RestResponse ServerError(int status, const std::string& message);

protected:
    // A client's mistake (a malformed id, an unknown one): WARN through clientLogger, one line of a kind
    // (a text of the program) per 10 s at most, with the count.
    void clientMistake(const std::string& kind, const std::string& line) const;
    // The path parameter "devEui"; empty, after a tallied warning, when it is not 16 hexadecimal digits.
    std::optional<DevEuiType> pathDevEui(const HttpRequest& request) const;

    std::shared_ptr<logger::SubLoggerHelper> logger;
    // The logger for what a client's request makes a reader say, every request if it likes (a query
    // parameter that is no number, an archive that is no archive): at most WARN, a line per kind at most
    // every 10 s with the count.
    const logger::TalliedLogger clientLogger;
    const foundation::ConfManager& confManager;
};

}  // namespace qim::panel
