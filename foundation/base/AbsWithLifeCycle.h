#pragma once

namespace qim::foundation {

// Something that is constructed first and initialised once afterwards.
class AbsWithLifeCycle {
public:
    virtual ~AbsWithLifeCycle() = default;
    // Called once after construction; false means the object is unusable (the reason is logged).
    virtual bool init() = 0;
};

}  // namespace qim::foundation
