/*
 * Decides whether a program fits the configured product variant: the variant is read from the
 * configuration at each call, and only a mismatch writes a line.
 */
#include "apps/core-gate/frame/ProductVariantCheck.h"

namespace qim::app {

bool checkProductVariantCompatibility(const foundation::ConfManager& conf,
                                      foundation::ProductVariant::Enum kind,
                                      const foundation::AbsLogger& logger) {
    const foundation::ProductVariant variant = conf.getProductVariant();
    if (variant.includes(kind)) {
        return true;
    }
    logger.info() << "Current product variant " << variant.toString() << " is not compatible with "
                  << foundation::ProductVariant::EnumToString(kind, true) << " app";
    return false;
}

}  // namespace qim::app
