#pragma once

#include <cstddef>

namespace qim::panel {

// A request body the server writes away as it arrives instead of holding it in memory (a firmware
// bundle of hundreds of MiB): its route gets this object, and the library an empty body. What the bytes
// go to, and what a failed write means, is the store's own matter; its route asks it.
class StoredBody {
public:
    virtual ~StoredBody() = default;
    // The body's next bytes, in order.
    virtual void write(const char* data, std::size_t size) = 0;
    // The body has arrived whole; its route runs next.
    virtual void finish() = 0;
};

}  // namespace qim::panel
