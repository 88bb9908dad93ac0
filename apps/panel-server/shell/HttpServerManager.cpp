/*
 * Builds the panel's HTTP server from the services' routes and answers whatever their handlers
 * throw. init() collects the routes, wraps each in guarded(), works out its body cap and worker
 * pool, fills the server settings and creates the server; run() then starts it, and returns false
 * if init() has not been called. A request passes the token gate, the password gate, the
 * ChirpStack check and the write order before its handler, and served() may turn a failed answer
 * into a 503. The route tables here hold paths without the prefix, so paths from the server lose
 * it before they are looked up.
 */
#include "apps/panel-server/shell/HttpServerManager.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "apps/panel-server/models/ClientErrorData.h"
#include "apps/panel-server/models/ServerErrorData.h"
#include "apps/panel-server/services/ApiServices.h"
#include "apps/panel-server/services/ChirpStackAvailability.h"
#include "apps/panel-server/services/SensorsManager.h"
#include "apps/panel-server/shell/BadRequestError.h"
#include "apps/panel-server/shell/FwUpdateManager.h"
#include "apps/panel-server/shell/GlobalManager.h"
#include "apps/panel-server/shell/SimulatedCrash.h"
#include "apps/panel-server/shell/WebSocketManager.h"
#include "foundation/logger/LogLevel.h"
#include "foundation/logger/LoggerManager.h"

namespace qim::panel {

namespace {

constexpr const char* kPrefix = "/api/v1";
constexpr const char* kListenVariable = "GW_HTTP_LISTEN";
constexpr const char* kFirmwareUploadPath = "/firmware/update";

// A value outside 0 to 6 is not clamped: 7 gives the fallback, not 6, and so does an absent one. 0
// is in range and is kept.
int InRange(std::optional<int> value, int fallback) {
    return value && *value >= 0 && *value <= 6 ? *value : fallback;
}

// A row applies on an exact match of method and path, the path written without the prefix. init()
// logs an error for a row that matches no registered route.
struct RouteBodyLimit {
    const char* method;
    const char* path;
    std::uint64_t bytes;
};
// The routes whose body is no JSON or CSV text of ordinary size.
constexpr RouteBodyLimit kBodyLimits[] = {
    {"POST", "/login", HttpServerManager::kMaxLoginBodyBytes},
    {"POST", kFirmwareUploadPath, HttpServerManager::kMaxRequestBodyBytes},
    {"POST", "/sensors-profiles/import/zip", HttpServerManager::kMaxZipBodyBytes},
};

}  // namespace

// Members are built in the order the header declares them: logger_ must stay ahead of uncaught_,
// early_, trafficLogger_ and crowLogsHandler_, which all take *logger_. A missing or out-of-range
// verbosity becomes 3 for the Crow logs and 1 for the traffic log.
HttpServerManager::HttpServerManager(const foundation::ConfManager& conf,
                                     const logger::LoggerManager& loggers, WebSocketManager& webSocket)
    : webSocket_(webSocket),
      crowLogVerbosity_(InRange(conf.getOptionalValue(conf.crowLogsVerbosity), 3)),
      logger_(loggers.createSubLogger("http", foundation::LogLevel::TRACE)),
      trafficLogger_(std::make_shared<logger::TrafficLogger>(
          *logger_, std::vector<std::string>{"http"},
          InRange(conf.getOptionalValue(conf.logsTrafficVerbosity), 1))),
      crowLogsHandler_(std::make_shared<CrowLogsHandler>(*logger_, crowLogVerbosity_)) {}

// The run ends while the loggers and services still exist; the route handlers hold this and use
// both. Without an init() it does nothing.
HttpServerManager::~HttpServerManager() { stop(); }

// Splits at the last colon, so "[::1]:8080" gives "[::1]" and 8080. ":80" and "host:" are refused
// for an empty half; the host's own form is not checked here.
std::optional<HttpServerManager::Listen> HttpServerManager::ParseListen(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) {
        return std::nullopt;
    }
    const std::string port = text.substr(colon + 1);
    // These two checks keep std::stoi from throwing: what is left is one to five digits, at most
    // 99999. They also refuse "+80" and " 80", which stoi would take.
    if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5) {
        return std::nullopt;
    }
    const int number = std::stoi(port);
    // Must come before the cast below: 65536 would wrap to 0 as a 16-bit number.
    if (number < 1 || number > 65535) {
        return std::nullopt;
    }
    return Listen{text.substr(0, colon), static_cast<std::uint16_t>(number)};
}

