#pragma once

#include <locale.h>

#include <string>
#include <vector>

#include "foundation/base/NotCopiableNotMovable.h"
#include "foundation/logger/AbsLogger.h"

namespace qim::archive {

// Puts a UTF-8 character-type locale in force for the calling thread while it lives, so that libarchive
// can convert entry names that are not ASCII; other threads keep theirs.
class ScopedUtf8Locale : public foundation::NotCopiableNotMovable {
public:
    explicit ScopedUtf8Locale(const foundation::AbsLogger& logger);
    // The same with other locale names to try, in order (tests use names that do not exist).
    ScopedUtf8Locale(const foundation::AbsLogger& logger, const std::vector<std::string>& names);
    ~ScopedUtf8Locale() override;

    // False when no UTF-8 locale exists: names that are not ASCII cannot be converted then.
    bool isActive() const { return created_ != locale_t{}; }

private:
    locale_t created_{};
    locale_t previous_{};
};

}  // namespace qim::archive
