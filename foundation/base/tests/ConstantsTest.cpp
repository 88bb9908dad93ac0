/*
 * Checks the built paths with an empty root and with a test root, comparing whole strings so that
 * double slashes and joins are both pinned. Each test creates a RootGuard before it changes the
 * process-wide root, which puts the earlier value back for the next test.
 */
#include <gtest/gtest.h>

#include "foundation/base/Constants.h"
#include "foundation/base/FsRoot.h"

namespace c = qim::foundation::constants;
using qim::foundation::FsRoot;

namespace {

struct RootGuard {
    // A copy, not a reference: Get() refers to the very string that SetForTesting overwrites.
    std::string saved = FsRoot::Get();
    RootGuard() = default;
    RootGuard(const RootGuard&) = delete;
    RootGuard& operator=(const RootGuard&) = delete;
    ~RootGuard() { FsRoot::SetForTesting(saved); }
};

TEST(Constants, AppliancePathsWithoutRoot) {
    RootGuard guard;
    FsRoot::SetForTesting("");
    EXPECT_EQ(c::BridgeDbFolder(), "//mnt/data/bridges");
    EXPECT_EQ(c::ConfDbFolder(), "//mnt/data/conf");
    EXPECT_EQ(c::SharedProfilesFolder(), "//share/tavrin/mapping");
    EXPECT_EQ(c::AuthenticationFolder(), "//share/tavrin/authentication");
    EXPECT_EQ(c::InterfaceAddressFile(), "/sys/class/net/end0/address");
    EXPECT_EQ(c::SoftwareRevisionFile(), "//etc/swrev");
    EXPECT_EQ(c::ProgramDirectory(), "//usr/bin");
    EXPECT_EQ(c::LockFolder(), "/tmp/");
    EXPECT_EQ(c::SerialDevice(), "/dev/ttySTM1");
    EXPECT_EQ(c::kLedNames[5].size(), 19u);
}

TEST(Constants, EveryPathMovesUnderRoot) {
    RootGuard guard;
    // The trailing slash is dropped, so the double slash expected next comes from "//mnt/data"
    // alone.
    FsRoot::SetForTesting("/tmp/r/");
    EXPECT_EQ(c::ConfDbFolder(), "/tmp/r//mnt/data/conf");
    EXPECT_EQ(c::InterfaceAddressFile(), "/tmp/r/sys/class/net/end0/address");
    EXPECT_EQ(c::LockFolder(), "/tmp/r/tmp/");
    EXPECT_EQ(c::FwEnvConfigFile(), "/tmp/r/etc/fw_env.config");
    EXPECT_EQ(c::SerialDevice(), "/tmp/r/dev/ttySTM1");
}

}  // namespace
