#pragma once

#include <string>

#include "apps/panel-server/models/RestResponse.h"

namespace qim::panel {

// An answer's head as it goes out: the status line, the headers every answer carries (cross-origin,
// "Cache-Control: no-store"), the answer's own, its length (or that its body comes in chunks, when a
// source makes it without a length) and whether the connection stays open.
class HttpAnswer {
public:
    static std::string Head(const RestResponse& response, bool keepAlive);
    static const char* ReasonPhrase(int status);
};

}  // namespace qim::panel
