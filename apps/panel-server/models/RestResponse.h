#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qim::panel {

class BodySource;  // the shell's
class WorkDone;    // the shell's

struct RestResponse;
// An answer that waits for work done elsewhere (a logs bundle being made): the connection waits for the
// work's end without holding a thread, then answers what `then` makes (on its own thread).
struct LaterAnswer {
    std::shared_ptr<WorkDone> after;
    std::function<RestResponse()> then;
};

// One HTTP answer as the models and services build it; the HTTP shell turns it into the server
// library's response and adds the headers that every answer carries (CORS).
// An empty contentType means the answer has no Content-Type header (bodyless errors). An answer with a
// source has its body from it, made as it is written, and no body of its own. An answer with `later` is
// no answer yet: the one its LaterAnswer makes once its work has ended is sent instead.
struct RestResponse {
    int status = 200;
    std::string body;
    std::string contentType;
    std::vector<std::pair<std::string, std::string>> headers;
    std::shared_ptr<BodySource> source{};
    std::shared_ptr<LaterAnswer> later{};

    static RestResponse Json(int status, std::string body) {
        return RestResponse{status, std::move(body), "application/json", {}};
    }
    static RestResponse Empty(int status) { return RestResponse{status, {}, {}, {}}; }
};

}  // namespace qim::panel
