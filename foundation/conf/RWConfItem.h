#pragma once

#include "foundation/conf/RConfItem.h"

namespace qim::foundation {

// A configuration key that may be written: only these can be passed to ConfManager::setItemValue.
template <typename T>
class RWConfItem : public RConfItem<T> {
public:
    using RConfItem<T>::RConfItem;
};

}  // namespace qim::foundation
