#pragma once

namespace qim::foundation {

// Base of objects that own threads, handles or registrations and must keep one identity.
class NotCopiableNotMovable {
public:
    NotCopiableNotMovable() = default;
    virtual ~NotCopiableNotMovable() = default;
    NotCopiableNotMovable(const NotCopiableNotMovable&) = delete;
    NotCopiableNotMovable& operator=(const NotCopiableNotMovable&) = delete;
    NotCopiableNotMovable(NotCopiableNotMovable&&) = delete;
    NotCopiableNotMovable& operator=(NotCopiableNotMovable&&) = delete;
};

}  // namespace qim::foundation
