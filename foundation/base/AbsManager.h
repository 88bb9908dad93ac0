#pragma once

#include "foundation/base/AbsWithLifeCycle.h"
#include "foundation/base/NotCopiableNotMovable.h"

namespace qim::foundation {

// Base of every manager and service of a program.
class AbsManager : public AbsWithLifeCycle, public NotCopiableNotMovable {
public:
    ~AbsManager() override = default;
};

}  // namespace qim::foundation
