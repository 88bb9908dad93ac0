// The data partition's room with the real panel-server on a small partition of its own (a tmpfs): the
// logs bundle and the profiles ZIP ask the partition's account first, a bundle that does not fit is
// refused before anything is written, stalled readers of the logs share one bundle, and the ZIPs of one
// token are bounded in number; the free space never falls below what the stores keep.
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "apps/panel-server/tests/PanelServerFixture.h"
#include "apps/panel-server/tests/RawClient.h"
#include "apps/panel-server/tests/RegisterMapping.h"
#include "foundation/base/Constants.h"
#include "testing/CommandStub.h"
#include "testing/WaitFor.h"
#include "testing/bridge/BridgeStack.h"

namespace qim::panel::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kStoreMargin = 4 * kMiB;  // DataRoom::kStoreMargin
constexpr std::uint64_t kPartition = 48 * kMiB;

std::string Noise(std::size_t bytes, unsigned seed) {
    std::mt19937 random(seed);
    std::string noise(bytes, '\0');
    for (char& byte : noise) {
        byte = static_cast<char>(random());
    }
    return noise;
}

class DataRoomProgramTest : public PanelServerTest {
protected:
    void SetUp() override {
        PanelServerTest::SetUp();
        data = foundation::constants::DataDirectory();
        // The data folder onto a tmpfs of its own, its files copied over.
        const fs::path saved = root->path() / "data-saved";
        fs::copy(data, saved, fs::copy_options::recursive);
        if (Shell("mount -t tmpfs -o size=" + std::to_string(kPartition / kMiB) + "m tmpfs " + Quote(data) +
                  " 2>/dev/null && echo mounted") != "mounted\n") {
            GTEST_SKIP() << "a tmpfs cannot be mounted here (not root)";
        }
        mounted = true;
        fs::copy(saved, data, fs::copy_options::recursive);
        bundler = std::make_unique<qim::testing::CommandStub>(*root, "kesto-lorawan-logs-bundler.sh");
        bundler->writeToLastArgument(archive());
        startServer();
        token = login();
    }
    void TearDown() override {
        PanelServerTest::TearDown();
        if (mounted) {
            Shell("umount -l " + Quote(data));
        }
    }
    // The logs bundle the stand-in bundler writes: 3 MiB of noise.
    static const std::string& archive() {
        static const std::string bytes = Noise(3 * kMiB + 17, 5);
        return bytes;
    }
    std::uint64_t freeBytes() const {
        struct statvfs partition {};
        EXPECT_EQ(::statvfs(data.c_str(), &partition), 0);
        return static_cast<std::uint64_t>(partition.f_bavail) * partition.f_frsize;
    }
    std::string get(const std::string& path, const std::string& scheme = "Bearer") const {
        return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + scheme + " " + token +
               "\r\n\r\n";
    }
    // A client of a 2 KiB receive buffer that reads the head of its answer and then nothing: its answer's
    // file stays open as long as it stays. The status line it got.
    std::string stall(const std::string& path, const std::string& scheme = "Bearer") {
        stalled.push_back(std::make_unique<RawClient>(port, 2048));
        bool ended = false;
        EXPECT_TRUE(stalled.back()->send(get(path, scheme)));
        const std::string head =
            stalled.back()->receive(std::chrono::seconds(60), ended, std::string::npos, "\r\n\r\n");
        lowest = std::min(lowest, freeBytes());
        return head.substr(0, head.find("\r\n"));
    }

    // Six third-party profiles of 1 MiB of codec each: their ZIP is a few MiB, more than a socket holds.
    void addLargeProfiles() const {
        const auto shipped = standIn->deviceProfiles();
        ASSERT_FALSE(shipped.empty());
        for (int i = 0; i < 6; ++i) {
            api::DeviceProfile profile =
                qim::testing::SensorProfile(shipped.front().tenant_id(), "large-zip-" + std::to_string(i),
                                            RegisterMapping(5), false, "FALSE");
            // Hexadecimal noise: the codec's text compresses to half its size.
            std::string hex;
            for (const char byte : Noise(kMiB, 10 + i)) {
                char two[3];
                std::snprintf(two, sizeof(two), "%02x", static_cast<unsigned char>(byte));
                hex += two;
            }
            profile.set_payload_codec_script(profile.payload_codec_script() + "\n// " + hex + "\n");
            standIn->addDeviceProfile(profile);
        }
    }

    std::string data;
    bool mounted = false;
    std::unique_ptr<qim::testing::CommandStub> bundler;
    std::string token;
    std::vector<std::unique_ptr<RawClient>> stalled;
    std::uint64_t lowest = UINT64_MAX;
};

