#pragma once

#include <cstddef>
#include <string>

#include "apps/panel-server/models/RestResponse.h"

namespace qim::panel {

// An answer's head as it goes out: the status line, the headers every answer carries (cross-origin,
// "Cache-Control: no-store"), the answer's own, its length (or, when a source makes it without a length,
// that its body comes in chunks; for a client that takes no chunks, HTTP/1.0, that it ends with the
// connection) and whether the connection stays open.
class HttpAnswer {
public:
    static std::string Head(const RestResponse& response, bool keepAlive, bool chunks = true);
    static const char* ReasonPhrase(int status);
    // The line before a chunk of that many bytes (its size in hexadecimal); the body's last chunk is empty.
    static std::string ChunkLine(std::size_t size);
};

}  // namespace qim::panel
