#include "apps/panel-server/services/archive/ScopedUtf8Locale.h"

#include "foundation/util/StringUtil.h"

namespace qim::archive {

namespace {

const std::vector<std::string>& DefaultNames() {
    static const std::vector<std::string> kNames = {"C.UTF-8", "en_US.UTF-8"};
    return kNames;
}

}  // namespace

ScopedUtf8Locale::ScopedUtf8Locale(const foundation::AbsLogger& logger)
    : ScopedUtf8Locale(logger, DefaultNames()) {}

ScopedUtf8Locale::ScopedUtf8Locale(const foundation::AbsLogger& logger,
                                   const std::vector<std::string>& names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        created_ = ::newlocale(LC_CTYPE_MASK, names[i].c_str(), locale_t{});
        if (created_ == locale_t{}) {
            continue;
        }
        previous_ = ::uselocale(created_);
        if (i > 0) {
            logger.debug("qim_archive: the " + names.front() + " locale is not available, using " + names[i]);
        }
        return;
    }
    logger.warn("qim_archive: no UTF-8 locale available (" + foundation::StringUtil::Join(names, ", ") +
                "): non ASCII names unsupported");
}

ScopedUtf8Locale::~ScopedUtf8Locale() {
    if (created_ != locale_t{}) {
        ::uselocale(previous_);
        ::freelocale(created_);
    }
}

}  // namespace qim::archive
