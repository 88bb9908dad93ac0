// Slowing down repeated wrong passwords, on a clock the test moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "apps/panel-server/shell/LoginAddressFile.h"
#include "apps/panel-server/shell/LoginThrottle.h"
#include "foundation/logger/LogLevel.h"
#include "testing/RecordingLogger.h"
#include "testing/TempRoot.h"

namespace qim::panel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class LoginThrottleTest : public ::testing::Test {
protected:
    std::chrono::steady_clock::time_point now{seconds(1000)};
    LoginThrottle throttle{[this] { return now; }};
};

TEST_F(LoginThrottleTest, DelayGrowsWithFailuresUpToItsBound) {
    const std::pair<unsigned, milliseconds> kCases[] = {
        {0, milliseconds(0)}, {2, milliseconds(0)}, {3, seconds(1)},
        {4, seconds(2)},      {5, seconds(4)},      {7, seconds(16)},
        {8, seconds(30)},     {40, seconds(30)},    {4000000000u, seconds(30)},
    };
    for (const auto& [failures, want] : kCases) {
        SCOPED_TRACE(failures);
        EXPECT_EQ(LoginThrottle::DelayAfter(failures), want);
    }
}

// Three free tries, then each try waits for the delay of the failures before it; other addresses are not
// touched; a success forgets the address.
TEST_F(LoginThrottleTest, FailuresHoldBackOneAddressUntilASuccess) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(throttle.admit("10.0.0.1"), milliseconds(0)) << i;
    }
    EXPECT_EQ(throttle.admit("10.0.0.1"), seconds(1));
    EXPECT_EQ(throttle.admit("10.0.0.2"), milliseconds(0));
    now += milliseconds(400);
    EXPECT_EQ(throttle.admit("10.0.0.1"), milliseconds(600));
    now += milliseconds(600);
    EXPECT_EQ(throttle.admit("10.0.0.1"), milliseconds(0));  // heard: the fourth failure
    EXPECT_EQ(throttle.admit("10.0.0.1"), seconds(2));
    now += seconds(2);
    EXPECT_EQ(throttle.admit("10.0.0.1"), milliseconds(0));  // the right password this time
    throttle.succeeded("10.0.0.1");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(throttle.admit("10.0.0.1"), milliseconds(0)) << i;
    }
}

TEST_F(LoginThrottleTest, LongestWaitIsBoundedAndOldFailuresAreForgotten) {
    for (int i = 0; i < 20; ++i) {
        now += seconds(31);
        ASSERT_EQ(throttle.admit("10.0.0.1"), milliseconds(0)) << i;
    }
    EXPECT_EQ(throttle.admit("10.0.0.1"), seconds(30));
    now += LoginThrottle::kMemory + seconds(1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(throttle.admit("10.0.0.1"), milliseconds(0)) << i;
    }
}

TEST_F(LoginThrottleTest, RemembersABoundedNumberOfAddresses) {
    // The table alone: no ceiling over all addresses.
    LoginThrottle table{[this] { return now; }, std::numeric_limits<unsigned>::max()};
    for (std::size_t i = 0; i < LoginThrottle::kMaxAddresses * 3; ++i) {
        now += milliseconds(1);
        table.admit("a" + std::to_string(i));
    }
    EXPECT_LE(table.addressCount(), LoginThrottle::kMaxAddresses);
    // The newest are kept.
    const std::string newest = "a" + std::to_string(LoginThrottle::kMaxAddresses * 3 - 1);
    table.admit(newest);
    table.admit(newest);
    EXPECT_EQ(table.admit(newest), seconds(1));
}

