/*
 * Compares what the reader has counted so far with two fixed limits and builds the refusal for the
 * first one passed. It only reads the reader, so it can be asked again after each read.
 */
#include "apps/panel-server/shell/HeaderLimits.h"

#include <utility>

#include "apps/panel-server/shell/HttpRouter.h"

namespace qim::panel {

HeaderLimits::HeaderLimits(std::uint64_t maxBytes, std::size_t maxFields)
    : maxBytes_(maxBytes), maxFields_(maxFields) {}

std::optional<HeaderLimits::Refusal> HeaderLimits::check(const RequestStreamReader& reader) const {
    std::string what;
    std::string told;
    // Bytes are looked at before fields, so headers past both limits are told as too large.
    // Exactly the limit still passes.
    if (maxBytes_ != 0 && reader.headerBytes() > maxBytes_) {
        what = "The request's headers are larger than the " + std::to_string(maxBytes_) +
               " bytes this server takes";
        told = "answered 431: headers of more than " + std::to_string(maxBytes_) + " bytes";
    } else if (maxFields_ != 0 && reader.fields() > maxFields_) {
        what = "The request has more than the " + std::to_string(maxFields_) +
               " header fields this server takes";
        told = "answered 431: headers of more than " + std::to_string(maxFields_) + " fields";
    } else {
        return std::nullopt;
    }
    // A browser does not show a page the answer to a failed preflight, hence the normal one for
    // OPTIONS.
    RestResponse answer =
        reader.head().method == "OPTIONS" ? HttpRouter::Preflight() : HttpRouter::ErrorAnswer(431, what);
    return Refusal{std::move(answer), std::move(told)};
}

}  // namespace qim::panel
