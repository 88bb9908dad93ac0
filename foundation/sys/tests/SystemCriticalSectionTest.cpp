/*
 * Checks a named lock that is held as an flock on a file in the lock folder, both between
 * processes and between objects of one process. Each test has its own TempRoot, so the lock files
 * land in that root's /tmp, and a RecordingLogger collects what the section reports. Where a
 * blocked waiter is needed, the test polls the kernel's lock table before it releases, so the
 * order of holder, waiter and release does not rest on sleeps. Further tests cover tryLock(), the
 * mode of the created file and the failures to open it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/base/Constants.h"
#include "foundation/sys/SystemCriticalSection.h"
#include "testing/ChildProcess.h"
#include "testing/RecordingLogger.h"
#include "testing/TempRoot.h"
#include "testing/WaitFor.h"

using qim::foundation::SystemCriticalSection;
using qim::testing::ChildProcess;
using qim::testing::RecordingLogger;
using qim::testing::TempRoot;
using qim::testing::waitFor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// True when the kernel's lock table shows process pid waiting for an flock on the file.
bool IsWaitingForLock(pid_t pid, const fs::path& file) {
    struct stat st {};
    // A file that does not exist yet counts as not waited for, so callers can poll from the start.
    if (::stat(file.c_str(), &st) != 0) {
        return false;
    }
    // The colon makes the whole inode number count: for inode 158, ":158" does not match a field
    // that ends in ":10953158". The device part of the field is not compared.
    const std::string inodeSuffix = ":" + std::to_string(st.st_ino);
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // A waiter's line has "->" as its second field, which puts the pid in f[5] and
        // device:inode in f[6]. A holder's line has no arrow and so does not match.
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;) {
            f.push_back(w);
        }
        // "1: -> FLOCK  ADVISORY  WRITE 10943 fe:00:10953158 0 EOF"
        if (f.size() >= 7 && f[1] == "->" && f[2] == "FLOCK" && f[5] == std::to_string(pid) &&
            f[6].size() > inodeSuffix.size() &&
            f[6].compare(f[6].size() - inodeSuffix.size(), inodeSuffix.size(), inodeSuffix) == 0) {
            return true;
        }
    }
    return false;
}

TEST(SystemCriticalSection, SecondProcessWaitsForTheHolder) {
    struct Case {
        const char* name;
        bool releaseByDestruction;
    };
    const Case kCases[] = {{"released by unlock", false}, {"released by destruction", true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        RecordingLogger log;
        const fs::path marker = root / "/marker";
        const fs::path lockFile = root / "/tmp/chirp-mgr-app-creation.lock";
        auto section = std::make_unique<SystemCriticalSection>("chirp-mgr-app-creation", log);
        ASSERT_TRUE(section->lock());

        ChildProcess child({GW_SYS_TEST_CHILD, "lock", "chirp-mgr-app-creation", marker.string()});
        // This line only says that the child is about to lock; the poll after it shows that the
        // child is really blocked.
        ASSERT_TRUE(child.readUntil("[INFO] child locking"));
        ASSERT_TRUE(waitFor([&] { return IsWaitingForLock(child.pid(), lockFile); }));

        // Written while the child is blocked, and closed at the end of this statement. The child
        // can print this text only if it read the marker after the holder's write, that is, after
        // the release.
        std::ofstream(marker) << "written by the holder";
        if (c.releaseByDestruction) {
            section.reset();
        } else {
            ASSERT_TRUE(section->unlock());
        }
        ASSERT_TRUE(child.readUntil("[INFO] child locked, marker: written by the holder"));
        const auto status = child.wait();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        // Does nothing when the case already destroyed the section; otherwise it destroys the
        // unlocked one, so the checks below see the state after its end.
        section.reset();
        EXPECT_TRUE(fs::exists(lockFile));  // the file stays after use
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST(SystemCriticalSection, SameNameInOneProcessExcludesButOneObjectDoesNotBlockItself) {
    TempRoot root;
    RecordingLogger log;
    SystemCriticalSection first("bridge-db-database-migration", log);
    ASSERT_TRUE(first.lock());
    // Locking again does not count up: the single unlock() further down is enough to let the other
    // object in.
    ASSERT_TRUE(first.lock());  // taken twice through the same object

    // Set between construction and lock(), so that a constructor that blocked could be told from a
    // lock() that does.
    std::promise<void> constructed;
    auto second = std::async(std::launch::async, [&] {
        SystemCriticalSection other("bridge-db-database-migration", log);
        constructed.set_value();
        return other.lock();
    });
    ASSERT_EQ(constructed.get_future().wait_for(5s), std::future_status::ready);
    // The lock table names the process and not the thread, so the waiter shows up under the test's
    // own pid.
    ASSERT_TRUE(waitFor(
        [&] { return IsWaitingForLock(::getpid(), root / "/tmp/bridge-db-database-migration.lock"); }));
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
    ASSERT_TRUE(first.unlock());
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(second.get());
}

TEST(SystemCriticalSection, TryLockTakesAFreeLockAndNeverWaitsForAHeldOne) {
    TempRoot root;
    RecordingLogger log;
    SystemCriticalSection first("core-gate-db-backfill", log);
    SystemCriticalSection second("core-gate-db-backfill", log);
    ASSERT_TRUE(first.tryLock());
    EXPECT_TRUE(first.tryLock());  // its own lock again
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(second.tryLock());
    // A refused attempt has to come back at once; a whole second leaves room for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    ASSERT_TRUE(first.unlock());
    EXPECT_TRUE(second.tryLock());
    // With the roles swapped, this shows that unlock() gave the lock up and that the first object
    // no longer counts as its holder.
    EXPECT_FALSE(first.tryLock());
    EXPECT_TRUE(log.lines().empty());
}

TEST(SystemCriticalSection, CreatedFileHonoursTheCreationMask) {
    TempRoot root;
    RecordingLogger log;
    // The mask belongs to the whole process, so it is put back as soon as the constructor has
    // created the file. Under 022 a requested mode of 0666 becomes 0644.
    const mode_t previous = ::umask(022);
    { SystemCriticalSection section("mask-check", log); }
    ::umask(previous);
    struct stat st {};
    ASSERT_EQ(::stat((root / "/tmp/mask-check.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(SystemCriticalSection, PlantedSymlinkIsNotFollowed) {
    TempRoot root;
    RecordingLogger log;
    const fs::path target = root / "/elsewhere";
    // The link's target does not exist. An open that followed the link would create it, and the
    // check after the block would see that.
    fs::create_symlink(target, root / "/tmp/planted.lock");
    const std::string path = qim::foundation::constants::LockFolder() + "planted.lock";
    {
        SystemCriticalSection section("planted", log);
        EXPECT_FALSE(section.lock());
    }
    EXPECT_FALSE(fs::exists(target));
    // The section is already destroyed here, so whatever it logged up to its end is part of the
    // comparison.
    const std::vector<std::string> want = {
        "[ERROR] Failed to create/open lock file " + path + ": Too many levels of symbolic links",
        "[ERROR] Invalid lock file descriptor",
        "[ERROR] Invalid lock file descriptor",
    };
    EXPECT_EQ(log.lines(), want);
}

TEST(SystemCriticalSection, UnusableLockFolder) {
    struct Case {
        const char* name;
        void (*spoil)(const TempRoot&);
        const char* reason;
        bool needsUnprivileged;
    };
    const Case kCases[] = {
        {"folder missing", [](const TempRoot& r) { fs::remove_all(r / "/tmp"); }, "No such file or directory",
         false},
        {"folder replaced by a file",
         [](const TempRoot& r) {
             fs::remove_all(r / "/tmp");
             r.writeFile("/tmp", "");
         },
         "Not a directory", false},
        {"folder not writable",
         [](const TempRoot& r) {
             // Reading and searching stay allowed, but without write permission no new file can be
             // made in the folder.
             fs::permissions(r / "/tmp", fs::perms::owner_read | fs::perms::owner_exec);
         },
         "Permission denied", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        if (c.needsUnprivileged && ::geteuid() == 0) {
            continue;  // permission bits do not stop root
        }
        TempRoot root;
        // The folder has to be spoiled first, because the constructor is what opens the lock file.
        c.spoil(root);
        RecordingLogger log;
        const std::string path = qim::foundation::constants::LockFolder() + "chirp-mgr-app-creation.lock";
        {
            SystemCriticalSection section("chirp-mgr-app-creation", log);
            EXPECT_FALSE(section.lock());
            EXPECT_FALSE(section.unlock());
        }
        const std::vector<std::string> want = {
            "[ERROR] Failed to create/open lock file " + path + ": " + c.reason,
            "[ERROR] Invalid lock file descriptor",
            "[ERROR] Invalid lock file descriptor",
            "[ERROR] Invalid lock file descriptor",
        };
        EXPECT_EQ(log.lines(), want);
        std::error_code ignored;
        // Gives the owner full rights back while the root still exists. The error code keeps the
        // case with the missing folder from throwing here.
        fs::permissions(root / "/tmp", fs::perms::owner_all, fs::perm_options::add, ignored);
    }
}

}  // namespace
