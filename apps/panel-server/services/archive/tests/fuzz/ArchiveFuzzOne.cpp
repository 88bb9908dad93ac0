/*
 * Feeds arbitrary bytes to the archive reader and checks what it promises about an archive it
 * accepts. A refusal is a normal result, but a broken promise aborts the process, which a fuzzer
 * or a test run sees as a crash. The same function serves random, mutated and sample inputs.
 */
#include "apps/panel-server/services/archive/tests/fuzz/ArchiveFuzzOne.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "apps/panel-server/services/archive/ArchiveReader.h"
#include "foundation/logger/LoggerHelper.h"

namespace qim::archive::fuzz {

namespace {

// Small limits, so that small inputs can reach them. The total is below 8 * 4096 = 32768, so it
// can be exceeded while the other two limits hold.
constexpr std::uint32_t kMaxEntries = 8;
constexpr std::uint32_t kMaxEntrySize = 4096;
constexpr std::uint32_t kMaxTotalSize = 8192;
constexpr std::uintmax_t kMaxSeedSize = 20000;

// No sink: every line is dropped, so the run measures the reader and not the log.
const logger::LoggerHelper& Quiet() {
    static const logger::LoggerHelper quiet(nullptr, 0);
    return quiet;
}

void Fail(const char* what, const std::string& path) {
    std::fprintf(stderr, "archive fuzz: %s: '%s'\n", what, path.c_str());
    std::abort();
}

// Checked here without the reader's own helper, so that a fault in it cannot hide.
bool StaysInItsFolder(const std::string& path) {
    if (path.empty() || path.front() == '/' || path.back() == '/' || path.find(':') != std::string::npos ||
        path.find('\\') != std::string::npos || path.find("//") != std::string::npos) {
        return false;
    }
    // The unsigned type matters: as signed char, bytes from 0x80 up would be negative, fall below
    // 0x20 and make UTF-8 names fail.
    for (const unsigned char c : path) {
        if (c < 0x20 || c == 0x7F) {
            return false;
        }
    }
    // With a slash on both sides one search finds a dot component at the start, in the middle or
    // at the end: 'a/..' becomes '/a/../'. A name such as 'a..b' still passes.
    const std::string slashed = "/" + path + "/";
    return slashed.find("/../") == std::string::npos && slashed.find("/./") == std::string::npos;
}

}  // namespace

void fuzzOne(std::span<const std::uint8_t> input) {
    const std::string buffer(input.begin(), input.end());
    auto reader = ArchiveReader::Open(
        buffer, {{ArchiveFormat::ZIP}, kMaxEntries, kMaxEntrySize, kMaxTotalSize}, Quiet());
    if (!reader) {
        return;
    }
    const auto entries = reader->readEntries();
    if (!entries) {
        // Entries may be refused after a successful open, but then the reader must be able to say
        // why.
        if (reader->errorMessage().empty()) {
            Fail("a refusal without a reason", "");
        }
        return;
    }
    if (entries->size() > kMaxEntries) {
        Fail("too many entries", "");
    }
    std::size_t total = 0;
    std::set<std::string> paths;
    for (const auto& entry : *entries) {
        if (!StaysInItsFolder(entry.path)) {
            Fail("unsafe path accepted", entry.path);
        }
        // Two entries with one path would let the later overwrite the earlier when unpacked.
        if (!paths.insert(entry.path).second) {
            Fail("duplicated path accepted", entry.path);
        }
        if (entry.content.size() > kMaxEntrySize) {
            Fail("entry above its limit", entry.path);
        }
        if (entry.isDirectory && !entry.content.empty()) {
            Fail("directory with content", entry.path);
        }
        total += entry.content.size();
    }
    if (total > kMaxTotalSize) {
        Fail("entries above the total limit", "");
    }
    // Reading is good for one call; a second one must give nothing.
    if (reader->readEntries()) {
        Fail("entries read twice", "");
    }
}

std::vector<std::vector<std::uint8_t>> seedInputs() {
    std::vector<std::vector<std::uint8_t>> seeds;
    for (const auto& file : std::filesystem::directory_iterator(ARCHIVE_SAMPLES_DIR)) {
        // Large samples are left out to keep each run short.
        if (file.path().extension() != ".zip" || file.file_size() > kMaxSeedSize) {
            continue;
        }
        std::ifstream stream(file.path(), std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    }
    return seeds;
}

}  // namespace qim::archive::fuzz