// An attacker rotating through more addresses than are remembered, as fast as answers come, for the
// fifteen minutes that one address's failures are remembered: it is heard about as often as one address
// would be (three free tries, then a delay doubling up to 30 s: 36 tries), not once per try. A user who
// then types the right password from a new address gets in once the delay it is told has passed.
TEST_F(LoginThrottleTest, ManyAddressesTogetherAreHeardNoMoreThanACeiling) {
    int heard = 0;
    const auto end = now + LoginThrottle::kMemory;
    for (std::size_t i = 0; now < end; ++i) {
        now += milliseconds(10);
        heard += throttle.admit("10.1." + std::to_string(i % (LoginThrottle::kMaxAddresses + 1))) ==
                         milliseconds(0)
                     ? 1
                     : 0;
    }
    std::printf(
        "== wrong passwords heard in 15 minutes from 1,025 addresses, 100 tries a second: %d "
        "(before the mend: 90000)\n",
        heard);
    EXPECT_LE(heard, static_cast<int>(LoginThrottle::kCeiling) + 40);

    const milliseconds wait = throttle.admit("192.168.1.20");
    EXPECT_GT(wait, milliseconds(0));
    EXPECT_LE(wait, LoginThrottle::kLongestDelay);
    now += wait;
    ASSERT_EQ(throttle.admit("192.168.1.20"), milliseconds(0));
    throttle.succeeded("192.168.1.20");
}

// The two floods of wrong passwords from addresses that never logged in: as fast as answers come (100
// tries a second over more addresses than are remembered), and the cheap one (100 tries from 40
// addresses, then one whenever the wait it was told has passed). For the fifteen minutes that an address's
// failures are remembered, the flood is heard no more than the shared allowance and what grows back of
// it; the operator, whose address logged in before, gets in at once at any moment of it.
TEST_F(LoginThrottleTest, TheOperatorGetsInAtOnceDuringAFlood) {
    const int kBound = static_cast<int>(LoginThrottle::kCeiling) +
                       static_cast<int>(LoginThrottle::kMemory / LoginThrottle::kCeilingRefill) + 1;
    struct Form {
        const char* name;
        bool cheap;
    };
    for (const Form form : {Form{"fast", false}, Form{"cheap", true}}) {
        SCOPED_TRACE(form.name);
        LoginThrottle door{[this] { return now; }};
        const std::string kOperator = "192.168.1.20";
        ASSERT_EQ(door.admit(kOperator), milliseconds(0));
        door.succeeded(kOperator);

        int heard = 0;
        int operatorLogins = 0;
        const auto start = now;
        const auto end = now + LoginThrottle::kMemory;
        auto nextOperatorTry = now + seconds(7);
        for (std::size_t i = 0; now < end; ++i) {
            const std::string address =
                "10.1." + std::to_string(i % (form.cheap && i < 100 ? 40 : LoginThrottle::kMaxAddresses + 1));
            const milliseconds wait = door.admit(address);
            heard += wait == milliseconds(0) ? 1 : 0;
            now += form.cheap && wait > milliseconds(0) ? wait : milliseconds(10);
            if (now >= nextOperatorTry) {
                ASSERT_EQ(door.admit(kOperator), milliseconds(0))
                    << std::chrono::duration_cast<seconds>(now - start).count() << " s into the flood";
                door.succeeded(kOperator);
                ++operatorLogins;
                nextOperatorTry = now + seconds(53);
            }
        }
        std::printf(
            "== %s flood for 15 minutes: %d wrong passwords heard (before the mend: 133); the operator "
            "got in at once each of its %d tries (before the mend: none)\n",
            form.name, heard, operatorLogins);
        EXPECT_LE(heard, kBound);
        EXPECT_GE(heard, static_cast<int>(LoginThrottle::kCeiling));
        EXPECT_GE(operatorLogins, 10);
    }
}

// The shared allowance grows back with time: used up, it lets one try through per refill, and after a
// quiet while as many as grew back; one wrong password then costs the others nothing they notice.
TEST_F(LoginThrottleTest, TheSharedAllowanceGrowsBackRatherThanStartingOver) {
    for (unsigned i = 0; i < LoginThrottle::kCeiling; ++i) {
        ASSERT_EQ(throttle.admit("10.2." + std::to_string(i)), milliseconds(0)) << i;
    }
    EXPECT_EQ(throttle.admit("10.3.0.1"), LoginThrottle::kCeilingRefill);
    now += seconds(10);
    EXPECT_EQ(throttle.admit("10.3.0.1"), seconds(20));
    now += seconds(20);
    EXPECT_EQ(throttle.admit("10.3.0.1"), milliseconds(0));
    EXPECT_EQ(throttle.admit("10.3.0.2"), LoginThrottle::kCeilingRefill);

    // Ten minutes of quiet: twenty tries have grown back.
    now += std::chrono::minutes(10);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(throttle.admit("10.4." + std::to_string(i)), milliseconds(0)) << i;
    }
    EXPECT_EQ(throttle.admit("10.4.99"), LoginThrottle::kCeilingRefill);

    // Later, one mistyped password from a new address: the next new address is heard at once.
    now += std::chrono::minutes(14);
    EXPECT_EQ(throttle.admit("10.5.0.1"), milliseconds(0));
    EXPECT_EQ(throttle.admit("10.5.0.2"), milliseconds(0));
}

