// A ZIP upload to panel-server's profile import. First the archive reader that the import opens it with,
// alone, under limits small enough for an input to cross: whatever it accepts must stay within them and
// within its folder. Then the import itself: the batch reader (archive, folders, nested archives, the three
// files of each profile), then each bundle it accepts made into the profile the import creates, with its
// mapping read as the bridge reads it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <span>
#include <string>
#include <variant>

#include "apps/panel-server/models/SensorProfileModels.h"
#include "apps/panel-server/services/archive/ArchiveReader.h"
#include "apps/panel-server/services/bundle/ThirdPartySensorProfileBundle.h"
#include "fuzz/common/InterestingBytes.h"
#include "fuzz/common/Quiet.h"

namespace {

using qim::fuzz::Quiet;

constexpr std::uint32_t kMaxEntries = 8;
constexpr std::uint32_t kMaxEntrySize = 4096;
constexpr std::uint32_t kMaxTotalSize = 8192;

[[noreturn]] void Fail(const char* what, const std::string& path) {
    std::fprintf(stderr, "profile_bundle: archive reader: %s: '%s'\n", what, path.c_str());
    std::abort();
}

// Checked here without the reader's own helper, so that a fault in it cannot hide.
bool StaysInItsFolder(const std::string& path) {
    if (path.empty() || path.front() == '/' || path.back() == '/' || path.find(':') != std::string::npos ||
        path.find('\\') != std::string::npos || path.find("//") != std::string::npos) {
        return false;
    }
    for (const unsigned char c : path) {
        if (c < 0x20 || c == 0x7F) {
            return false;
        }
    }
    const std::string slashed = "/" + path + "/";
    return slashed.find("/../") == std::string::npos && slashed.find("/./") == std::string::npos;
}

void ReadArchive(const std::string& bytes) {
    using namespace qim::archive;
    auto reader = ArchiveReader::Open(
        bytes, {{ArchiveFormat::ZIP}, kMaxEntries, kMaxEntrySize, kMaxTotalSize}, Quiet());
    if (!reader) {
        return;
    }
    const auto entries = reader->readEntries();
    if (!entries) {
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
    if (reader->readEntries()) {
        Fail("entries read twice", "");
    }
}

void Import(const std::string& bytes) {
    using namespace qim::panel;
    const auto read = ThirdPartySensorProfileBundle::FromBatchZip(bytes, Quiet());
    if (!read.accepted) {
        if (read.error.empty()) {
            __builtin_trap();  // a refusal without its reason
        }
        return;
    }
    for (const auto& item : read.bundles) {
        const auto* bundle = std::get_if<ThirdPartySensorProfileBundle>(&item);
        if (bundle == nullptr) {
            continue;
        }
        const SensorProfileCreation profile = SensorProfileCreation::FromThirdPartyBundle(*bundle);
        (void)profile.getMappings(Quiet());
        (void)profile.ToJson();
    }
}

}  // namespace

// Signature bytes, the separators and the bytes that make names unsafe, size extremes.
std::span<const std::uint8_t> qim::fuzz::InterestingBytes() {
    static constexpr std::uint8_t kBytes[] = {'P', 'K',  0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                              '/', '\\', '.',  ':',  0x00, 0x7F, 0x80, 0xFF, 0x10, 0x20};
    return kBytes;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    ReadArchive(bytes);
    Import(bytes);
    return 0;
}
