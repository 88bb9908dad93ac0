#pragma once

#include <filesystem>
#include <string>

namespace qim::testing {

// A fresh filesystem root for one test: <root>/share/tavrin links the project's share/ tree, the small
// files the programs read are written (etc/swrev, sys/class/net/end0/address), the data, lock and program
// folders exist, and GW_FS_ROOT points at it (in this process and for the programs it starts).
// The previous root comes back and the tree is removed when it ends.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // An absolute appliance path ("/tmp/x.lock", "//mnt/data/conf") under this root.
    std::filesystem::path operator/(const std::string& appliancePath) const;
    void writeFile(const std::string& appliancePath, const std::string& content) const;

private:
    std::filesystem::path path_;
    std::string previousRoot_;
    std::string previousEnv_;
    bool hadEnv_ = false;
};

// Folders of the source and build trees, for fixtures and the programs under test.
std::filesystem::path SourceDir();
std::filesystem::path BinaryDir();

}  // namespace qim::testing
