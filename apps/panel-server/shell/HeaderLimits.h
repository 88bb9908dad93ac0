#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "apps/panel-server/models/RestResponse.h"
#include "apps/panel-server/shell/RequestStreamReader.h"

namespace qim::panel {

// The allowance of one request's headers, their bytes and their fields (0: no limit), checked while
// they arrive and once they are whole.
class HeaderLimits {
public:
    // Headers past their allowance: the answer (431, or for a preflight its own answer, so that the page
    // then reads the request's 431) and what the log tells of them.
    struct Refusal {
        RestResponse answer;
        std::string told;
    };

    HeaderLimits(std::uint64_t maxBytes, std::size_t maxFields);

    // None while the headers read so far are within their allowance.
    std::optional<Refusal> check(const RequestStreamReader& reader) const;

private:
    std::uint64_t maxBytes_;
    std::size_t maxFields_;
};

}  // namespace qim::panel