// The method counts too: POST /login gets 4096 bytes, GET /login the default 1 MiB.
std::uint64_t HttpServerManager::BodyLimit(const std::string& method, const std::string& path) {
    for (const auto& limit : kBodyLimits) {
        if (method == limit.method && path == limit.path) {
            return limit.bytes;
        }
    }
    return kMaxJsonBodyBytes;
}

HttpServerManager::Listen HttpServerManager::listen() const {
    // Being static, the variable is read on the first call, so init() and run() work from the same
    // text. The parse is repeated on each call, and a malformed value is logged each time.
    static const char* const kSetting = std::getenv(kListenVariable);
    const Listen fallback{"0.0.0.0", 18080};
    if (kSetting == nullptr) {
        return fallback;
    }
    const auto parsed = ParseListen(kSetting);
    if (!parsed) {
        logger_->error() << kListenVariable << " is not HOST:PORT, listening on the default address";
        return fallback;
    }
    return *parsed;
}

// To be called from inside a catch block only: the bare throw raises the current exception again
// to sort it by type, and with none in flight it would end the process.
RestResponse HttpServerManager::onException() const {
    try {
        throw;
    } catch (const BadRequestError& e) {
        // A request the route cannot read: the client's doing, at WARN.
        uncaught_.log(foundation::LogLevel::WARN,
                      std::string("An uncaught bad request occurred: ") + e.what());
        return ServerErrorData(400, std::string("Internal error: ") + e.what()).ToResponse();
    } catch (const SimulatedCrash& e) {
        // The crash route, which a tester calls as often as they like: at WARN too.
        uncaught_.log(foundation::LogLevel::WARN, std::string("An uncaught exception occurred: ") + e.what());
        return ServerErrorData(500, std::string("Internal error: ") + e.what()).ToResponse();
    } catch (const std::exception& e) {
        // A fault of ours, which a client may still meet with every request: tallied too.
        const std::string line = std::string("An uncaught exception occurred: ") + e.what();
        // The whole line is also the tally's kind, so faults with different messages are counted
        // apart, while thrown objects of unknown type share one kind.
        uncaught_.tell(line, foundation::LogLevel::ERROR, line);
        return ServerErrorData(500, std::string("Internal error: ") + e.what()).ToResponse();
    } catch (...) {
        uncaught_.tell("unknown", foundation::LogLevel::ERROR, "An uncaught unknown object has been thrown");
        return ServerErrorData(500, "Internal error").ToResponse();
    }
}

// Compares registered patterns, not request URLs: PUT "/sensors/:devEui" is a WriteOrder, but the
// same path with a real id in it would fall through to ChirpStack.
HttpServerManager::SensorsNeed HttpServerManager::SensorsNeedOf(const std::string& method,
                                                                const std::string& path) {
    // A plain text prefix, so "/sensors-profiles" and everything under it pass this test as well.
    if (path.rfind("/sensors", 0) != 0) {
        return SensorsNeed::None;
    }
    if ((method == "POST" && path == "/sensors") ||
        ((method == "PUT" || method == "DELETE") && path == "/sensors/:devEui")) {
        return SensorsNeed::WriteOrder;
    }
    if ((method == "POST" && (path == "/sensors-profiles" || path == "/sensors-profiles/import/zip")) ||
        ((method == "PUT" || method == "DELETE") && path == "/sensors-profiles/:id")) {
        return SensorsNeed::ProfileWriteOrder;
    }
    return SensorsNeed::ChirpStack;
}

bool HttpServerManager::OnWorker(const std::string& method, const std::string& path) {
    static constexpr std::pair<const char*, const char*> kLong[] = {
        {"GET", "/time"},
        {"POST", "/time"},
        {"GET", "/time/timezones"},
        {"GET", "/modbus/register-values/export/csv"},
        {"GET", "/network-msgs/export/csv"},
        {"GET", "/uplinks"},
        {"GET", "/downlinks"},
        {"POST", "/downlinks"},
        {"POST", "/clear-network-msgs"},
    };
    // Sensor and profile routes need no row in the table: a new route under "/sensors" goes to the
    // route workers by itself. Any other slow route has to be added above.
    return SensorsNeedOf(method, path) != SensorsNeed::None ||
           std::any_of(std::begin(kLong), std::end(kLong),
                       [&](const auto& route) { return method == route.first && path == route.second; });
}

// Neither route is in OnWorker's table or under "/sensors", so no route is flagged for both pools.
bool HttpServerManager::OnPasswordWorker(const std::string& method, const std::string& path) {
    return (method == "POST" && path == "/login") || (method == "PUT" && path == "/users/me/password");
}

