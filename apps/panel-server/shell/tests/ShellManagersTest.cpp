// The shell's managers of temporary files, firmware update and clock, with stub commands in the program
// folder of a temporary root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "apps/panel-server/shell/AuthManager.h"
#include "apps/panel-server/shell/CommandRunner.h"
#include "apps/panel-server/shell/FwUpdateManager.h"
#include "apps/panel-server/shell/GlobalInfoState.h"
#include "apps/panel-server/shell/TimeManager.h"
#include "apps/panel-server/shell/TmpFileManager.h"
#include "foundation/base/Constants.h"
#include "foundation/conf/ConfManager.h"
#include "testing/CommandStub.h"
#include "testing/RecordingLogger.h"
#include "testing/TempRoot.h"
#include "testing/WaitFor.h"

namespace qim::panel {
namespace {

namespace fs = std::filesystem;
using foundation::ReusableThreadResult;
using qim::testing::CommandStub;
using qim::testing::waitFor;

bool IsEmptyFolder(const std::string& path) { return fs::is_directory(path) && fs::is_empty(path); }

// The stored hash carries its password generation after a "#"; a hash stored before generations were
// counted (the factory's) is generation 0, and a suffix that is no generation stays part of the hash.
TEST(AuthManagerTest, TheStoredHashCarriesItsGeneration) {
    const std::string kEncoded = "$argon2id$v=19$m=9216,t=4,p=1$c2FsdHNhbHRzYWx0MTIzNA$aGFzaA";
    const std::pair<std::string, std::pair<std::string, std::uint64_t>> kCases[] = {
        {kEncoded, {kEncoded, 0}},
        {kEncoded + "#7", {kEncoded, 7}},
        {kEncoded + "#18446744073709551615", {kEncoded, 18446744073709551615u}},
        {kEncoded + "#18446744073709551616", {kEncoded + "#18446744073709551616", 0}},
        {kEncoded + "#", {kEncoded + "#", 0}},
        {kEncoded + "#-1", {kEncoded + "#-1", 0}},
        {kEncoded + "#3x", {kEncoded + "#3x", 0}},
    };
    for (const auto& [stored, want] : kCases) {
        SCOPED_TRACE(stored);
        EXPECT_EQ(AuthManager::SplitStoredHash(stored), want);
    }
    EXPECT_EQ(AuthManager::StoredHash(kEncoded, 0), kEncoded);
    EXPECT_EQ(AuthManager::SplitStoredHash(AuthManager::StoredHash(kEncoded, 12)),
              std::make_pair(kEncoded, std::uint64_t{12}));
}

// A change replaces the stored hash only while it is still the one its current password was checked
// against (a compare-and-swap on the stored text, in the store's write transaction): a change stored
// meanwhile, or a hash written over at the same generation, makes it change nothing, the
// change-required flag included.
TEST(AuthManagerTest, AChangeReplacesOnlyTheHashItsPasswordWasCheckedAgainst) {
    constexpr const char* kOld = "Old-Password-1";
    constexpr const char* kNew = "New-Password-2";
    constexpr const char* kOther = "Other-Password-3";
    qim::testing::TempRoot root;
    qim::testing::RecordingLoggerManager logs;
    foundation::ConfManager conf{logs.manager};
    ASSERT_TRUE(conf.init());
    const AuthManager auth{logs.manager, conf};
    const auto& hashItem = conf.webuiPasswordArgon2Encoded;
    const auto hashOf = [&](const std::string& password, std::uint64_t generation) {
        return AuthManager::StoredHash(AuthManager::hashPassword(password, logs.manager), generation);
    };
    struct Case {
        const char* name;
        // What happens between the check of the old password and the change.
        std::function<void(const PwdCheck&)> meanwhile;
        PwdUpdate::Status want;
        const char* holds;  // the password of the stored hash afterwards
    };
    const Case kCases[] = {
        {"nothing", [](const PwdCheck&) {}, PwdUpdate::Status::Stored, kNew},
        {"another change stored",
         [&](const PwdCheck& check) {
             ASSERT_EQ(auth.updatePassword(kOther, check).status, PwdUpdate::Status::Stored);
         },
         PwdUpdate::Status::ChangedMeanwhile, kOther},
        {"the hash written over at the same generation",
         [&](const PwdCheck& check) {
             ASSERT_TRUE(conf.setItemValue(hashItem, hashOf(kOther, check.generation)));
         },
         PwdUpdate::Status::ChangedMeanwhile, kOther},
    };
    for (const std::uint64_t generation : {0u, 41u}) {
        for (const auto& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + ", generation " + std::to_string(generation));
            ASSERT_TRUE(conf.setItemValue(hashItem, hashOf(kOld, generation)));
            ASSERT_TRUE(conf.putItemValue(conf.webuiPasswordChangeRequired, true));
            const PwdCheck check = auth.checkPassword(kOld);
            ASSERT_EQ(check.status, PwdVerificationStatus::NeedsUpdate);
            ASSERT_EQ(check.generation, generation);
            c.meanwhile(check);
            const std::string before = conf.getOptionalValue(hashItem).value_or("");
            const bool required = auth.isPwdChangeRequired();

            const PwdUpdate update = auth.updatePassword(kNew, check);
            EXPECT_EQ(update.status, c.want);
            const PwdCheck holds = auth.checkPassword(c.holds);
            EXPECT_NE(holds.status, PwdVerificationStatus::Invalid);
            if (c.want == PwdUpdate::Status::Stored) {
                EXPECT_EQ(update.generation, generation + 1);
                EXPECT_EQ(holds.generation, generation + 1);
                EXPECT_FALSE(auth.isPwdChangeRequired());
            } else {
                EXPECT_EQ(conf.getOptionalValue(hashItem), before);
                EXPECT_EQ(auth.isPwdChangeRequired(), required);
                EXPECT_EQ(auth.checkPassword(kNew).status, PwdVerificationStatus::Invalid);
            }
        }
    }
}

TEST(FwUpdateStatusTest, ToJson) {
    const std::pair<int, const char*> kCases[] = {
        {FwUpdateStatus::NoUpdate, R"({"status":"noUpdate"})"},
        {FwUpdateStatus::Uploading, R"({"status":"uploading"})"},
        {FwUpdateStatus::Installing, R"({"status":"installing"})"},
        {FwUpdateStatus::RebootNeeded, R"({"status":"rebootNeeded"})"},
        {FwUpdateStatus::Failed, R"({"status":"failed"})"},
        {5, R"({"status":""})"},
        {-1, R"({"status":""})"},
    };
    for (const auto& [value, want] : kCases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(FwUpdateStatus::ToJson(value).dump(), want);
    }
}

class TmpFileManagerTest : public ::testing::Test {
protected:
    qim::testing::TempRoot root;
    qim::testing::RecordingLogger log;
    std::int64_t count = 1234;
    TmpFileManager files{log, [this] { return count; }};
};

TEST_F(TmpFileManagerTest, NamesAtOneClockCountAndOnDisk) {
    ASSERT_TRUE(files.init());
    const std::string folder = files.fwUploadFolder();
    EXPECT_EQ(folder, foundation::constants::DataDirectory() + "/fw_upload");
    EXPECT_EQ(files.sysLogsExportFolder(), foundation::constants::DataDirectory() + "/sys_logs_export");

    auto first = files.createFwUploadFile(std::ios::out | std::ios::binary);
    auto second = files.createFwUploadFile(std::ios::out | std::ios::binary);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->getPath(), folder + "/1234.raucb");
    EXPECT_EQ(second->getPath(), folder + "/1234_1.raucb");
    EXPECT_TRUE(fs::exists(first->getPath()));

