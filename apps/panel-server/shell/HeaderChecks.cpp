/*
 * Decides from a request's headers, and later from the running size of a chunked body, whether a
 * connection goes on or answers with a refusal. The connection calls limits() while the headers
 * arrive and once they are whole, then declared() once, then chunked() after each piece of a
 * chunked body. What declared() works out (header cost, body cap, verified credentials, store)
 * travels in Passed and is what chunked() reckons with. The object keeps no state of its own
 * between calls: large-body places are kept by the gate, under the connection's entry.
 */
#include "apps/panel-server/shell/HeaderChecks.h"

#include <algorithm>
#include <utility>

#include "apps/panel-server/shell/HttpRouter.h"

namespace qim::panel {

// Both are kept by reference, so the settings and the gate must outlive this object.
HeaderChecks::HeaderChecks(const HttpServer::Settings& settings, ConnectionGate& gate)
    : settings_(settings), gate_(gate) {}

// The first limit passed, in the order bytes, fields, cut line, gives the answer its wording. A 0
// switches off the byte or field limit, but a cut line is refused whatever the settings.
std::optional<HeaderChecks::Refusal> HeaderChecks::limits(const RequestStreamReader& reader) const {
    const std::uint64_t maxBytes = settings_.maxHeaderBytes;
    const std::size_t maxFields = settings_.maxHeaderFields;
    std::string what;
    std::string told;
    if (maxBytes != 0 && reader.headerBytes() > maxBytes) {
        what = "The request's headers are larger than the " + std::to_string(maxBytes) +
               " bytes this server takes";
        told = "answered 431: headers of more than " + std::to_string(maxBytes) + " bytes";
    } else if (maxFields != 0 && reader.fields() > maxFields) {
        what =
            "The request has more than the " + std::to_string(maxFields) + " header fields this server takes";
        told = "answered 431: headers of more than " + std::to_string(maxFields) + " fields";
    } else if (reader.head().cut) {
        const std::string kept = std::to_string(RequestStreamReader::kKeptLineBytes);
        what = "A header field of the request is longer than the " + kept + " bytes this server reads";
        told = "answered 431: a header field longer than " + kept + " bytes";
    } else {
        return std::nullopt;
    }
    RestResponse answer =
        reader.head().method == "OPTIONS" ? HttpRouter::Preflight() : HttpRouter::ErrorAnswer(431, what);
    return Refusal{std::move(answer), std::move(told)};
}

HeaderChecks::Refusal HeaderChecks::AtHeaders(RestResponse refusal, const std::string& where,
                                              std::uint64_t declared) {
    std::string told = "answered " + std::to_string(refusal.status) + " at its headers: " + where + " of " +
                       std::to_string(declared) + " bytes";
    return Refusal{std::move(refusal), std::move(told)};
}

// The order matters: checks on the headers alone come first, then credentials, then the route's
// own check, and only then are a large-body place and a store taken, so a request refused earlier
// takes up neither.
std::variant<HeaderChecks::Refusal, HeaderChecks::Passed> HeaderChecks::declared(
    const RequestStreamReader& reader, ConnectionGate::Entry& entry) const {
    const RequestStreamReader::Head& head = reader.head();
    const std::string& method = head.method;
    const std::string& path = head.path;
    // A chunked body has no declared length and counts as 0 here; chunked() weighs it as it
    // arrives.
    const std::uint64_t length = head.contentLength.value_or(0);
    Passed passed;
    passed.headerCost = reader.headerBytes() + reader.fields() * RequestStreamReader::kFieldRecordBytes;
    passed.cap = settings_.routeBodyLimit ? settings_.routeBodyLimit(method, path) : settings_.maxBodyBytes;
    const bool stored = settings_.bodyStored && settings_.bodyStored(method, path);
    // The path is cut to 200 characters so that a long one does not swell the log line.
    const std::string where = method + " " + path.substr(0, 200);
    if (method == "CONNECT") {
        return Refusal{HttpRouter::ErrorAnswer(400, "CONNECT is not served here"),
                       "answered 400: a CONNECT request"};
    }
    // Version 11 stands for HTTP/1.1. An HTTP/1.0 request may come without a Host field, but two
    // of them are refused in either version.
    if (head.hosts > 1 || (head.version >= 11 && head.hosts == 0)) {
        return Refusal{HttpRouter::ErrorAnswer(400, "An HTTP/1.1 request carries one Host field"),
                       "answered 400: a request without one Host field"};
    }
    if (head.authorizations > 1) {
        return Refusal{HttpRouter::ErrorAnswer(400, "The request carries more than one Authorization field"),
                       "answered 400: a request with two Authorization fields"};
    }
    // A body of exactly the cap passes: with a cap of 1000, 1000 bytes go on and 1001 get 413.
    if (head.contentLength && passed.cap != 0 && length > passed.cap) {
        const std::string cap = std::to_string(passed.cap);
        return Refusal{
            HttpRouter::ErrorAnswer(413, "The body of " + std::to_string(length) +
                                             " bytes is larger than the " + cap + " bytes this route takes"),
            "answered 413: " + where + " declares " + std::to_string(length) + " bytes, more than " + cap};
    }
    // The route's check and its store below are both given the length up front, which a chunked
    // body cannot tell.
    if (stored && head.chunked) {
        return Refusal{
            HttpRouter::ErrorAnswer(411, "A chunked body is not taken here: send it with its Content-Length"),
            "answered 411: a chunked body for a route that stores its body as it arrives"};
    }
    // Credentials that do not verify are no refusal in themselves: a small request that is not
    // stored goes on with verified false, and its route answers it.
    if (settings_.credentialsVerify && !head.authorization.empty()) {
        auto holder = settings_.credentialsVerify(head.authorization);
        passed.verified = holder.has_value();
        if (holder) {
            passed.holder = std::move(*holder);
            gate_.verified(entry);
        }
    }
    // With an ordinary size of 10000 and a header cost of 1500, a body of 8500 bytes is still
    // ordinary and one of 8501 is large. A size of 0 makes no request large.
    const bool large =
        settings_.ordinaryRequestBytes != 0 && passed.headerCost + length > settings_.ordinaryRequestBytes;
    if (settings_.credentialsVerify && !passed.verified && (large || stored)) {
        return Refusal{settings_.missingCredentials, "answered 401: " + where + " declares " +
                                                         std::to_string(length) +
                                                         " bytes without credentials that verify"};
    }
    if (stored && settings_.storedBodyCheck) {
        if (auto refusal = settings_.storedBodyCheck(method, path, length)) {
            return AtHeaders(std::move(*refusal), where, length);
        }
    }
    if (large) {
        if (const auto full = gate_.takeLargePlace(entry)) {
            return Busy(*full);
        }
    }
    // A null store without a refusal lets the request pass, and the connection then holds the body
    // in memory.
    if (stored && settings_.storeBody) {
        std::optional<RestResponse> refusal;
        passed.store = settings_.storeBody(method, path, length, refusal);
        if (!passed.store && refusal) {
            return AtHeaders(std::move(*refusal), where, length);
        }
        if (passed.store) {
            // The store gets the credentials because it can refuse later: the connection asks it
            // after each write and answers 401 if they ended meanwhile.
            passed.store->authorisedBy(head.authorization);
        }
    }
    return passed;
}

// Takes running totals, not the latest piece, so each call weighs the whole body so far.
std::optional<HeaderChecks::Refusal> HeaderChecks::chunked(const Passed& passed, std::uint64_t bodyBytes,
                                                           std::uint64_t chunks,
                                                           ConnectionGate::Entry& entry) const {
    // By the figures in the answer's text below, 1000 bytes in 10 chunks cost 3000 + 480 = 3480,
    // plus the headers' cost. Many tiny chunks thus weigh far more than their bytes.
    const std::uint64_t cost = passed.headerCost + bodyBytes * RequestStreamReader::kChunkedBodyFactor +
                               chunks * RequestStreamReader::kChunkRecordBytes;
    const std::uint64_t largest = settings_.maxBodyBytes + settings_.maxHeaderBytes;
    const std::uint64_t cap = passed.cap;
    // The route's cap is held against the plain bytes, the server's largest request against the
    // cost; passing either one ends the body.
    if ((cap != 0 && bodyBytes > cap) || (settings_.maxBodyBytes != 0 && cost > largest)) {
        return Refusal{HttpRouter::ErrorAnswer(
                           413, "The chunked body is larger than the " +
                                    std::to_string(cap != 0 ? std::min(cap, largest) : largest) +
                                    " bytes this route takes, counted as it costs (three times its length "
                                    "and 48 bytes per chunk)"),
                       "answered 413: a chunked body of " + std::to_string(bodyBytes) + " bytes in " +
                           std::to_string(chunks) + " chunks"};
    }
    // A place once taken is kept, so later pieces of the same body leave here without asking for
    // another.
    if (settings_.ordinaryRequestBytes == 0 || cost <= settings_.ordinaryRequestBytes ||
        gate_.holdsLargePlace(entry)) {
        return std::nullopt;
    }
    // declared() counted this body as 0 bytes, so it may have passed there without credentials;
    // they are demanded once it outgrows an ordinary request.
    if (settings_.credentialsVerify && !passed.verified) {
        return Refusal{settings_.missingCredentials, "answered 401: a chunked body of " +
                                                         std::to_string(bodyBytes) +
                                                         " bytes without credentials that verify"};
    }
    if (const auto full = gate_.takeLargePlace(entry)) {
        return Busy(*full);
    }
    return std::nullopt;
}

// The empty line keeps the connection from logging this refusal itself; a caller that wants one
// tells it separately.
HeaderChecks::Refusal HeaderChecks::Busy(const std::string& reason) {
    RestResponse answer = HttpRouter::ErrorAnswer(503, reason);
    answer.headers.emplace_back("Retry-After", kRetryAfter);
    return Refusal{std::move(answer), {}};
}

}  // namespace qim::panel
