/*
 * Checks how ProductVariant converts between its numbers (0 modbus, 1 bacnet, 2 both) and its
 * texts, and what it does with input outside that set. Bad input gives an unset variant, not an
 * exception, and the conversions from stored and JSON values also log a warning. The first two
 * tests walk tables, with SCOPED_TRACE naming the failing row.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

#include "foundation/conf/ProductVariant.h"
#include "foundation/logger/LoggerManager.h"
#include "foundation/logger/SubLoggerHelper.h"
#include "testing/CapturedOutput.h"

using qim::foundation::ProductVariant;
using qim::testing::CapturedOutput;

namespace {

// Letter case is ignored but nothing else is forgiven: "BacNet" gives 1, while a blank at either
// end or an underscore for the hyphen gives an unset variant. "undefined", the text of an unset
// variant, reads back as unset too.
TEST(ProductVariant, FromStringTable) {
    struct Case {
        const char* text;
        std::optional<int> want;
    };
    const Case kCases[] = {
        {"modbus", 0},
        {"bacnet", 1},
        {"modbus-bacnet", 2},
        {"MODBUS-BACNET", 2},
        {"BacNet", 1},
        {" modbus", std::nullopt},
        {"modbus ", std::nullopt},
        {"", std::nullopt},
        {"undefined", std::nullopt},
        {"modbus_bacnet", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        const ProductVariant v = ProductVariant::FromString(c.text);
        EXPECT_EQ(v.isSet(), c.want.has_value());
        // value() is compared only for rows that expect a variant.
        if (c.want) {
            EXPECT_EQ(v.value(), *c.want);
        }
    }
}

TEST(ProductVariant, TextsOfEachVariant) {
    struct Case {
        const char* name;
        ProductVariant variant;
        std::string text;
        std::string api;
        bool modbus;
        bool bacnet;
        bool both;
    };
    const Case kCases[] = {
        {"modbus", ProductVariant::FromEnum(0), "modbus", "modbus", true, false, false},
        {"bacnet", ProductVariant::FromEnum(1), "bacnet", "bacnet", false, true, false},
        // The REST field names the variant that runs both protocols as the Modbus one.
        {"both", ProductVariant::FromEnum(2), "modbus-bacnet", "modbus", true, true, true},
        {"unset", ProductVariant(), "undefined", "undefined", false, false, false},
        {"out of range", ProductVariant::FromEnum(3), "undefined", "undefined", false, false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.variant.toString(), c.text);
        EXPECT_EQ(c.variant.ToApiString(), c.api);
        // includes is not plain equality: variant 2 includes 0, 1 and 2, while variant 0 includes
        // 0 but not 2.
        EXPECT_EQ(c.variant.includes(0), c.modbus);
        EXPECT_EQ(c.variant.includes(1), c.bacnet);
        EXPECT_EQ(c.variant.includes(2), c.both);
        // This holds for the FromEnum(3) row as well, so a number out of range does not even
        // include itself.
        EXPECT_FALSE(c.variant.includes(3));
        EXPECT_EQ(c.variant.hasModbus(), c.modbus);
        EXPECT_EQ(c.variant.hasBacnet(), c.bacnet);
    }
}

// The second argument says whether the number counts as set. When false the number is ignored, so
// even the valid 0 gives "undefined"; when true an unknown 5 gives "invalid", or no text from the
// optional form.
TEST(ProductVariant, EnumTexts) {
    EXPECT_EQ(ProductVariant::EnumToString(5, true), "invalid");
    EXPECT_EQ(ProductVariant::EnumToString(0, false), "undefined");
    EXPECT_EQ(ProductVariant::EnumToOptString(5, true), std::nullopt);
    EXPECT_EQ(ProductVariant::EnumToOptString(-1, false), "undefined");
    EXPECT_EQ(ProductVariant::EnumToOptString(2, true), "modbus-bacnet");
    std::ostringstream out;
    out << ProductVariant::FromEnum(2);
    EXPECT_EQ(out.str(), "{ProductVariant: modbus-bacnet}");
}

TEST(ProductVariant, RefusalsAreLogged) {
    qim::logger::LoggerManager loggers(4);
    {
        // This capture closes before the next one opens, keeping the logger's start-up output out
        // of the exact comparison below.
        CapturedOutput quiet;
        loggers.init();
    }
    auto conf = loggers.createSubLogger("conf", 0);
    CapturedOutput out;
    EXPECT_FALSE(ProductVariant::FromConfValue(7, *conf).isSet());
    EXPECT_FALSE(ProductVariant::FromJsonValue("foo", *conf).isSet());
    // Accepted values log nothing: four conversions leave just the two warnings.
    EXPECT_EQ(ProductVariant::FromConfValue(1, *conf).value(), 1);
    EXPECT_EQ(ProductVariant::FromJsonValue("Modbus", *conf).value(), 0);
    EXPECT_EQ(out.allText(),
              "[WARN] [conf] Invalid product variant conf value: 7\n"
              "[WARN] [conf] Invalid product variant JSON value: foo\n");
}

}  // namespace
