#pragma once

#include <string>

namespace qim::foundation {

// Checks of network address texts.
class NetworkUtil {
public:
    NetworkUtil() = delete;

    // Dotted-decimal IPv4 address: four numbers 0..255 in decimal without leading zeros (a tool that reads
    // "010" as octal takes it for 8); no white space around it.
    static bool IsValidIpv4(const std::string& text);
};

}  // namespace qim::foundation
