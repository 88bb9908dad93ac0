#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "foundation/logger/AbsLogger.h"

namespace qim::panel {

// The addresses that logged in, one a line, oldest login first, in a file on the data partition: a
// restart of the program (or of the appliance) keeps them. The file is replaced whole (a new file
// renamed over the old one), so a power cut leaves the old list or the new one. What is read is bounded
// (at most kMaxFileBytes bytes and kMaxLines lines, of which the newest kMaxAddresses addresses count);
// anything else in the file is skipped.
class LoginAddressFile {
public:
    static constexpr std::size_t kMaxAddresses = 32;
    // Longer than any IPv4 or IPv6 address text.
    static constexpr std::size_t kMaxAddressLength = 45;
    // The lines read, and the bytes: the program writes at most kMaxAddresses lines of an address each,
    // the byte bound leaves room for a file edited by hand with a few long lines. Past either the rest
    // of the file is not read, and a WARN line says so.
    static constexpr std::size_t kMaxLines = 4 * kMaxAddresses;
    static constexpr std::size_t kMaxFileBytes = 256 * 1024;

    LoginAddressFile(std::string path, const foundation::AbsLogger& logger);

    // The addresses of the file, oldest first; none when there is no file (a first start) or it cannot
    // be read (logged at WARN). The newest kMaxAddresses are kept. A line the byte bound cuts is no
    // address.
    std::vector<std::string> load() const;
    // False when the file cannot be written (logged at WARN; the old file stays).
    bool save(const std::vector<std::string>& oldestFirst) const;

    const std::string& path() const { return path_; }

private:
    const std::string path_;
    const foundation::AbsLogger& logger_;
};

}  // namespace qim::panel
