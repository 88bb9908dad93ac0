/*
 * Builds the plain files that stand for the appliance in a test: LED attributes, a boot-loader
 * environment with its configuration line, and a script to run in place of a reboot. The writers
 * share one helper that replaces the whole file and throws once its stream has failed. The readers
 * are lenient instead: a file that cannot be opened gives an empty text or zero lines.
 */
#include "apps/hmi-agent/tests/HmiFixtures.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "foundation/base/Constants.h"

namespace qim::hmi::testing {

namespace {

std::filesystem::path LedDir(const std::filesystem::path& root, const std::string& led) {
    return root / "sys/class/leds" / led;
}

void Write(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

}  // namespace

void MakeLedStandIn(const std::filesystem::path& root, std::map<std::string, int> maxBrightness) {
    for (const auto name : foundation::constants::kLedNames) {
        const std::string led(name);
        const auto dir = LedDir(root, led);
        std::filesystem::create_directories(dir);
        // The count comes first because operator[] would insert a missing LED with 0; this way it
        // gets 255.
        const auto max = maxBrightness.count(led) != 0 ? maxBrightness[led] : 255;
        const std::map<std::string, std::string> files = {
            {"trigger", "none"}, {"brightness", "0"}, {"max_brightness", std::to_string(max)},
            {"delay_on", ""},    {"delay_off", ""},   {"invert", ""},
            {"shot", ""},        {"pattern", ""},     {"repeat", ""}};
        for (const auto& [attribute, text] : files) {
            // An attribute without a text becomes a file of zero bytes, not a lone newline.
            Write(dir / attribute, text + (text.empty() ? "" : "\n"));
        }
    }
}

std::string ReadLedAttribute(const std::filesystem::path& root, const std::string& led,
                             const std::string& attribute) {
    std::ifstream in(LedDir(root, led) / attribute);
    std::ostringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
        s.pop_back();
    }
    return s;
}

void WriteLedAttribute(const std::filesystem::path& root, const std::string& led,
                       const std::string& attribute, const std::string& text) {
    // The text goes in as given, with no newline added, and the LED's folder must already exist.
    Write(LedDir(root, led) / attribute, text);
}

void WriteUBootEnvironment(const std::filesystem::path& configPath, const std::filesystem::path& imagePath,
                           const std::map<std::string, std::string>& variables, bool badCrc,
                           std::size_t size) {
    std::vector<unsigned char> image(size, 0);
    std::size_t at = 4;
    for (const auto& [name, value] : variables) {
        const std::string entry = name + "=" + value;
        // The 2 leaves room for the entry's terminator and the further zero that ends the list.
        // With a size of 32, the first entry, at offset 4, may have 26 bytes: 4 + 26 + 2 = 32.
        if (at + entry.size() + 2 > size) {
            throw std::runtime_error("environment too small");
        }
        std::memcpy(image.data() + at, entry.data(), entry.size());
        at += entry.size() + 1;  // the terminator is already zero
    }
    // The CRC covers the whole data area, padding included; stored in host order.
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, image.data() + 4, static_cast<uInt>(size - 4)));
    if (badCrc) {
        // Flipping a fixed set of bits gives a value that differs from the right CRC whatever the
        // data.
        crc ^= 0xA5A5A5A5u;
    }
    std::memcpy(image.data(), &crc, 4);
    std::filesystem::create_directories(imagePath.parent_path());
    Write(imagePath, std::string(image.begin(), image.end()));
    std::ostringstream line;
    // The size field is always read as hexadecimal.
    line << imagePath.string() << " 0x0 0x" << std::hex << size << "\n";
    std::filesystem::create_directories(configPath.parent_path());
    Write(configPath, line.str());
}

std::string WriteRebootStub(const std::filesystem::path& script, const std::filesystem::path& marker) {
    std::filesystem::create_directories(script.parent_path());
    // Appending leaves one line per run for CountLines; the quotes keep a marker path with spaces
    // in one word.
    Write(script, "#!/bin/sh\necho reboot >> '" + marker.string() + "'\n");
    ::chmod(script.c_str(), 0755);
    return script.string();
}

// A marker that no run has created yet counts as 0; a last line without a newline still counts.
int CountLines(const std::filesystem::path& file) {
    std::ifstream in(file);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        ++n;
    }
    return n;
}

}  // namespace qim::hmi::testing