    // Not opened: nothing on disk yet, and still a taken name.
    auto notOpened = files.createSysLogsExportFile();
    auto again = files.createSysLogsExportFile();
    EXPECT_EQ(notOpened->getPath(), files.sysLogsExportFolder() + "/1234.tgz");
    EXPECT_FALSE(fs::exists(notOpened->getPath()));
    EXPECT_EQ(again->getPath(), files.sysLogsExportFolder() + "/1234_1.tgz");

    // Left by another process.
    count = 99;
    std::ofstream(folder + "/99.raucb") << "x";
    auto skipped = files.createFwUploadFile(std::ios::out);
    EXPECT_EQ(skipped->getPath(), folder + "/99_1.raucb");

    const std::string path = first->getPath();
    first.reset();
    EXPECT_FALSE(fs::exists(path));
    count = 1234;
    EXPECT_EQ(files.createFwUploadFile(std::ios::out)->getPath(), path);  // free again
    EXPECT_EQ(log.countLevel(3), 0) << log.all();
}

TEST_F(TmpFileManagerTest, UnmanagedFolderWarnsAndOpenFailureGivesNothing) {
    ASSERT_TRUE(files.init());
    const std::string other = (root / "//mnt/data/other").string();
    fs::create_directories(other);
    EXPECT_TRUE(files.createTmpFile(other, ".bin", std::ios::out));
    EXPECT_TRUE(log.has("[WARN] [tmpFile] Folder path '" + other + "' is not managed by the TmpFileManager"))
        << log.all();
    EXPECT_FALSE(files.createTmpFile(other + "/missing", ".bin", std::ios::out));
}

