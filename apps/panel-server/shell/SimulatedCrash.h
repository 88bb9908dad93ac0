#pragma once

#include <stdexcept>

namespace qim::panel {

// The failure the crash route raises on purpose, for a tester to see how an error no handler catches is
// answered: the client's doing, whenever it likes, so the server tells it at WARN, tallied.
class SimulatedCrash : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace qim::panel
