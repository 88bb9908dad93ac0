/*
 * Resolves a method and a path to a route, a websocket path or a ready-made answer. The
 * constructor builds two tables sorted by parameter count: entries by method and segments, and
 * distinct paths with their "Allow" text. match looks for an entry first and turns to the paths
 * only to tell a wrong method from an unknown path. Path parameters and query strings go through
 * the same strict Decode. The tables are not changed after construction, but their entries point
 * into the caller's routes.
 */
#include "apps/panel-server/shell/HttpRouter.h"

#include <algorithm>
#include <map>
#include <set>

#include "foundation/util/HexUtil.h"

namespace qim::panel {

namespace {

// How long a browser may keep a preflight's answer: two hours, the longest a browser keeps one.
constexpr const char* kPreflightMaxAge = "7200";

// Whether text is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool IsUtf8(std::string_view text) {
    // The lead byte sets the sequence length, its first payload bits and the lowest code point
    // allowed at that length. E2 82 AC starts with 0x2, becomes 0x82 after the second byte and
    // 0x20AC after the third; that is above 0x800, so it passes.
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        std::size_t length = 0;
        unsigned lowest = 0;
        unsigned code = 0;
        if (c < 0x80) {
            ++at;
            continue;
        }
        // C0 and C1 are left out because they could only begin overlong forms; they end in the
        // final else, as does a continuation byte without a lead.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            lowest = 0x80;
            code = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            lowest = 0x800;
            code = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            lowest = 0x10000;
            code = c & 0x07u;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text fails here, before the loop below would read
        // past it.
        if (at + length > text.size()) {
            return false;
        }
        for (std::size_t i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            if ((next & 0xC0u) != 0x80u) {
                return false;
            }
            code = (code << 6) | (next & 0x3Fu);
        }
        // The lead byte alone cannot rule these out: E0 80 80 gives 0 (overlong), ED A0 80 gives
        // 0xD800 (a surrogate) and F4 90 80 80 gives 0x110000.
        if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        at += length;
    }
    return true;
}

// The segments between slashes, as views into path, whose text must outlive them. "/a/b" gives "a"
// and "b", "/" gives one empty segment, and "/a/" gives "a" and an empty one, which is why a
// trailing slash does not match "/a". Text without a leading slash gives none.
std::vector<std::string_view> SplitView(std::string_view path) {
    std::vector<std::string_view> segments;
    if (path.empty() || path.front() != '/') {
        return segments;
    }
    std::size_t start = 1;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        segments.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) {
            return segments;
        }
        start = slash + 1;
    }
}

}  // namespace

// Copies the segments, since the tables keep them longer than the views would be valid.
std::vector<std::string> HttpRouter::Split(std::string_view path) {
    std::vector<std::string> out;
    for (const auto segment : SplitView(path)) {
        out.emplace_back(segment);
    }
    return out;
}

bool HttpRouter::Matches(const std::vector<std::string>& pattern, const std::vector<std::string_view>& path) {
    if (pattern.size() != path.size()) {
        return false;
    }
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const bool param = !pattern[i].empty() && pattern[i].front() == ':';
        // A parameter takes any segment but an empty one, so "/x/" does not match "/x/:id". Fixed
        // segments are compared before any percent-decoding: "/%61" does not match "/a".
        if (param ? path[i].empty() : pattern[i] != path[i]) {
            return false;
        }
    }
    return true;
}

HttpRouter::HttpRouter(const std::vector<HttpRoute>& routes, const std::vector<std::string>& webSocketPaths) {
    const auto paramCount = [](const std::vector<std::string>& segments) {
        return static_cast<std::size_t>(std::count_if(
            segments.begin(), segments.end(), [](const auto& s) { return !s.empty() && s.front() == ':'; }));
    };
    // Collected ahead of the main loop because a path's HEAD route may be listed after its GET
    // route.
    std::set<std::string> ownHead;
    for (const auto& route : routes) {
        if (route.method == "HEAD") {
            ownHead.insert(route.path);
        }
    }
    std::map<std::string, std::vector<std::string>> methodsByPath;
    // The map sorts by text, so the order in which paths were first seen is kept apart for the
    // stable sort below.
    std::vector<std::string> order;
    std::set<std::string> answersHead;
    const auto known = [&](const std::string& path, const std::string& method) {
        if (!methodsByPath.count(path)) {
            order.push_back(path);
        }
        methodsByPath[path].push_back(method);
        if (method == "GET" || method == "HEAD") {
            answersHead.insert(path);
        }
    };
    for (const auto& route : routes) {
        Entry entry{route.method, Split(route.path), 0, &route, kNone};
        entry.params = paramCount(entry.segments);
        entries_.push_back(entry);
        // The copy keeps the GET's route pointer, so a HEAD request runs the GET handler.
        if (route.method == "GET" && !ownHead.count(route.path)) {
            entry.method = "HEAD";
            entries_.push_back(entry);
        }
        known(route.path, route.method);
    }
    // HEAD on a websocket path gets the answer a GET would (no HEAD request can be upgraded).
    for (std::size_t i = 0; i < webSocketPaths.size(); ++i) {
        for (const char* method : {"GET", "HEAD"}) {
            entries_.push_back(Entry{method, Split(webSocketPaths[i]), 0, nullptr, i});
            entries_.back().params = paramCount(entries_.back().segments);
        }
        // Only GET is recorded, since that alone already puts HEAD into the "Allow" text.
        known(webSocketPaths[i], "GET");
    }
    for (const auto& path : order) {
        // HEAD and OPTIONS are written here once and skipped in the loop: a path with GET and POST
        // gets "OPTIONS, HEAD, GET, POST", one with only POST "OPTIONS, POST".
        std::string allow = answersHead.count(path) ? "OPTIONS, HEAD" : "OPTIONS";
        for (const auto& method : methodsByPath[path]) {
            if (method != "OPTIONS" && method != "HEAD") {
                allow += ", " + method;
            }
        }
        Path entry{Split(path), 0, allow};
        entry.params = paramCount(entry.segments);
        paths_.push_back(std::move(entry));
    }
    // Fixed segments first, so that "/sensors/export" is not read as "/sensors/:devEui".
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.params < b.params; });
    // Both sorts are stable, so among patterns with equally many parameters the one registered
    // first wins: "/a/b" goes to whichever of "/a/:x" and "/:y/b" came first.
    std::stable_sort(paths_.begin(), paths_.end(),
                     [](const Path& a, const Path& b) { return a.params < b.params; });
}

