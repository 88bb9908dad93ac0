#include "apps/panel-server/services/archive/ScopedUtf8Locale.h"

#include <map>
#include <mutex>

#include "foundation/util/StringUtil.h"

namespace qim::archive {

namespace {

const std::vector<std::string>& DefaultNames() {
    static const std::vector<std::string> kNames = {"C.UTF-8", "en_US.UTF-8"};
    return kNames;
}

// glibc unloads a locale's data when the last locale object using it is freed, and loading it again costs
// about 0.4 ms, most of an archive writer's time. One object per name kept for the life of the process
// keeps the data loaded; each scope still makes and frees its own.
class LoadedLocales {
public:
    ~LoadedLocales() {
        for (const auto& [name, locale] : kept_) {
            ::freelocale(locale);
        }
    }
    void keep(const std::string& name) {
        std::lock_guard lock(mutex_);
        if (kept_.count(name) == 0) {
            const locale_t locale = ::newlocale(LC_CTYPE_MASK, name.c_str(), locale_t{});
            if (locale != locale_t{}) {
                kept_.emplace(name, locale);
            }
        }
    }

private:
    std::mutex mutex_;
    std::map<std::string, locale_t> kept_;
};

void KeepLoaded(const std::string& name) {
    static LoadedLocales loaded;
    loaded.keep(name);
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
        KeepLoaded(names[i]);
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