// A bundle that would not fit beside what the stores keep is refused with the reason, nothing written,
// and so it is while a firmware upload holds that room;
// eight stalled readers of the logs then share one bundle (one copy on the partition, not eight), and
// a ninth gets it whole.
TEST_F(DataRoomProgramTest, StalledLogReadersShareOneBundleAndABundleWithoutRoomIsRefused) {
    {
        // The partition filled up to 6 MiB beside the stores' margin: the first bundle asks 8 MiB.
        const fs::path filler = fs::path(data) / "filler";
        const std::uint64_t free = freeBytes();
        ASSERT_GT(free, kStoreMargin + 6 * kMiB);
        std::ofstream(filler, std::ios::binary) << std::string(free - kStoreMargin - 6 * kMiB, 'f');
        const std::uint64_t before = freeBytes();
        const HttpReply refused = http("GET", "/api/v1/logs", {Bearer(token)});
        EXPECT_EQ(refused.status, 507) << refused.body;
        EXPECT_NE(Body(refused).value("message", "").find("8192 KiB asked"), std::string::npos)
            << refused.body;
        EXPECT_GE(freeBytes(), before);
        fs::remove(filler);
    }
    {
        // The same room held by a firmware upload under way (its declared length, from its headers on):
        // the bundle is refused until the upload is gone.
        const std::uint64_t declared = freeBytes() - kStoreMargin - 6 * kMiB;
        RawClient upload(port);
        bool ended = false;
        ASSERT_TRUE(upload.send(
            "POST /api/v1/firmware/update HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Bearer(token) +
            "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(declared) +
            "\r\n\r\n" + std::string(64 * 1024, 'u')));
        EXPECT_TRUE(qim::testing::waitFor([&] {
            return http("GET", "/api/v1/logs", {Bearer(token)}).status == 507 &&
                   upload.receive(std::chrono::milliseconds(1), ended).empty() && !ended;
        }));
    }
    EXPECT_TRUE(
        qim::testing::waitFor([&] { return http("GET", "/api/v1/logs", {Bearer(token)}).status == 200; }));
    const std::uint64_t before = freeBytes();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(stall("/api/v1/logs"), "HTTP/1.1 200 OK") << i;
    }
    // One copy of the bundle is held, whoever reads it.
    EXPECT_LT(before - freeBytes(), 2 * archive().size());
    EXPECT_GE(lowest, kStoreMargin);
    const HttpReply whole = http("GET", "/api/v1/logs", {Bearer(token)});
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, archive());
    std::printf(
        "== 9 readers of a %.1f MiB logs bundle: %.1f MiB of the partition held, %.1f MiB free at least\n",
        static_cast<double>(archive().size()) / kMiB, static_cast<double>(before - freeBytes()) / kMiB,
        static_cast<double>(lowest) / kMiB);
}

// The first bundle, larger than the room the partition has beside the stores' margin (10 MiB of 48): the
// bundler cannot write past its room, the download is answered 507 with the reason and nothing is kept;
// the free space never falls below the margin. With the room back, the same bundle is made whole.
TEST_F(DataRoomProgramTest, AnOversizedFirstBundleIsHeldToItsRoom) {
    const std::string bundle = Noise(24 * kMiB, 7);
    bundler->writeToLastArgument(bundle);
    const fs::path filler = fs::path(data) / "filler";
    const std::uint64_t free = freeBytes();
    ASSERT_GT(free, kStoreMargin + 10 * kMiB);
    std::ofstream(filler, std::ios::binary) << std::string(free - kStoreMargin - 10 * kMiB, 'f');
    // The free space, looked at as often as the machine lets this thread, while the bundle is made.
    std::atomic<bool> answered{false};
    std::atomic<std::uint64_t> least{UINT64_MAX};
    std::thread watch([&] {
        while (!answered) {
            least = std::min(least.load(), freeBytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const HttpReply refused = http("GET", "/api/v1/logs", {Bearer(token)});
    answered = true;
    watch.join();
    EXPECT_EQ(refused.status, 507) << refused.body;
    EXPECT_NE(Body(refused).value("message", "").find("it was dropped, nothing of it is kept"),
              std::string::npos)
        << refused.body;
    EXPECT_GE(least.load(), kStoreMargin);
    EXPECT_TRUE(qim::testing::waitFor([&] { return fs::is_empty(fs::path(data) / "sys_logs_export"); }));
    std::printf("== a 24 MiB first bundle with 10 MiB of room: %s, %.1f MiB free at least (the margin: 4)\n",
                Body(refused).value("message", "").c_str(), static_cast<double>(least.load()) / kMiB);
    fs::remove(filler);
    const HttpReply whole = http("GET", "/api/v1/logs", {Bearer(token)});
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == bundle) << whole.body.size();
}

// Stalled readers of a profiles ZIP of 6 MiB (more than the sockets' buffers take): one token holds at
// most four such files at once (the others answered 503 with when to come back), the free space stays
// above the stores' margin, and once the readers are gone the next export is answered again.
TEST_F(DataRoomProgramTest, OneTokensZipExportsAreBounded) {
    addLargeProfiles();
    const std::uint64_t before = freeBytes();
    int sent = 0;
    for (int i = 0; i < 9; ++i) {
        const std::string status = stall("/api/v1/sensors-profiles/export/zip");
        if (status == "HTTP/1.1 200 OK") {
            ++sent;
        } else {
            EXPECT_EQ(status, "HTTP/1.1 503 Service Unavailable") << i;
        }
    }
    EXPECT_EQ(sent, 4);
    EXPECT_GE(lowest, kStoreMargin);
    std::printf("== 9 stalled readers of the profiles ZIP: %d answered 200, %.1f MiB of the partition held\n",
                sent, static_cast<double>(before - std::min(before, freeBytes())) / kMiB);
    stalled.clear();
    EXPECT_TRUE(qim::testing::waitFor(
        [&] { return http("GET", "/api/v1/sensors-profiles/export/zip", {Bearer(token)}).status == 200; }));
}

// The bound is the token's, however its header spells the scheme's name: four ZIPs of one token sent in
// four spellings are answered, the fifth spelling's is refused.
TEST_F(DataRoomProgramTest, OneTokensZipExportsAreBoundedWhateverItsSpelling) {
    addLargeProfiles();
    const std::string kSpellings[] = {"Bearer", "bearer", "BEARER", "bEaReR", "BeArEr"};
    for (std::size_t i = 0; i < std::size(kSpellings); ++i) {
        EXPECT_EQ(stall("/api/v1/sensors-profiles/export/zip", kSpellings[i]),
                  i < 4 ? "HTTP/1.1 200 OK" : "HTTP/1.1 503 Service Unavailable")
            << kSpellings[i];
    }
    // Another login's token has its own.
    token = login();
    EXPECT_EQ(stall("/api/v1/sensors-profiles/export/zip"), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace qim::panel::testing
