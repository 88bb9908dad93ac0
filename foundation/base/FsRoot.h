#pragma once

#include <string>
#include <string_view>

namespace qim::foundation {

// The filesystem root put in front of every fixed absolute path of the appliance. It is read once from
// the environment variable GW_FS_ROOT; unset (on the appliance) it is empty and every path keeps its text.
class FsRoot {
public:
    static const std::string& Get();
    // root + path, for an absolute path of the appliance ("/tmp/", "/sys/class/net/", "//mnt/data").
    static std::string Under(std::string_view absolutePath);
    // Tests that build managers in one process give each case its own root.
    static void SetForTesting(const std::string& root);
};

}  // namespace qim::foundation