namespace {

// The answer of a route that cannot be served yet, with when to ask again.
RestResponse NotYet(int status, const std::string& message) {
    RestResponse response =
        RestResponse::Json(status, nlohmann::json{{"code", status}, {"message", message}}.dump());
    // The 409 of a refused write carries this header too, not just the 503.
    response.headers.emplace_back("Retry-After", std::to_string(ChirpStackAvailability::kRetryAfterSeconds));
    return response;
}

// The route's answer; a failure that met ChirpStack silent is its absence, never the request's fault: 503
// with the reason and when to ask again. A server failure keeps what its answer says (what was kept, what
// was done), the reason added to its message; a refusal of the request is replaced.
RestResponse served(const HttpHandler& handler, const HttpRequest& request) {
    // Has to precede the handler: SilenceMet() is asked after it, and the two calls bracket one
    // request.
    ChirpStackAvailability::BeginRequest();
    RestResponse response = handler(request);
    // A success stands even if ChirpStack was silent on the way, and a 503 the route made itself
    // keeps its own text.
    if (response.status < 400 || response.status == 503) {
        return response;
    }
    const auto why = ChirpStackAvailability::SilenceMet();
    if (!why) {
        return response;
    }
    // A 404 met with silence becomes a 503, since the thing may well exist. An answer with a
    // source is replaced too: the merge below works on the text in body.
    if (response.status < 500 || response.source) {
        return NotYet(503, *why);
    }
    // With false as the last argument a malformed body gives a discarded value instead of an
    // exception; it is no object, so the next test catches it.
    nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
    if (!body.is_object()) {
        return NotYet(503, *why);
    }
    const auto message = body.find("message");
    // "Import failed" with the reason "no answer" becomes "Import failed (no answer)". A missing,
    // empty or non-text message becomes the reason alone.
    body["message"] = message != body.end() && message->is_string() && !message->get<std::string>().empty()
                          ? message->get<std::string>() + " (" + *why + ")"
                          : *why;
    if (body.contains("code")) {
        body["code"] = 503;
    }
    // Starting from NotYet gives the 503 status and Retry-After; of the first answer only the
    // merged body is carried over, not its headers.
    RestResponse refused = NotYet(503, *why);
    refused.body = body.dump();
    return refused;
}

}  // namespace

// Called once per route by init(). The returned handler owns copies of both gates and of the
// route's handler, but holds this by pointer, so the manager must outlive the server's run.
HttpHandler HttpServerManager::guarded(RouteGates gates, SensorsNeed need, HttpHandler handler) const {
    GlobalManager& global = GlobalManager::GetInstance();
    const AuthCheckMiddleware auth(*logger_, global.getJwtManager());
    const NeedPwdUpdateMiddleware pwd(*logger_, global.getAuthManager());
    // The server library closes the connection without an answer when a handler throws, so the gates
    // and the route run inside one handler that answers every exception.
    return [this, gates, need, auth, pwd,
            handler = std::move(handler)](const HttpRequest& request) -> RestResponse {
        try {
            if (gates != RouteGates::None) {
                if (auto refusal = auth.check(request)) {
                    return *refusal;
                }
            }
            // Comes after the token gate, so a caller without a valid token gets that refusal and
            // learns nothing of the password's state.
            if (gates == RouteGates::AuthAndPwdUpdate) {
                if (auto refusal = pwd.check(request)) {
                    return *refusal;
                }
            }
            if (need == SensorsNeed::None) {
                // Some of them call ChirpStack too (downlinks, the register map): its absence is told.
                return served(handler, request);
            }
            GlobalManager& manager = GlobalManager::GetInstance();
            // Asked before the write order, so a write sent while ChirpStack is unavailable gets
            // 503 even if a replace import runs as well.
            if (auto why = manager.getChirpStackAvailability().refusal()) {
                early_.tell("answered 503", foundation::LogLevel::INFO,
                            "Sensor and profile requests are answered 503: " + *why);
                return NotYet(503, *why);
            }
            // Routes with plain ChirpStack need skip this block, so reads go on during a replace
            // import. The two write kinds differ only in the wording of the 409.
            if (need == SensorsNeed::WriteOrder || need == SensorsNeed::ProfileWriteOrder) {
                // Held until the answer is made: a replace that starts meanwhile waits for it.
                const auto order = manager.getSensorsManager().singleWrite();
                if (!order) {
                    early_.tell("refused write", foundation::LogLevel::WARN,
                                "Sensor and profile writes are refused while a sensors replace import runs.");
                    return NotYet(409, need == SensorsNeed::WriteOrder
                                           ? "A sensors replace import runs: this sensor change is refused, "
                                             "send it again once the import is over"
                                           : "A sensors replace import runs: this sensor profile change is "
                                             "refused, send it again once the import is over");
                }
                return served(handler, request);
            }
            return served(handler, request);
        } catch (...) {
            // Gates and availability checks are inside the try as well, so their exceptions get an
            // answer like the route's own.
            return onException();
        }
    };
}

