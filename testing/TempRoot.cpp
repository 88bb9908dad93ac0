/*
 * Builds a throwaway directory tree in the system's temporary folder and makes it the process's
 * filesystem root, both in the GW_FS_ROOT variable and in FsRoot's own value. The constructor
 * saves the two old values before it overwrites them and the destructor restores them before it
 * deletes the tree, so nested roots must end in reverse order.
 */
#include "testing/TempRoot.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

#include "foundation/base/FsRoot.h"

namespace qim::testing {

namespace fs = std::filesystem;

std::filesystem::path SourceDir() { return GW_SOURCE_DIR; }
std::filesystem::path BinaryDir() { return GW_BINARY_DIR; }

TempRoot::TempRoot() {
    std::string pattern = (fs::temp_directory_path() / "gw-root-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary root");
    }
    path_ = pattern;
    for (const char* dir :
         {"mnt/data", "share", "usr/bin", "etc", "tmp", "dev", "sys/class/net/end0", "sys/class/leds"}) {
        fs::create_directories(path_ / dir);
    }
    fs::create_directory_symlink(SourceDir() / "share", path_ / "share/tavrin");
    writeFile("/etc/swrev", "1.2.3\n");
    writeFile("/sys/class/net/end0/address", "02:00:00:aa:bb:cc\n");

    previousRoot_ = foundation::FsRoot::Get();
    if (const char* env = getenv("GW_FS_ROOT")) {
        hadEnv_ = true;
        previousEnv_ = env;
    }
    setenv("GW_FS_ROOT", path_.c_str(), 1);
    foundation::FsRoot::SetForTesting(path_.string());
}

TempRoot::~TempRoot() {
    foundation::FsRoot::SetForTesting(previousRoot_);
    if (hadEnv_) {
        setenv("GW_FS_ROOT", previousEnv_.c_str(), 1);
    } else {
        unsetenv("GW_FS_ROOT");
    }
    std::error_code ignored;
    fs::remove_all(path_, ignored);  // does not follow the share/tavrin link
}

fs::path TempRoot::operator/(const std::string& appliancePath) const {
    std::string relative = appliancePath;
    // An absolute right-hand side would replace path_ in the join below, so "//mnt/data/conf" is
    // cut to "mnt/data/conf" first.
    while (!relative.empty() && relative.front() == '/') {
        relative.erase(0, 1);
    }
    return path_ / relative;
}

void TempRoot::writeFile(const std::string& appliancePath, const std::string& content) const {
    fs::path file = *this / appliancePath;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace qim::testing
