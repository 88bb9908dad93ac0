#pragma once

#include <string>

namespace qim::foundation {

// Checks of network address texts.
class NetworkUtil {
public:
    NetworkUtil() = delete;

    // Dotted-quad IPv4 address, each number 0..255 with up to three digits (leading zeros allowed);
    // no white space around it.
    static bool IsValidIpv4(const std::string& text);
};

}  // namespace qim::foundation
