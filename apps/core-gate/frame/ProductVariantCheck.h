#pragma once

#include "foundation/conf/ConfManager.h"
#include "foundation/conf/ProductVariant.h"
#include "foundation/logger/AbsLogger.h"

namespace qim::app {

// Whether the stored product variant includes the program's kind (ProductVariant::MODBUS or
// ProductVariant::BACNET). When it does not, writes at INFO "Current product variant <variant> is not
// compatible with <kind> app" and returns false; an unset variant includes nothing.
bool checkProductVariantCompatibility(const foundation::ConfManager& conf,
                                      foundation::ProductVariant::Enum kind,
                                      const foundation::AbsLogger& logger);

}  // namespace qim::app