// A right password gives its try back to the allowance; an address that logged in is held by its own
// failures alone, and takes nothing from the others.
TEST_F(LoginThrottleTest, AnAddressThatLoggedInIsHeldByItsOwnFailuresAlone) {
    ASSERT_EQ(throttle.admit("192.168.1.20"), milliseconds(0));
    throttle.succeeded("192.168.1.20");
    for (unsigned i = 0; i < LoginThrottle::kCeiling - 1; ++i) {
        ASSERT_EQ(throttle.admit("10.2." + std::to_string(i)), milliseconds(0)) << i;
    }
    // The last try of the allowance, with the right password: given back.
    ASSERT_EQ(throttle.admit("192.168.1.21"), milliseconds(0));
    throttle.succeeded("192.168.1.21");
    ASSERT_EQ(throttle.admit("10.2.200"), milliseconds(0));
    EXPECT_EQ(throttle.admit("10.2.201"), LoginThrottle::kCeilingRefill);

    // The operator mistypes, beyond the allowance: held by its own count, and the others wait no longer.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(throttle.admit("192.168.1.20"), milliseconds(0)) << i;
    }
    EXPECT_EQ(throttle.admit("192.168.1.20"), seconds(1));
    EXPECT_EQ(throttle.admit("10.2.201"), LoginThrottle::kCeilingRefill);
    now += seconds(1);
    EXPECT_EQ(throttle.admit("192.168.1.20"), milliseconds(0));
    throttle.succeeded("192.168.1.20");
    EXPECT_EQ(throttle.admit("192.168.1.20"), milliseconds(0));
}

// The addresses that logged in are a bounded table: the one whose last login is oldest is forgotten, and
// is held by the shared allowance again.
TEST_F(LoginThrottleTest, RemembersABoundedNumberOfAddressesThatLoggedIn) {
    LoginThrottle tight{[this] { return now; }, 1};
    for (std::size_t i = 0; i <= LoginThrottle::kMaxKnownAddresses; ++i) {
        now += LoginThrottle::kCeilingRefill;
        const std::string address = "192.168.2." + std::to_string(i);
        ASSERT_EQ(tight.admit(address), milliseconds(0)) << i;
        tight.succeeded(address);
    }
    ASSERT_EQ(tight.admit("10.6.0.1"), milliseconds(0));  // the one try of the allowance
    EXPECT_EQ(tight.admit("192.168.2.0"), LoginThrottle::kCeilingRefill);
    for (std::size_t i = 1; i <= LoginThrottle::kMaxKnownAddresses; ++i) {
        EXPECT_EQ(tight.admit("192.168.2." + std::to_string(i)), milliseconds(0)) << i;
    }
}

// Tries refused for the shared allowance are not remembered: a flood of them pushes no address's
// failures out of the table.
TEST_F(LoginThrottleTest, RefusedTriesLeaveNoTrace) {
    LoginThrottle tight{[this] { return now; }, 3};
    ASSERT_EQ(tight.admit("192.168.1.20"), milliseconds(0));
    tight.succeeded("192.168.1.20");
    for (int i = 0; i < 4; ++i) {
        tight.admit("192.168.1.20");
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(tight.admit("10.7." + std::to_string(i)), milliseconds(0));
    }
    for (std::size_t i = 0; i < LoginThrottle::kMaxAddresses * 2; ++i) {
        ASSERT_GT(tight.admit("10.8." + std::to_string(i)), milliseconds(0));
    }
    EXPECT_EQ(tight.addressCount(), 4u);
    EXPECT_EQ(tight.admit("192.168.1.20"), seconds(1));
}

