// The namespace pair the peer tests share: unique names, each side with its own end of the link, and
// nothing left behind.

#include "testing/NetnsPair.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

using qim::testing::NetnsPair;

// Collects what the ip tool prints by appending each piece that fgets returns, so a line longer
// than the buffer still ends up whole in the result.
std::string namespaces() {
    std::string out;
    if (FILE* p = ::popen("ip netns list", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, p)) out += line;
        ::pclose(p);
    }
    return out;
}

TEST(NetnsPair, TwoPairsLinkTheirSidesAndAreDeleted) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    std::string names[2];
    {
        // Both pairs get the same prefix and are alive together, so the names can differ only if
        // the pair itself makes them unique.
        NetnsPair a("gwtest");
        NetnsPair b("gwtest");
        ASSERT_TRUE(a.ok());
        ASSERT_TRUE(b.ok());
        EXPECT_NE(a.serverNamespace(), b.serverNamespace());
        EXPECT_NE(a.clientNamespace(), b.clientNamespace());
        // Copied out because the pair no longer exists when the list is searched.
        names[0] = a.serverNamespace();
        names[1] = a.clientNamespace();
        EXPECT_TRUE(NetnsPair::Run(a.inServer({"ip", "link", "show", "end0"})));
        EXPECT_TRUE(NetnsPair::Run(a.inClient({"ip", "link", "show", "peer0"})));
        EXPECT_FALSE(NetnsPair::Run(a.inClient({"ip", "link", "show", "end0"})));
    }
    // Read after the block, once both destructors have run.
    const std::string left = namespaces();
    EXPECT_EQ(left.find(names[0]), std::string::npos);
    EXPECT_EQ(left.find(names[1]), std::string::npos);
}

}  // namespace
