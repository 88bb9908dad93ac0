#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qim::panel {

class BodySource;  // the shell's

// One HTTP answer as the models and services build it; the HTTP shell turns it into the server
// library's response and adds the headers that every answer carries (CORS).
// An empty contentType means the answer has no Content-Type header (bodyless errors). An answer with a
// source has its body from it, made as it is written, and no body of its own.
struct RestResponse {
    int status = 200;
    std::string body;
    std::string contentType;
    std::vector<std::pair<std::string, std::string>> headers;
    std::shared_ptr<BodySource> source{};

    static RestResponse Json(int status, std::string body) {
        return RestResponse{status, std::move(body), "application/json", {}};
    }
    static RestResponse Empty(int status) { return RestResponse{status, {}, {}, {}}; }
};

}  // namespace qim::panel
