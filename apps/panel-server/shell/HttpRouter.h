#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/panel-server/models/RestResponse.h"
#include "apps/panel-server/shell/HttpRequest.h"

namespace qim::panel {

// Which handler answers a request: a table of (method, path pattern) for the routes and the websocket
// paths. Paths match with their letter case and without a trailing slash; a ":name" segment takes one
// whole segment, fixed segments are tried before parameters. A known path asked with another method is
// answered 405, an unknown one 404, and a preflight (OPTIONS) of any path 204 (with "Allow" on a known
// path). HEAD on a GET route runs the GET, unless the path has a HEAD route of its own.
class HttpRouter {
public:
    struct Match {
        const HttpRoute* route = nullptr;                         // the route to run
        std::size_t webSocket = kNone;                            // or the index of the websocket path
        std::vector<std::pair<std::string, std::string>> params;  // decoded, in the pattern's order
        std::optional<RestResponse> answer;                       // or the router's own answer
    };
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    // The routes must outlive the router.
    HttpRouter(const std::vector<HttpRoute>& routes, const std::vector<std::string>& webSocketPaths);

    Match match(std::string_view method, std::string_view path) const;

    // The answer to a preflight: the cross-origin headers go with every answer anyway.
    static RestResponse Preflight();
    // An answer of the server's own in the routes' error shape ({"code", "message", "source"}).
    static RestResponse ErrorAnswer(int status, const std::string& message);
    // Percent-decodes text; none when an escape is broken or the result is not UTF-8.
    static std::optional<std::string> Decode(std::string_view text);
    // The query string's names and values, decoded; one that cannot be decoded counts as none at all.
    static QueryString ParseQuery(std::string_view query);

private:
    struct Entry {
        std::string method;
        std::vector<std::string> segments;  // ":name" for a parameter
        std::size_t params = 0;
        const HttpRoute* route = nullptr;
        std::size_t webSocket = kNone;
    };
    struct Path {
        std::vector<std::string> segments;
        std::size_t params = 0;
        std::string allow;
    };
    static std::vector<std::string> Split(std::string_view path);
    static bool Matches(const std::vector<std::string>& pattern, const std::vector<std::string_view>& path);

    std::vector<Entry> entries_;  // fewest parameters first
    std::vector<Path> paths_;     // fewest parameters first
};

}  // namespace qim::panel
