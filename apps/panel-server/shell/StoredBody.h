#pragma once

#include <cstddef>
#include <string>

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
    // The request's Authorization value, told before its first byte: a store bound to the request's
    // token checks, as it writes, that the token still holds.
    virtual void authorisedBy(const std::string& authorization) { (void)authorization; }
    // The store takes no more of the body: the token of its request has been ended since (a password
    // change), what was written is dropped, and the request is to be answered 401 at once.
    virtual bool refused() const { return false; }
};

}  // namespace qim::panel
