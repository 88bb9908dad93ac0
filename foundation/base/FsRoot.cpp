/*
 * Keeps one process-wide path prefix in a function-local static: the first use reads the
 * environment, later uses share the stored text, and SetForTesting overwrites it in place.
 */
#include "foundation/base/FsRoot.h"

#include <cstdlib>
#include <mutex>

namespace qim::foundation {

namespace {
std::string& Root() {
    static std::string root = [] {
        const char* value = std::getenv("GW_FS_ROOT");
        std::string text = value != nullptr ? value : "";
        // The paths added later bring their own slash: "/srv/x//" becomes "/srv/x", and "/"
        // becomes empty, the same as unset.
        while (!text.empty() && text.back() == '/') {
            text.pop_back();
        }
        return text;
    }();
    return root;
}
}  // namespace

const std::string& FsRoot::Get() { return Root(); }

std::string FsRoot::Under(std::string_view absolutePath) {
    std::string path = Root();
    path += absolutePath;
    return path;
}

void FsRoot::SetForTesting(const std::string& root) {
    std::string text = root;
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    Root() = text;
}

}  // namespace qim::foundation
