#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "apps/panel-server/models/RestResponse.h"
#include "apps/panel-server/shell/ConnectionGate.h"
#include "apps/panel-server/shell/HttpServer.h"
#include "apps/panel-server/shell/RequestStreamReader.h"

namespace qim::panel {

// What a connection checks of a request's headers: their allowance of bytes and fields while they arrive
// and once whole (a field's line longer than the reader keeps among them), then what they declare before
// any byte of the body is read (one Host field for HTTP/1.1, at most one Authorization, the method, the
// body's length against its route's cap, the credentials a large or stored body needs, the route's own check
// of a stored body, a large-body place), and a chunked body's cost as it arrives.
class HeaderChecks {
public:
    static constexpr const char* kRetryAfter = "10";

    // The answer, and the line the log tells of it (empty: none).
    struct Refusal {
        RestResponse answer;
        std::string told;
    };
    // What the request goes on with.
    struct Passed {
        std::uint64_t headerCost = 0;       // its headers with a record per field
        std::uint64_t cap = 0;              // its route's body cap (0: none)
        bool verified = false;              // its credentials verify
        std::string holder;                 // theirs, when they do (credentialsVerify's)
        std::shared_ptr<StoredBody> store;  // where its route stores its body, if it does
    };

    HeaderChecks(const HttpServer::Settings& settings, ConnectionGate& gate);

    // Headers past their allowance (bytes, fields, a field's line longer than the reader keeps): 431, or
    // for a preflight its own answer, so that the page then reads
    // the request's 431. None while within it.
    std::optional<Refusal> limits(const RequestStreamReader& reader) const;
    // The whole headers: refused, or passed (a large request then holds its large-body place).
    std::variant<Refusal, Passed> declared(const RequestStreamReader& reader,
                                           ConnectionGate::Entry& entry) const;

    // A chunked body as it costs so far (its growth and a record per chunk): past its route's cap or the
    // largest body 413, past an ordinary request a large-body place (the credentials it needs first).
    std::optional<Refusal> chunked(const Passed& passed, std::uint64_t bodyBytes, std::uint64_t chunks,
                                   ConnectionGate::Entry& entry) const;

    // 503 for the reason, with when to try again; nothing told.
    static Refusal Busy(const std::string& reason);

private:
    // A route's own refusal of what the headers declare.
    static Refusal AtHeaders(RestResponse refusal, const std::string& where, std::uint64_t declared);

    const HttpServer::Settings& settings_;
    ConnectionGate& gate_;
};

}  // namespace qim::panel
