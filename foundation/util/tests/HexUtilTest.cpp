#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/util/HexUtil.h"

using qim::foundation::HexUtil;

namespace {

TEST(HexUtilHexToBytes, Table) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> want;
    };
    const Case kCases[] = {
        {"mixed case", "0A1b", std::string("\x0A\x1B")},
        {"empty", "", std::string()},
        {"odd length", "ABC", std::nullopt},
        {"not a digit", "0G", std::nullopt},
        {"blank inside", "0a 1", std::nullopt},
        {"zero and high bytes", "00ff80", std::string("\x00\xFF\x80", 3)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HexUtil::HexToBytes(c.text), c.want);
    }
}

TEST(HexUtilBytesToHex, BothCases) {
    EXPECT_EQ(HexUtil::BytesToHex(std::string("\x0A\x1B"), true), "0A1B");
    EXPECT_EQ(HexUtil::BytesToHex(std::string("\x0A\x1B"), false), "0a1b");
    EXPECT_EQ(HexUtil::BytesToHex(std::string(), true), "");
    const std::vector<std::uint8_t> devEui = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    EXPECT_EQ(HexUtil::BytesToHex(devEui, false), "0123456789abcdef");
    EXPECT_EQ(HexUtil::BytesToHex(devEui, true), "0123456789ABCDEF");
}

TEST(HexUtilChecks, Table) {
    struct Case {
        const char* name;
        std::string text;
        bool hexString;
        bool hexDigits;
    };
    const Case kCases[] = {
        {"empty", "", true, true},        {"even", "aBcD", true, true},        {"odd", "abc", false, true},
        {"letter g", "0g", false, false}, {"prefix 0x", "0x12", false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HexUtil::IsHexString(c.text), c.hexString);
        EXPECT_EQ(HexUtil::IsHexDigits(c.text), c.hexDigits);
    }
}

}  // namespace
