/*
 * Keeps a list of address texts in one file, one per line, oldest first. Loading reads a bounded
 * piece of the file, cuts it into lines, passes over those that do not look like an address and
 * returns the newest that fit. Saving writes the list to a neighbouring file, flushes it to disk
 * and renames it over the old one. A failure reaches the caller as an empty list or as false.
 */
#include "apps/panel-server/shell/LoginAddressFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace qim::panel {

namespace {

// Checks characters and length, not the grammar: "::1" passes and so would "1.2", while a blank
// line, a trailing carriage return or a zone suffix such as "%eth0" is refused.
bool IsAddressText(const std::string& line) {
    return !line.empty() && line.size() <= LoginAddressFile::kMaxAddressLength &&
           line.find_first_not_of("0123456789abcdefABCDEF.:") == std::string::npos;
}

// Writes the whole text to a new file readable by its owner alone; false with errno set.
bool WriteNew(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Closing can overwrite errno, which the caller turns into the log text.
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename: otherwise a power cut could leave the final name
    // on an empty or partial file.
    if (::fsync(fd) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return false;
    }
    return ::close(fd) == 0;
}

}  // namespace

LoginAddressFile::LoginAddressFile(std::string path, const foundation::AbsLogger& logger)
    : path_(std::move(path)), logger_(logger) {}

std::vector<std::string> LoginAddressFile::load() const {
    std::vector<std::string> addresses;
    std::error_code error;
    if (!std::filesystem::exists(path_, error)) {
        return addresses;
    }
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
        logger_.warn("Cannot read the addresses that logged in from " + path_);
        return addresses;
    }
    // One byte more than the bound tells whether the file goes on past it.
    std::string text(kMaxFileBytes + 1, '\0');
    // A file shorter than the buffer sets the stream's fail state, so the count of bytes read
    // decides, not the stream.
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    bool dropped = text.size() > kMaxFileBytes;
    if (dropped) {
        text.resize(kMaxFileBytes);
    }
    std::size_t begin = 0;
    std::size_t lines = 0;
    while (begin < text.size()) {
        if (lines == kMaxLines) {
            dropped = true;
            break;
        }
        const std::size_t end = text.find('\n', begin);
        if (end == std::string::npos && dropped) {
            break;  // cut by the bound: perhaps the first digits of an address
        }
        const std::size_t stop = end == std::string::npos ? text.size() : end;
        // A line longer than an address is no address: only its length is looked at.
        if (stop - begin <= kMaxAddressLength) {
            const std::string line = text.substr(begin, stop - begin);
            if (IsAddressText(line)) {
                addresses.push_back(line);
            }
        }
        // Blank and refused lines count too: the bound limits the work, not the addresses found.
        ++lines;
        begin = stop + 1;
    }
    if (dropped) {
        logger_.warn() << "The addresses that logged in, " << path_ << ", go on past " << kMaxLines
                       << " lines or " << kMaxFileBytes << " bytes: the rest of the file is dropped";
    }
    // The newest stand last: of 40 addresses the first 8 go.
    if (addresses.size() > kMaxAddresses) {
        addresses.erase(addresses.begin(), addresses.end() - static_cast<std::ptrdiff_t>(kMaxAddresses));
    }
    return addresses;
}

bool LoginAddressFile::save(const std::vector<std::string>& oldestFirst) const {
    std::string text;
    for (const auto& address : oldestFirst) {
        text += address + "\n";
    }
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), error);
    const std::string fresh = path_ + ".new";
    // The rename runs only after a complete write. The leftover is removed once the message is
    // built, as removing it may change errno.
    if (!WriteNew(fresh, text) || std::rename(fresh.c_str(), path_.c_str()) != 0) {
        logger_.warn("Cannot keep the addresses that logged in in " + path_ + ": " + std::strerror(errno));
        std::remove(fresh.c_str());
        return false;
    }
    return true;
}

}  // namespace qim::panel
