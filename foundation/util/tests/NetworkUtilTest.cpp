#include <gtest/gtest.h>

#include <string>

#include "foundation/util/NetworkUtil.h"

using qim::foundation::NetworkUtil;

namespace {

TEST(NetworkUtilIpv4, Table) {
    struct Case {
        std::string text;
        bool want;
    };
    const Case kCases[] = {
        {"192.168.1.1", true},
        // Dotted decimal only: a leading zero is no part of it (octal to some readers).
        {"192.168.001.010", false},
        {"010.001.000.255", false},
        {"192.168.1.005", false},
        {"192.168.1.00", false},
        {"0.0.0.0", true},
        {"10.0.100.200", true},
        {"255.255.255.255", true},
        {"256.1.1.1", false},
        {"1.2.3", false},
        {"192.168.1.", false},
        {"192.168.1.1 ", false},
        {" 192.168.1.1", false},
        {"1.2.3.4.5", false},
        {"0001.2.3.4", false},
        {"a.b.c.d", false},
        {"", false},
        {"192.168.1.1\n", false},
        {"1..2.3", false},
        {"1.2.3.4.", false},
        {"1.2.3.0255", false},
        // A client's text of any length is checked without recursion.
        {std::string(30000, '1'), false},
        {"1.2.3." + std::string(30000, '4'), false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE("'" + c.text.substr(0, 40) + "'");
        EXPECT_EQ(NetworkUtil::IsValidIpv4(c.text), c.want);
    }
}

}  // namespace
