#pragma once

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/util/HexUtil.h"
#include "testing/ChildProcess.h"
#include "testing/TempRoot.h"

namespace qim::archive::test {

// A sample archive made by tests/archives/make_archives.py.
inline std::string Sample(const std::string& name) {
    std::ifstream file(std::string(ARCHIVE_SAMPLES_DIR) + "/" + name, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// One entry as Python's zipfile reads it: name, compression method number (0 stored, 8 deflated), content.
struct PyEntry {
    std::string name;
    int method = 0;
    std::string content;
    bool operator==(const PyEntry&) const = default;
};

// Python's zipfile reads the archive (checking every CRC); nothing when it refuses it.
inline std::optional<std::vector<PyEntry>> ReadWithPython(const std::string& archive) {
    qim::testing::TempRoot root;
    const auto zipPath = root.path() / "out.zip";
    std::ofstream(zipPath, std::ios::binary) << archive;
    const auto listing = root.path() / "listing.txt";
    qim::testing::ChildProcess python(
        {"/usr/bin/python3", std::string(ARCHIVE_SAMPLES_DIR) + "/read_zip.py", zipPath.string()}, listing);
    if (python.exitCode(std::chrono::seconds(30)) != 0) {
        return std::nullopt;
    }
    std::vector<PyEntry> entries;
    std::istringstream lines(python.output());
    std::string nameHex;
    std::string contentHex;
    PyEntry entry;
    while (lines >> nameHex >> entry.method >> contentHex) {
        entry.name = *foundation::HexUtil::HexToBytes(nameHex);
        entry.content = contentHex == "-" ? "" : *foundation::HexUtil::HexToBytes(contentHex);
        entries.push_back(entry);
    }
    return entries;
}

}  // namespace qim::archive::test