// The addresses that logged in outlive the process: a throttle made from the kept file after a restart
// lets them in at once when the shared allowance is used up, the others wait. The file holds the newest
// kMaxKnownAddresses, oldest first, and is written only when the list changes.
TEST_F(LoginThrottleTest, AddressesThatLoggedInAreKeptAcrossARestart) {
    testing::TempRoot root;
    testing::RecordingLogger logger;
    const LoginAddressFile file((root.path() / "data/webui/login-addresses").string(), logger);
    int writes = 0;
    {
        LoginThrottle before{[this] { return now; }, 1};
        before.keepKnownAddresses(file.load(), [&](const std::vector<std::string>& known) {
            ++writes;
            file.save(known);
        });
        for (std::size_t i = 0; i < LoginThrottle::kMaxKnownAddresses + 3; ++i) {
            now += LoginThrottle::kCeilingRefill;
            const std::string address = "192.168.3." + std::to_string(i);
            ASSERT_EQ(before.admit(address), milliseconds(0)) << i;
            before.succeeded(address);
        }
        now += LoginThrottle::kCeilingRefill;
        ASSERT_EQ(before.admit("192.168.3.5"), milliseconds(0));
        before.succeeded("192.168.3.5");  // the oldest kept one is now the newest
        ASSERT_EQ(before.admit("192.168.3.5"), milliseconds(0));
        before.succeeded("192.168.3.5");  // the newest again: nothing to write
    }
    EXPECT_EQ(writes, static_cast<int>(LoginThrottle::kMaxKnownAddresses) + 4);
    const auto kept = file.load();
    ASSERT_EQ(kept.size(), LoginThrottle::kMaxKnownAddresses);
    EXPECT_EQ(kept.front(), "192.168.3.3");
    EXPECT_EQ(kept.back(), "192.168.3.5");

    LoginThrottle after{[this] { return now; }, 1};
    after.keepKnownAddresses(kept, {});
    EXPECT_EQ(after.knownAddresses(), kept);
    ASSERT_EQ(after.admit("10.8.0.1"), milliseconds(0));  // the one try of the allowance
    EXPECT_EQ(after.admit("10.8.0.2"), LoginThrottle::kCeilingRefill);
    EXPECT_EQ(after.admit("192.168.3.2"), LoginThrottle::kCeilingRefill);  // pushed out before the restart
    EXPECT_EQ(after.admit("192.168.3.3"), milliseconds(0));
    EXPECT_EQ(after.admit("192.168.3.5"), milliseconds(0));
}

// What the file holds is read leniently and bounded: lines that are no address, or far too long, are
// skipped, and of a long file only its newest addresses count. No file is no address; a folder that
// cannot be written keeps the old file and says so.
TEST(LoginAddressFileTest, ReadsABoundedListAndKeepsTheOldFileWhenItCannotWrite) {
    testing::TempRoot root;
    testing::RecordingLogger logger;
    const std::string path = (root.path() / "data/webui/login-addresses").string();
    const LoginAddressFile file(path, logger);
    EXPECT_TRUE(file.load().empty());
    std::filesystem::create_directories(root.path() / "data/webui");
    {
        std::ofstream out(path);
        out << "10.0.0.1\n\n" << std::string(100000, '1') << "\nnot an address; rm -rf /\nfe80::1\r\n::1\n";
        for (int i = 0; i < 40; ++i) {
            out << "10.1.0." << i << "\n";
        }
        out << "10.2.0.1";  // no line end
    }
    const auto read = file.load();
    ASSERT_EQ(read.size(), LoginAddressFile::kMaxAddresses);
    EXPECT_EQ(read.front(), "10.1.0.9");
    EXPECT_EQ(read.back(), "10.2.0.1");

    ASSERT_TRUE(file.save({"10.3.0.1", "::1"}));
    EXPECT_EQ(file.load(), (std::vector<std::string>{"10.3.0.1", "::1"}));
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    const LoginAddressFile blocked((root.path() / "data/webui/login-addresses/under-a-file").string(),
                                   logger);
    EXPECT_FALSE(blocked.save({"10.4.0.1"}));
    EXPECT_EQ(file.load(), (std::vector<std::string>{"10.3.0.1", "::1"}));
}

