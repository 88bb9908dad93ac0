#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace qim::archive::test {

// A sample archive made by tests/archives/make_archives.py.
inline std::string Sample(const std::string& name) {
    std::ifstream file(std::string(ARCHIVE_SAMPLES_DIR) + "/" + name, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

}  // namespace qim::archive::test