// Creates everything but opens no port. The local route list ends with this call, which is why
// guarded() is given copies of the handlers.
bool HttpServerManager::init() {
    services_ = CreateApiServices(*logger_);
    ApiRoutes v1;
    for (const auto& service : services_) {
        service->registerRoutes(v1);
    }
    std::vector<HttpRoute> routes;
    for (const auto& route : v1.routes()) {
        // The prefix goes only into the registered path; the need, the cap and the worker flags
        // are looked up with the service's own path.
        routes.push_back(
            HttpRoute{route.method, kPrefix + route.path,
                      guarded(route.gates, SensorsNeedOf(route.method, route.path), route.handler),
                      BodyLimit(route.method, route.path), OnWorker(route.method, route.path),
                      OnPasswordWorker(route.method, route.path)});
    }
    // The cap table is matched by text, so a renamed route would quietly drop to the 1 MiB
    // default. The error line shows it; the start goes on.
    for (const auto& limit : kBodyLimits) {
        const bool known = std::any_of(v1.routes().begin(), v1.routes().end(), [&](const auto& route) {
            return route.method == limit.method && route.path == limit.path;
        });
        if (!known) {
            logger_->error() << "Body limit for a route that does not exist: " << limit.method << " "
                             << limit.path;
        }
    }
    const Listen where = listen();
    HttpServer::Settings settings;
    settings.address = where.address;
    settings.port = where.port;
    settings.threads = kThreads;
    // This is the 16 MiB for bodies held in memory, not the 256 MiB of a firmware bundle, which
    // goes through storeBody below.
    settings.maxBodyBytes = kMaxHeldBodyBytes;
    settings.maxHeaderBytes = kMaxHeaderBytes;
    settings.maxHeaderFields = kMaxHeaderFields;
    // "/api/v1/login" is looked up as "/login" and gets 4096 bytes; a path outside the prefix gets
    // 1 MiB. The server passes the path as requested, which matches because no path in the cap
    // table has a parameter.
    settings.routeBodyLimit = [](const std::string& method, const std::string& path) {
        return path.rfind(kPrefix, 0) == 0 ? BodyLimit(method, path.substr(std::strlen(kPrefix)))
                                           : kMaxJsonBodyBytes;
    };
    // A firmware bundle goes to its temporary file as it arrives, never into memory, its room reserved
    // from its headers on.
    settings.storeBody = [](const std::string& method, const std::string& path, std::uint64_t length,
                            std::optional<RestResponse>& refusal) -> std::shared_ptr<StoredBody> {
        // Null with no refusal set means the body is not stored in a file. bodyStored below makes
        // the same test, and the two must stay in step.
        if (method != "POST" || path != std::string(kPrefix) + kFirmwareUploadPath) {
            return nullptr;
        }
        std::optional<std::uint64_t> room;
        // Bound to the request's token: a password change while it arrives ends it at once.
        GlobalManager& global = GlobalManager::GetInstance();
        auto store = global.getFwUpdateManager().createUploadStore(length, room, &global.getJwtManager());
        // No store has two causes, told apart by room: unset, the free space could not be read
        // (507); set, the bundle is larger than the room named in the answer (413).
        if (!store && !room) {
            refusal = ServerErrorData(507,
                                      "The data partition's free space cannot be read: no firmware "
                                      "bundle is written there")
                          .ToResponse();
        } else if (!store) {
            refusal = ClientErrorData(413, ClientErrorCode::Generic, "Content-Length",
                                      "The firmware bundle of " + std::to_string(length) +
                                          " bytes does not fit the data partition: " + std::to_string(*room) +
                                          " bytes may be written there")
                          .ToResponse();
        }
        return store;
    };
    // No byte of a bundle reaches the disk before its token verifies, and none when the route would
    // refuse it anyway: an update running.
    settings.bodyStored = [](const std::string& method, const std::string& path) {
        return method == "POST" && path == std::string(kPrefix) + kFirmwareUploadPath;
    };
    settings.storedBodyCheck = [](const std::string&, const std::string&,
                                  std::uint64_t) -> std::optional<RestResponse> {
        if (GlobalManager::GetInstance().getFwUpdateManager().busy()) {
            return ClientErrorData::Conflict("A firmware update process is already in progress.")
                .ToResponse();
        }
        return std::nullopt;
    };
    settings.maxConnections = kMaxConnections;
    settings.maxConnectionsPerAddress = kMaxConnectionsPerAddress;
    // That is 262144 + 65536 + 128 x 96 = 339968 bytes. A JSON body near its 1 MiB cap is thus a
    // large request and takes one of the four places.
    settings.ordinaryRequestBytes = kOrdinaryRequestBytes;
    settings.maxLargeRequests = kMaxLargeRequests;
    settings.maxLargeRequestsPerAddress = kMaxLargeRequestsPerAddress;
    settings.maxPipelinedRequests = kMaxPipelinedRequests;
    settings.routeWorkers = kRouteWorkers;
    settings.routeWorkerShare = kRouteWorkerShare;
    settings.routeWorkerWait = kRouteWorkerWait;
    settings.passwordWorkers = kPasswordWorkers;
    // Every route taking a large body needs a token: the gate, which reads the headers before the
    // library, admits such a body only with one the routes' own gates take.
    {
        // The routes' gates' check, without their lines: the route checks (and logs) a token again.
        GlobalManager& global = GlobalManager::GetInstance();
        settings.credentialsVerify = [&jwt = global.getJwtManager(), &auth = global.getAuthManager()](
                                         const std::string& authorization) -> std::optional<std::string> {
            const auto token = AuthCheckMiddleware::BearerToken(authorization);
            auto grant = token ? jwt.verify(*token, false) : std::nullopt;
            // A pending password change refuses the token here just as the password gate would, so
            // no large body is taken in for a route that would turn it away.
            if (!grant || auth.isPwdChangeRequired()) {
                return std::nullopt;
            }
            // The holder is the text verify() made from the token's id or signature; it tells one
            // token from another.
            return std::move(grant->holder);
        };
        settings.missingCredentials = ClientErrorData::Unauthorized("No authentication").ToResponse();
    }
    settings.idleTimeLimit = kIdleTimeLimit;
    settings.headerTimeLimit = kHeaderTimeLimit;
    // Over the 20 s window this asks for 8192 x 20 = 163840 bytes. At that slowest pace a 256 MiB
    // bundle would take about nine hours and still be accepted.
    settings.minBodyRate = kMinBodyRate;
    settings.bodyRateWindow = kBodyRateWindow;
    settings.wsMaxWaitingBytes = kMaxWsWaitingBytes;
    settings.maxWebSockets = kMaxWebSockets;
    settings.wsMaxFrameBytes = kMaxWsFrameBytes;
    settings.wsPingInterval = kWsPingInterval;
    // At a ping every 30 s, 75 s leaves room for two pings, so a single lost pong does not close
    // the connection.
    settings.wsSilenceLimit = kWsSilenceLimit;
    // The settings and routes are handed over here, so anything the server needs must be set
    // above; routes is moved from and empty of use afterwards.
    server_ = std::make_unique<HttpServer>(*logger_, crowLogsHandler_, settings, std::move(routes));
    // This route does not go through guarded(); it is given the token manager directly.
    server_->addWebSocketRoute(webSocket_.makeRoute(*logger_, GlobalManager::GetInstance().getJwtManager()));
    return true;
}

bool HttpServerManager::run() {
    if (!server_) {
        return false;
    }
    // For the log line only: the server already has its address from init().
    const Listen where = listen();
    logger_->debug() << "Will listen " << where.address << ":" << where.port << " with " << kThreads
                     << " threads";
    // Set before the start, so that after a failed start isServerTerminated() asks the server
    // instead of answering true unasked.
    runStarted_ = true;
    const auto started = server_->start(std::chrono::duration_cast<std::chrono::milliseconds>(kStartWait));
    if (started == HttpServer::StartResult::TimedOut) {
        logger_->error("Timeout while waiting for the web server to start");
    }
    // Any failure other than the timeout returns false without a line from here.
    if (started != HttpServer::StartResult::Started) {
        return false;
    }
    logger_->info("Panel-server ready");
    return true;
}

// The order of the tests matters: server_ is null before init(), and terminated() is reached only
// once a run was begun.
bool HttpServerManager::isServerTerminated() const {
    return !runStarted_ || !server_ || server_->terminated();
}

// The server object is kept, so isServerTerminated() can still ask it afterwards.
void HttpServerManager::stop() {
    if (server_) {
        server_->stop();
    }
}

}  // namespace qim::panel