TEST_F(TmpFileManagerTest, StartEmptiesAndRecreatesBothFolders) {
    ASSERT_TRUE(files.init());
    std::ofstream(files.fwUploadFolder() + "/left.raucb") << "old";
    std::ofstream(files.sysLogsExportFolder() + "/left.tgz") << "old";
    TmpFileManager next(log);
    ASSERT_TRUE(next.init());
    EXPECT_TRUE(IsEmptyFolder(next.fwUploadFolder()));
    EXPECT_TRUE(IsEmptyFolder(next.sysLogsExportFolder()));
}

// Stands for the websocket: the statuses in the order they were pushed.
struct StatusRecorder : IFwUpdateStatusPush {
    void sendFwUpdateStatusEvent(FwUpdateStatus::Enum status) override {
        std::lock_guard<std::mutex> lock(mutex);
        pushed.push_back(FwUpdateStatus::ToString(status));
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return pushed;
    }
    std::mutex mutex;
    std::vector<std::string> pushed;
};

struct CountingInfoPush : IGlobalInfoPush {
    void sendGlobalInfoEvent(const GlobalInfoData& info) override {
        ++count;
        last = info.rebootStatus();
    }
    std::atomic<int> count{0};
    std::atomic<RebootStatus::Enum> last{RebootStatus::NotNeeded};
};

// A fresh root with the configuration store and the global info, whose pushes are counted.
class WithGlobalInfo : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(conf.init());
        info.build();
        info.setPush(&infoPush);
    }

    qim::testing::TempRoot root;
    qim::testing::RecordingLoggerManager logs;
    foundation::ConfManager conf{logs.manager};
    qim::testing::RecordingLogger log;
    GlobalInfoState info{conf, log};
    CountingInfoPush infoPush;
};

class FwUpdateManagerTest : public WithGlobalInfo {
protected:
    void SetUp() override {
        WithGlobalInfo::SetUp();
        ASSERT_TRUE(files.init());
        manager.setPush(&statuses);
    }
    bool ended(FwUpdateStatus::Enum status) {
        return waitFor(
            [&] { return manager.getStatus() == status && IsEmptyFolder(files.fwUploadFolder()); });
    }

    CommandStub rauc{root, "rauc"};
    TmpFileManager files{log};
    StatusRecorder statuses;
    CommandRunner commands{log};
    FwUpdateManager manager{log, files, info, commands, RaucUpdater(rauc.program().string())};
};

