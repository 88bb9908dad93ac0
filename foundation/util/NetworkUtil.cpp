#include "foundation/util/NetworkUtil.h"

#include <cstddef>

namespace qim::foundation {

// A character walk rather than a pattern: the text comes from web clients, and libstdc++'s regex
// recurses once per character of it.
bool NetworkUtil::IsValidIpv4(const std::string& text) {
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') {
                return false;
            }
            ++pos;
        }
        int value = 0;
        std::size_t digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 3) {
            value = value * 10 + (text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || value > 255 || (digits > 1 && text[pos - digits] == '0')) {
            return false;
        }
    }
    return pos == text.size();
}

}  // namespace qim::foundation