HttpRouter::Match HttpRouter::match(std::string_view method, std::string_view path) const {
    Match out;
    const auto segments = SplitView(path);
    const bool preflight = method == "OPTIONS";
    for (const auto& entry : entries_) {
        // A preflight skips every entry, even one registered for OPTIONS, and is answered from
        // paths_ below.
        if (preflight || entry.method != method || !Matches(entry.segments, segments)) {
            continue;
        }
        for (std::size_t i = 0; i < segments.size(); ++i) {
            if (entry.segments[i].front() != ':') {
                continue;
            }
            // Decoding comes after the split, so an escaped slash stays inside its value: "a%2Fb"
            // is one segment and yields "a/b". A value that fails ends the search with 400; no
            // later pattern is tried.
            auto value = Decode(segments[i]);
            if (!value) {
                out.answer = ErrorAnswer(400, "The path parameter " + entry.segments[i].substr(1) +
                                                  " is not percent-encoded UTF-8");
                return out;
            }
            out.params.emplace_back(entry.segments[i].substr(1), std::move(*value));
        }
        // One of the two is set: a route's entry has webSocket at kNone, a websocket's entry has a
        // null route.
        out.route = entry.route;
        out.webSocket = entry.webSocket;
        return out;
    }
    // No entry took the request, so a pattern that fits here means the path exists but not with
    // this method.
    for (const auto& known : paths_) {
        if (Matches(known.segments, segments)) {
            if (preflight) {
                out.answer = Preflight();
                out.answer->headers.emplace_back("Allow", known.allow);
            } else {
                out.answer = RestResponse::Empty(405);
            }
            return out;
        }
    }
    // A preflight of any other path is answered too, so that the page then reads the request's own
    // answer (its 404) rather than a failed fetch.
    out.answer = preflight ? Preflight() : RestResponse::Empty(404);
    return out;
}

RestResponse HttpRouter::Preflight() {
    RestResponse response = RestResponse::Empty(204);
    response.headers.emplace_back("Access-Control-Max-Age", kPreflightMaxAge);
    return response;
}

RestResponse HttpRouter::ErrorAnswer(int status, const std::string& message) {
    std::string text = "\"";
    for (const char c : message) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            text += '\\';
            text += c;
        } else if (u < 0x20) {
            constexpr char kHex[] = "0123456789abcdef";
            text += "\\u00";
            text += kHex[u >> 4];
            text += kHex[u & 0xF];
        } else {
            text += c;
        }
    }
    RestResponse response = RestResponse::Empty(status);
    response.contentType = "application/json";
    // text holds only its opening quote; the closing one leads the literal after it.
    response.body = "{\"code\":1,\"message\":" + text + "\",\"source\":\"\"}";
    return response;
}

std::optional<std::string> HttpRouter::Decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '%') {
            out += text[at];
            continue;
        }
        // An escape needs two characters after the percent sign: "%4" fails here, while "%41"
        // passes and gives 4 * 16 + 1 = 65, "A".
        if (at + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = foundation::HexUtil::DigitValue(text[at + 1]);
        const int low = foundation::HexUtil::DigitValue(text[at + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out += static_cast<char>(high * 16 + low);
        // Skips both digits. The output is not scanned again, so "%2541" becomes "%41" and not
        // "A". A plus sign stays a plus sign.
        at += 2;
    }
    // Checked on the whole result, because one character may span several escapes, as in "%C3%A9".
    if (!IsUtf8(out)) {
        return std::nullopt;
    }
    return out;
}

// The query string's names and values, decoded; one that cannot be decoded counts as none at all.
QueryString HttpRouter::ParseQuery(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> items;
    // start may equal the size after a trailing "&"; that gives an empty item, which is skipped,
    // and the next start lies past the end.
    for (std::size_t start = 0; start <= query.size() && !query.empty();) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) {
            end = query.size();
        }
        const std::string_view item = query.substr(start, end - start);
        if (!item.empty()) {
            const std::size_t equals = item.find('=');
            // Only the first equals sign splits: "a=b=c" gives "a" and "b=c". Without one, substr
            // takes the whole item as the name and the value is empty.
            auto name = Decode(item.substr(0, equals));
            auto value =
                Decode(equals == std::string_view::npos ? std::string_view{} : item.substr(equals + 1));
            if (!name || !value) {
                return QueryString();
            }
            items.emplace_back(std::move(*name), std::move(*value));
        }
        start = end + 1;
    }
    return QueryString(std::move(items));
}

}  // namespace qim::panel
