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
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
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
    std::ifstream in(path_);
    if (!in) {
        logger_.warn("Cannot read the addresses that logged in from " + path_);
        return addresses;
    }
    // A line longer than an address is read only as far as the limit, then skipped to its end.
    std::string line;
    std::size_t lines = 0;
    for (char c; in.get(c) && lines < 4 * kMaxAddresses;) {
        if (c != '\n') {
            if (line.size() <= kMaxAddressLength) {
                line.push_back(c);
            }
            continue;
        }
        ++lines;
        if (IsAddressText(line)) {
            addresses.push_back(line);
        }
        line.clear();
    }
    if (IsAddressText(line)) {
        addresses.push_back(line);
    }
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
    if (!WriteNew(fresh, text) || std::rename(fresh.c_str(), path_.c_str()) != 0) {
        logger_.warn("Cannot keep the addresses that logged in in " + path_ + ": " + std::strerror(errno));
        std::remove(fresh.c_str());
        return false;
    }
    return true;
}

}  // namespace qim::panel
