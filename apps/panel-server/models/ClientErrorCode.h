#pragma once

namespace qim::panel {

// The machine-readable reason of a client error, sent as the body's "code". The numbers are part of the
// REST interface; 0 is never sent.
struct ClientErrorCode {
    enum Enum : int {
        Generic = 1,
        MissingItem = 2,
        InvalidValue = 3,
        AboveMaximum = 4,
        BelowMinimum = 5,
        NotAllowed = 6,
        ReferenceError = 7,
        MissingOrMalformed = 8,
        AlreadyExists = 9,
    };
};

}  // namespace qim::panel