TEST_F(FwUpdateManagerTest, InstalledBundleNeedsAReboot) {
    EXPECT_EQ(manager.getStatus(), FwUpdateStatus::NoUpdate);
    const std::string bundle(100000, '\x5a');
    ASSERT_EQ(manager.startFwUpdateProcess(bundle), ReusableThreadResult::STARTED);
    ASSERT_TRUE(ended(FwUpdateStatus::RebootNeeded)) << log.all();
    EXPECT_EQ(statuses.get(), (std::vector<std::string>{"uploading", "installing", "rebootNeeded"}));
    ASSERT_EQ(rauc.calls().size(), 1u);
    const auto words = rauc.calls()[0];
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0], "install");
    EXPECT_TRUE(fs::path(words[1]).is_absolute()) << words[1];
    EXPECT_EQ(fs::path(words[1]).parent_path(), fs::absolute(files.fwUploadFolder()));
    EXPECT_EQ(fs::path(words[1]).extension(), ".raucb");
    EXPECT_EQ(rauc.lastArgumentSizes(), (std::vector<long>{100000}));
    EXPECT_EQ(info.get()->rebootStatus(), RebootStatus::Needed);
    EXPECT_EQ(infoPush.count.load(), 1);
}

TEST_F(FwUpdateManagerTest, FailingInstallerAndEmptyBundle) {
    rauc.setStatus(1);
    ASSERT_EQ(manager.startFwUpdateProcess(""), ReusableThreadResult::STARTED);
    ASSERT_TRUE(ended(FwUpdateStatus::Failed)) << log.all();
    EXPECT_EQ(statuses.get(), (std::vector<std::string>{"uploading", "installing", "failed"}));
    EXPECT_EQ(rauc.lastArgumentSizes(), (std::vector<long>{0}));
    EXPECT_TRUE(log.has("[WARN] [fwUpdate] Failed to execute rauc command for firmware update."))
        << log.all();
    EXPECT_EQ(info.get()->rebootStatus(), RebootStatus::NotNeeded);
    // A new upload starts again once the thread has ended (which follows the status; a refusal changes
    // nothing, so asking again is harmless).
    rauc.setStatus(0);
    ASSERT_TRUE(waitFor([&] { return manager.startFwUpdateProcess("b") == ReusableThreadResult::STARTED; }));
    ASSERT_TRUE(ended(FwUpdateStatus::RebootNeeded));
}

TEST_F(FwUpdateManagerTest, SecondUploadWhileInstallingIsBusy) {
    rauc.hold();
    ASSERT_EQ(manager.startFwUpdateProcess("first"), ReusableThreadResult::STARTED);
    ASSERT_TRUE(waitFor([&] { return rauc.started(); }));
    EXPECT_EQ(manager.startFwUpdateProcess("second"), ReusableThreadResult::BUSY);
    EXPECT_EQ(manager.getStatus(), FwUpdateStatus::Installing);
    EXPECT_EQ(statuses.get(), (std::vector<std::string>{"uploading", "installing"}));
    rauc.release();
    ASSERT_TRUE(ended(FwUpdateStatus::RebootNeeded));
    EXPECT_EQ(rauc.calls().size(), 1u);
}

