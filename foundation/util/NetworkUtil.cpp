#include "foundation/util/NetworkUtil.h"

#include <regex>

namespace qim::foundation {

bool NetworkUtil::IsValidIpv4(const std::string& text) {
    const std::regex pattern(
        R"(^((25[0-5]|2[0-4][0-9]|[01]?[0-9]?[0-9])\.){3}(25[0-5]|2[0-4][0-9]|[01]?[0-9]?[0-9])$)",
        std::regex::ECMAScript);
    return std::regex_match(text, pattern);
}

}  // namespace qim::foundation
