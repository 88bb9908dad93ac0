#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/panel-server/models/RestResponse.h"
#include "apps/panel-server/shell/StoredBody.h"

namespace qim::panel {

// The decoded query string of a request: names and values already URL-decoded, in their order.
// With a repeated name the first occurrence counts.
class QueryString {
public:
    QueryString() = default;
    explicit QueryString(std::vector<std::pair<std::string, std::string>> items) : items_(std::move(items)) {}

    // The value of name, empty when the name is absent.
    std::optional<std::string> get(std::string_view name) const {
        for (const auto& [key, value] : items_) {
            if (key == name) {
                return value;
            }
        }
        return std::nullopt;
    }
    const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

// One request as the routes, the gates and the request readers see it, apart from the server library.
// The body is not copied: it is the server's own text, which outlives the handling of the request.
struct HttpRequest {
    HttpRequest() : body(NoBody()) {}
    // body must outlive the request.
    explicit HttpRequest(const std::string& bodyText) : body(bodyText) {}
    HttpRequest(const HttpRequest&) = default;
    HttpRequest& operator=(const HttpRequest&) = delete;

    std::string method;  // "GET", "POST"...
    std::string path;    // without the query string
    const std::string& body;
    std::string remoteAddress;  // the peer's IP address as text
    QueryString query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::pair<std::string, std::string>> pathParams;  // name (without ':'), value
    // The body written away as it arrived (the server's storeBody), body then being empty; null for a
    // body kept in memory.
    std::shared_ptr<StoredBody> storedBody;

    // The header's value; names compare without regard to letter case (HTTP's rule).
    std::optional<std::string> header(std::string_view name) const;
    // The path parameter's value, empty when the route has none of that name.
    std::optional<std::string> pathParam(std::string_view name) const;

private:
    static const std::string& NoBody() {
        static const std::string kEmpty;
        return kEmpty;
    }
};

using HttpHandler = std::function<RestResponse(const HttpRequest&)>;

// One route: one method on one path under the server. Path parameters are written ":name".
struct HttpRoute {
    std::string method;
    std::string path;
    HttpHandler handler;
    // A larger body is answered 413 before the handler runs; 0: only the server's own cap.
    std::uint64_t maxBodyBytes = 0;
    // Runs on the server's route workers (it waits on a peer or takes long), not on its own threads.
    bool onWorker = false;
    // Runs on the server's password workers (it hashes a password: memory and time of its own), not on
    // its own threads nor on the route workers.
    bool onPasswordWorker = false;
};

}  // namespace qim::panel
