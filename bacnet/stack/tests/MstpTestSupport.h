#pragma once

// Helpers of the MS/TP tests: a capture file that tshark reads, tshark itself, and a temporary folder.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "testing/WaitFor.h"

namespace bacnet::testing {

// For a long run of frames, whose length grows with the load: polls until the predicate holds, for as
// long as the count of frames keeps moving; false only once it has stood still for the limit.
inline bool waitForProgress(const std::function<bool()>& predicate, const std::function<size_t()>& frames,
                            std::chrono::milliseconds limit = qim::testing::kPatience) {
    for (;;) {
        const size_t before = frames();
        if (!qim::testing::waitFor([&] { return predicate() || frames() != before; }, limit)) {
            return false;
        }
        if (predicate()) {
            return true;
        }
    }
}

// A folder of its own for one test, removed at the end.
class TempFolder {
public:
    TempFolder() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "mstp-test-XXXXXX").string();
        if (mkdtemp(tmpl.data()) != nullptr) {
            path_ = tmpl;
        }
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A classic pcap file of MS/TP frames (link type 165: each record is one frame from its preamble to
// its data CRC).
inline void writeMstpPcap(const std::filesystem::path& file,
                          const std::vector<std::vector<uint8_t>>& frames) {
    std::ofstream out(file, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    u32(0xa1b2c3d4);
    u16(2);
    u16(4);
    u32(0);
    u32(0);
    u32(65535);
    u32(165);
    uint32_t second = 1;
    for (const auto& f : frames) {
        u32(second++);
        u32(0);
        u32(static_cast<uint32_t>(f.size()));
        u32(static_cast<uint32_t>(f.size()));
        out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    }
}

// tshark's field lines for the capture (one line per frame, fields separated by tabs).
inline std::vector<std::string> tsharkFields(const std::filesystem::path& capture,
                                             const std::string& fields) {
    const std::string command =
        "tshark -r '" + capture.string() + "' -T fields -E separator=/t " + fields + " 2>/dev/null";
    std::vector<std::string> lines;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot run tshark";
        return lines;
    }
    std::string current;
    char chunk[512];
    size_t n = 0;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) {
        current.append(chunk, n);
    }
    pclose(p);
    size_t start = 0;
    while (start < current.size()) {
        const size_t end = current.find('\n', start);
        lines.push_back(current.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// tshark's checks of a capture of MS/TP frames: one line per frame with the frame type, whether the
// checksums it saw were all correct, and whether anything was malformed.
struct TsharkMstpSummary {
    std::vector<std::string> types;
    bool checksumsCorrect = true;
    bool malformed = false;
    size_t frames = 0;
};

inline TsharkMstpSummary tsharkMstp(const std::filesystem::path& capture) {
    TsharkMstpSummary s;
    for (const auto& line :
         tsharkFields(capture, "-e mstp.frame_type -e mstp.checksum.status -e _ws.malformed")) {
        ++s.frames;
        const auto tab1 = line.find('\t');
        const auto tab2 = line.find('\t', tab1 + 1);
        const auto tab3 = line.find('\t', tab2 + 1);
        s.types.push_back(line.substr(0, tab1));
        const std::string status = line.substr(tab1 + 1, tab2 - tab1 - 1);
        // "1" per checksum tshark verified; any "0" is a wrong one.
        if (status.empty() || status.find('0') != std::string::npos) s.checksumsCorrect = false;
        const std::string malformed =
            line.substr(tab2 + 1, tab3 == std::string::npos ? std::string::npos : tab3 - tab2 - 1);
        if (!malformed.empty()) s.malformed = true;
    }
    return s;
}

// Sets the MS/TP variables for one case and puts the previous environment back afterwards.
class MstpEnvironment {
public:
    static constexpr const char* kNames[] = {
        "BACNET_DATALINK",   "BACNET_IFACE",           "BACNET_MSTP_BAUD",  "BACNET_MSTP_MAC",
        "BACNET_MAX_MASTER", "BACNET_MAX_INFO_FRAMES", "BACNET_MSTP_DEBUG", "BACNET_IP_DEBUG"};
    MstpEnvironment() {
        for (const char* n : kNames) {
            const char* v = std::getenv(n);
            saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
            unsetenv(n);
        }
    }
    ~MstpEnvironment() {
        for (const auto& [n, v] : saved_) {
            if (v) {
                setenv(n.c_str(), v->c_str(), 1);
            } else {
                unsetenv(n.c_str());
            }
        }
    }
    void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }
    void setMstp(const std::string& device, const char* baud, const char* mac, const char* maxMaster,
                 const char* maxInfoFrames) {
        set("BACNET_DATALINK", "mstp");
        set("BACNET_IFACE", device);
        set("BACNET_MSTP_BAUD", baud);
        set("BACNET_MSTP_MAC", mac);
        set("BACNET_MAX_MASTER", maxMaster);
        set("BACNET_MAX_INFO_FRAMES", maxInfoFrames);
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace bacnet::testing