// An upload written to its file as it arrives: the file grows in the firmware folder while the body
// comes, the update reports the same statuses as for a bundle in memory, and a store that arrives while
// an update runs is refused and its file deleted with it.
TEST_F(FwUpdateManagerTest, UploadWrittenToItsFileAsItArrives) {
    rauc.hold();
    auto store = manager.createUploadStore();
    const std::string piece(64 * 1024, '\x5b');
    for (int i = 0; i < 16; ++i) {
        store->write(piece.data(), piece.size());
    }
    std::vector<fs::path> stored;
    for (const auto& entry : fs::directory_iterator(files.fwUploadFolder())) {
        stored.push_back(entry.path());
    }
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].extension(), ".raucb");
    store->finish();
    EXPECT_EQ(fs::file_size(stored[0]), 16u * piece.size());
    EXPECT_TRUE(statuses.get().empty());  // nothing is told before the upload's route runs
    ASSERT_EQ(manager.startFwUpdateProcess(store), ReusableThreadResult::STARTED);
    store.reset();
    ASSERT_TRUE(waitFor([&] { return rauc.started(); }));

    auto second = manager.createUploadStore();
    second->write(piece.data(), piece.size());
    second->finish();
    EXPECT_EQ(manager.startFwUpdateProcess(second), ReusableThreadResult::BUSY);
    second.reset();
    rauc.release();
    ASSERT_TRUE(ended(FwUpdateStatus::RebootNeeded)) << log.all();
    EXPECT_EQ(statuses.get(), (std::vector<std::string>{"uploading", "installing", "rebootNeeded"}));
    EXPECT_EQ(rauc.lastArgumentSizes(), (std::vector<long>{16 * 64 * 1024}));
    // A body that is no upload store counts as one whose file could not be made (once the thread has
    // ended, which follows the status).
    EXPECT_TRUE(waitFor([&] {
        return manager.startFwUpdateProcess(std::shared_ptr<StoredBody>()) == ReusableThreadResult::FAILED;
    }));
    EXPECT_TRUE(log.has("[WARN] [fwUpdate] Failed to create temporary file for firmware upload"));
}

TEST_F(FwUpdateManagerTest, BundleThatCannotBeStored) {
    // No folder: the partition's room cannot be read, so no upload is taken.
    fs::remove_all(files.fwUploadFolder());
    std::optional<std::uint64_t> room = 1;
    EXPECT_EQ(manager.createUploadStore(10, room), nullptr);
    EXPECT_FALSE(room.has_value());
    // A file where the folder should be: nothing can be created inside (also for root).
    std::ofstream(files.fwUploadFolder()) << "";
    EXPECT_EQ(manager.startFwUpdateProcess("bundle"), ReusableThreadResult::FAILED);
    EXPECT_EQ(manager.getStatus(), FwUpdateStatus::Failed);
    EXPECT_EQ(statuses.get(), (std::vector<std::string>{"uploading", "failed"}));
    EXPECT_TRUE(log.has("[WARN] [fwUpdate] Failed to create temporary file for firmware upload"))
        << log.all();
    EXPECT_TRUE(rauc.calls().empty());
}

class TimeManagerTest : public WithGlobalInfo {
protected:
    void SetUp() override {
        WithGlobalInfo::SetUp();
        ASSERT_TRUE(time.init());
    }

    CommandStub timedatectl{root, "timedatectl"};
    CommandStub setSave{root, "time-set-save.sh"};
    CommandStub list{root, "datetime-tz-list-detail-json.sh"};
    CommandRunner commands{log};
    // An hour between periodic pushes: only the push after a change shows in a test.
    TimeManager time{log, info, commands, 3600000, 50};
};

TEST_F(TimeManagerTest, ZoneReadSetAndPushAfterChange) {
    timedatectl.setOutput("Europe/Paris\n");
    EXPECT_EQ(time.getTimeZone(), "Europe/Paris");
    EXPECT_EQ(timedatectl.calls(),
              (std::vector<std::vector<std::string>>{{"show", "-p", "Timezone", "--value"}}));

    EXPECT_TRUE(time.setTimeZone("America/Argentina/Buenos_Aires"));
    EXPECT_TRUE(waitFor([&] { return infoPush.count.load() == 1; }));
    EXPECT_EQ(timedatectl.calls().back(),
              (std::vector<std::string>{"set-timezone", "America/Argentina/Buenos_Aires"}));

    EXPECT_TRUE(time.setLocalTime("2025-01-31 08:15:00"));
    EXPECT_TRUE(waitFor([&] { return infoPush.count.load() == 2; }));
    EXPECT_EQ(setSave.calls(), (std::vector<std::vector<std::string>>{{"2025-01-31 08:15:00"}}));
}

