/*
 * Runs ConfManager on the fixture's root folder and settings database, and checks the stored
 * serial number and software version, the product variant and the exclusive BACnet flags. A test
 * starts the manager, then changes a source file or a settings row from outside and compares the
 * result, the row and the log. Rows are compared as quoted SQL text, so a string shows as '2.0.1'
 * and a number as a bare 1. Where the whole log is compared, the capture opens after start-up,
 * whose own lines would otherwise break the match.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/conf/tests/ConfFixture.h"
#include "testing/TextSearch.h"

using qim::foundation::ConfManager;
using qim::foundation::ProductVariant;
using qim::foundation::testconf::ConfFixture;
using qim::foundation::testconf::Sqlite3;
using qim::testing::CapturedOutput;
using qim::testing::Contains;

namespace {

using ProductInfo = ConfFixture;

// Blanks around the address, its CR LF and the two newlines after the version must all be gone
// from the rows.
TEST_F(ProductInfo, AddressAndVersionAreStoredTrimmed) {
    root.writeFile("/sys/class/net/end0/address", "  02:00:00:aa:bb:cc\r\n");
    root.writeFile("/etc/swrev", "2.0.1\n\n");
    auto conf = started();
    EXPECT_EQ(value("product.serial-number"), "'02:00:00:aa:bb:cc'\n");
    EXPECT_EQ(value("product.sw-version"), "'2.0.1'\n");
    // A second update with unchanged sources logs nothing, so the comparison has to use the
    // trimmed text: the raw file text differs from the row every time.
    CapturedOutput out;
    EXPECT_TRUE(conf->updateProductInfo());
    EXPECT_EQ(out.allText(), "");
}

TEST_F(ProductInfo, ChangedAddressIsLoggedFromOldToNew) {
    auto conf = started();
    root.writeFile("/sys/class/net/end0/address", "02:00:00:aa:bb:dd\n");
    CapturedOutput out;
    EXPECT_TRUE(conf->updateProductInfo());
    EXPECT_EQ(out.allText(),
              "[INFO] [conf] product.serial-number configuration updated (from 02:00:00:aa:bb:cc to "
              "02:00:00:aa:bb:dd)\n");
}

// With a serial already stored, a failed read ends the update with false and leaves the row alone,
// hence no "Failed to set" line.
TEST_F(ProductInfo, UnreadableAddressKeepsTheStoredSerial) {
    auto conf = started();
    std::filesystem::remove(root / "/sys/class/net/end0/address");
    CapturedOutput out;
    EXPECT_FALSE(conf->updateProductInfo());
    EXPECT_TRUE(Contains(out.allText(), "[ERROR] [conf] Can't read product.serial-number source\n"));
    EXPECT_FALSE(Contains(out.allText(), "Failed to set"));
    EXPECT_EQ(value("product.serial-number"), "'02:00:00:aa:bb:cc'\n");
}

TEST_F(ProductInfo, MissingReleaseFileOnANewApplianceStoresTheFallback) {
    std::filesystem::remove(root / "/etc/swrev");
    // init is called directly because its false result is part of what is checked. The failure of
    // one source does not hold back the other: the serial is still stored.
    ConfManager conf(loggers);
    CapturedOutput out;
    EXPECT_FALSE(conf.init());
    const std::string text = out.allText();
    EXPECT_TRUE(Contains(text, "[ERROR] [conf] Can't read product.sw-version source\n")) << text;
    EXPECT_TRUE(Contains(text, "[ERROR] [conf] Failed to set product.sw-version configuration\n")) << text;
    EXPECT_TRUE(Contains(text, "[ERROR] [conf] Failed to initialize ConfManager\n")) << text;
    EXPECT_EQ(value("product.sw-version"), "'0.0.0'\n");
    EXPECT_EQ(value("product.serial-number"), "'02:00:00:aa:bb:cc'\n");
}

TEST_F(ProductInfo, ProductVariantReadAndWrite) {
    auto conf = started();
    EXPECT_EQ(conf->getProductVariant(), ProductVariant::FromEnum(2));
    EXPECT_TRUE(conf->setProductVariant(ProductVariant::FromEnum(1)));
    EXPECT_EQ(value("product.variant"), "1\n");
    {
        CapturedOutput out;
        // An unset variant is refused before anything is written, so the row keeps the 1 from
        // above.
        EXPECT_FALSE(conf->setProductVariant(ProductVariant()));
        EXPECT_EQ(out.allText(), "[ERROR] [conf] Failed to set product variant: invalid variant value\n");
        EXPECT_EQ(value("product.variant"), "1\n");
    }
    // Written past the setter, which leaves the getter to meet a value outside 0 to 2. It reports
    // 7 as unset, so it works from the current row and not from the 1 set earlier.
    Sqlite3(file, "UPDATE settings SET value = 7 WHERE key = 'product.variant';");
    {
        CapturedOutput out;
        EXPECT_FALSE(conf->getProductVariant().isSet());
        EXPECT_EQ(out.allText(), "[WARN] [conf] Invalid product variant conf value: 7\n");
    }
    Sqlite3(file, "DELETE FROM settings WHERE key = 'product.variant';");
    CapturedOutput out;
    EXPECT_FALSE(conf->getProductVariant().isSet());
    EXPECT_EQ(out.allText(),
              "[WARN] [conf] Product variant configuration item is missing\n"
              "[ERROR] [configuration-db] Key 'product.variant' not found\n");
}

TEST_F(ProductInfo, ExclusiveFlags) {
    auto conf = started();
    struct Case {
        const char* name;
        // The four flags are SQL literals pasted into the UPDATE below, which lets a case store 5
        // as easily as 0 or 1.
        const char* objectMode;
        const char* deviceMode;
        const char* ip;
        const char* mstp;
        bool deviceModeWanted;
        bool ipWanted;
        std::string lines;
    };
    // The first flag of a pair wins when both or neither are on: with modes 0 and 0 object mode is
    // chosen, so device mode reads false. A 5 counts as missing and takes the default, which must
    // be off, since device mode 1 then wins without a "Several" warning.
    const Case kCases[] = {
        {"one of each", "0", "1", "0", "1", true, false, ""},
        {"none of the modes", "0", "0", "1", "0", false, true,
         "[WARN] [conf] No flag is enabled among (bacnet.object-mode, bacnet.device-mode), falling back to "
         "the "
         "first one: bacnet.object-mode\n"},
        {"both transports", "1", "0", "1", "1", false, true,
         "[WARN] [conf] Several exclusive flags are enabled (bacnet.ip.enabled, bacnet.mstp.enabled), "
         "keeping the "
         "first one: bacnet.ip.enabled\n"},
        {"a flag holding 5", "5", "1", "1", "0", true, true,
         "[WARN] [conf] Configuration item missing:bacnet.object-mode, using default value\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // One UPDATE sets the four flags together. ELSE value is needed because the statement has
        // no WHERE: without it every other setting would become NULL.
        const std::string set =
            std::string("UPDATE settings SET value = CASE key WHEN 'bacnet.object-mode' THEN ") +
            c.objectMode + " WHEN 'bacnet.device-mode' THEN " + c.deviceMode +
            " WHEN 'bacnet.ip.enabled' THEN " + c.ip + " WHEN 'bacnet.mstp.enabled' THEN " + c.mstp +
            " ELSE value END;";
        Sqlite3(file, set);
        CapturedOutput out;
        EXPECT_EQ(conf->isBacnetDeviceMode(), c.deviceModeWanted);
        EXPECT_EQ(conf->isBacnetIpEnabled(), c.ipWanted);
        EXPECT_EQ(out.allText(), c.lines);
    }
    CapturedOutput out;
    // An empty group also yields 0, the same as picking the first flag, so only the error line
    // tells the two apart.
    EXPECT_EQ(ConfManager::selectExclusiveFlag({}, *loggers.createSubLogger("conf", 0)), 0u);
    EXPECT_EQ(out.allText(), "[ERROR] [conf] Flags group is empty, nothing to select\n");
}

}  // namespace
