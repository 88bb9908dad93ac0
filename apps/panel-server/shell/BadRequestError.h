#pragma once

#include <stdexcept>

namespace qim::panel {

// Thrown by a route for a request it cannot read at all; the server answers it with 400.
class BadRequestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace qim::panel