TEST_F(TimeManagerTest, FailingCommandsAndOptionLikeTexts) {
    timedatectl.setStatus(3);
    EXPECT_FALSE(time.setTimeZone("Europe/Paris"));
    EXPECT_TRUE(log.has("[WARN] [time] Failed to set system time zone, command returned code: 768"))
        << log.all();
    EXPECT_EQ(time.getTimeZone(), std::nullopt);
    list.setStatus(1);
    EXPECT_EQ(time.listTimeZones(), std::nullopt);

    EXPECT_FALSE(time.setTimeZone("-Hhost"));
    EXPECT_FALSE(time.setLocalTime("--help"));
    EXPECT_EQ(timedatectl.calls().size(), 2u);  // the failing set and the failing read only
    EXPECT_TRUE(setSave.calls().empty());
    // The one-shot push follows only a change that succeeded.
    EXPECT_FALSE(waitFor([&] { return infoPush.count.load() > 0; }, std::chrono::milliseconds(300)));
}

// The listing is passed on byte for byte and read once: it does not change while the program runs (a
// failed read is not kept).
TEST_F(TimeManagerTest, ListingIsPassedOnByteForByteAndReadOnce) {
    list.setStatus(1);
    EXPECT_EQ(time.listTimeZones(), std::nullopt);
    const std::string listing = "[\n  {\"zone\": \"Europe/Paris\", \"offset\": \"+01:00\"},\n\t{}\n]\n\n";
    list.setStatus(0);
    list.setOutput(listing);
    EXPECT_EQ(time.listTimeZones(), listing);
    list.setOutput("changed");
    EXPECT_EQ(time.listTimeZones(), listing);
    EXPECT_EQ(list.calls().size(), 2u);
}

// A command past its limit is stopped and told as such (with its name), and so is one that waited its
// whole limit for the time lock; neither changes anything.
TEST_F(TimeManagerTest, ACommandPastItsLimitIsStoppedAndNamed) {
    CommandRunner quick{log, std::chrono::milliseconds(300)};
    TimeManager limited{log, info, quick, 3600000, 50};
    timedatectl.hold();
    CommandRunner::Result run;
    EXPECT_EQ(limited.getTimeZone(&run), std::nullopt);
    EXPECT_TRUE(run.timedOut());
    EXPECT_EQ(run.command, "timedatectl");
    EXPECT_EQ(CommandRunner::LateText(run.command, run.limit),
              "The command timedatectl did not end within 0.3 s and was stopped");
    ASSERT_EQ(timedatectl.pids().size(), 1u);
    EXPECT_TRUE(waitFor([&] { return !timedatectl.runs(timedatectl.pids().front()); }));
    timedatectl.release();

    std::unique_lock<std::timed_mutex> held(TimeManager::TimeLock());
    CommandRunner::Result waited;
    EXPECT_FALSE(limited.setTimeZone("UTC", &waited));
    EXPECT_TRUE(waited.timedOut());
    EXPECT_EQ(waited.command, "timedatectl");
    EXPECT_EQ(timedatectl.calls().size(), 1u) << "the set never ran";
    EXPECT_FALSE(waitFor([&] { return infoPush.count.load() > 0; }, std::chrono::milliseconds(200)));
}

// The clock, the zone read and the zone set never overlap, across every TimeManager of the process;
// the listing does not wait.
TEST_F(TimeManagerTest, OneTimeLockForTheWholeProcess) {
    std::unique_lock<std::timed_mutex> held(TimeManager::TimeLock());
    auto setting =
        std::async(std::launch::async, [&] { return TimeManager::SetSystemTimeZone("UTC", commands, log); });
    EXPECT_EQ(time.listTimeZones(), "");
    EXPECT_EQ(setting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_FALSE(timedatectl.started());
    held.unlock();
    EXPECT_TRUE(setting.get());
    EXPECT_EQ(timedatectl.calls(), (std::vector<std::vector<std::string>>{{"set-timezone", "UTC"}}));
}

}  // namespace
}  // namespace qim::panel