// A file far past its bound (no line end in 512 MiB, which used to be read whole before the program was
// ready) is read only as far as its byte bound: the addresses before it count, a line the bound cuts
// does not, and one WARN line says the rest was dropped. A file at its bound, or of kMaxLines lines, is
// read whole without a word.
TEST(LoginAddressFileTest, ReadsAtMostItsBoundAndSaysOnceThatTheRestWasDropped) {
    testing::TempRoot root;
    const std::string path = (root.path() / "data/webui/login-addresses").string();
    std::filesystem::create_directories(root.path() / "data/webui");
    const std::string warning = "WARN The addresses that logged in, " + path + ", go on past " +
                                std::to_string(LoginAddressFile::kMaxLines) + " lines or " +
                                std::to_string(LoginAddressFile::kMaxFileBytes) +
                                " bytes: the rest of the file is dropped";
    const std::string head = "10.0.0.1\n10.0.0.2\n";
    // Long lines of `bytes` bytes in all, each with its line end.
    const auto filler = [](std::size_t bytes) {
        std::string text;
        while (bytes > 0) {
            const std::size_t line = std::min<std::size_t>(bytes, 60000);
            text += std::string(line - 1, 'z') + "\n";  // no address: z is no hex digit
            bytes -= line;
        }
        return text;
    };
    const auto write = [&](const std::string& text) { std::ofstream(path, std::ios::binary) << text; };
    const std::size_t bound = LoginAddressFile::kMaxFileBytes;
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> read;
        bool warned;
    };
    const std::string cut = "10.0.0.99\n";
    const std::vector<Case> cases = {
        {"an address cut by the bound, one after it",
         head + filler(bound - head.size() - 4) + cut + "10.0.0.3\n",
         {"10.0.0.1", "10.0.0.2"},
         true},
        {"the last address ends at the bound",
         head + filler(bound - head.size() - cut.size()) + cut,
         {"10.0.0.1", "10.0.0.2", "10.0.0.99"},
         false},
        {"the bound falls on a line end",
         head + filler(bound - head.size()) + "10.0.0.4",
         {"10.0.0.1", "10.0.0.2"},
         true},
        {"kMaxLines lines",
         [] {
             std::string text;
             for (std::size_t i = 0; i < LoginAddressFile::kMaxLines; ++i) {
                 text += "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "\n";
             }
             return text;
         }(),
         {},
         false},
        {"a line more",
         [] {
             std::string text;
             for (std::size_t i = 0; i <= LoginAddressFile::kMaxLines; ++i) {
                 text += "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "\n";
             }
             return text;
         }(),
         {},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::RecordingLogger logger;
        write(c.text);
        const auto read = LoginAddressFile(path, logger).load();
        if (!c.read.empty()) {
            EXPECT_EQ(read, c.read);
        } else {
            // Of kMaxLines addresses the newest kMaxAddresses, the last line's one last.
            ASSERT_EQ(read.size(), LoginAddressFile::kMaxAddresses);
            const std::size_t last = LoginAddressFile::kMaxLines - 1;
            EXPECT_EQ(read.back(), "10.1." + std::to_string(last / 256) + "." + std::to_string(last % 256));
        }
        EXPECT_EQ(logger.countLevel(foundation::LogLevel::WARN), c.warned ? 1 : 0) << logger.all();
        const auto lines = logger.plainLines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), c.warned ? 1 : 0) << logger.all();
    }

    // 512 MiB without a line end (a sparse file: no disk taken), after two addresses.
    write(head);
    std::filesystem::resize_file(path, std::uintmax_t{512} << 20);
    testing::RecordingLogger logger;
    const auto started = std::chrono::steady_clock::now();
    const auto read = LoginAddressFile(path, logger).load();
    const auto took =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(read, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(logger.plainLines(), std::vector<std::string>{warning});
    std::printf("== a 512 MiB file without a line end read in %lld us (read whole before: 9.4 s)\n",
                static_cast<long long>(took.count()));
}

}  // namespace
}  // namespace qim::panel
