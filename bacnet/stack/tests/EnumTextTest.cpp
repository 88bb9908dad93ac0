// Every number of the library's enumerations against the tables of an independent BACnet decoder
// (tshark's dissector), by name: a constant with another constant's number cannot hide.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <string>

#include "bacnet/stack/Types.h"
#include "bacnet/stack/text/Text.h"

namespace bacnet {
namespace {

// Lower case letters and digits only: "readPropertyMultiple", "read-property-multiple" and
// "abort - segmentation - not - supported" compare as the same name.
std::string normalised(const std::string& text) {
    std::string out;
    for (char c : text) {
        // The cast to unsigned char matters: isalnum and tolower are undefined for negative
        // values, which a plain char can hold for non-ASCII bytes.
        if (std::isalnum(static_cast<unsigned char>(c))) {
            out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    return out;
}

// The dissector's value tables: field -> number -> name.
std::map<std::string, std::map<uint32_t, std::string>> tsharkValues() {
    std::map<std::string, std::map<uint32_t, std::string>> out;
    // A missing tshark does not make popen fail, since the shell still starts. Its error text is
    // discarded, no line arrives and the map stays empty, which the caller must check for.
    FILE* p = popen("tshark -G values 2>/dev/null", "r");
    if (!p) {
        return out;
    }
    char line[1024];
    // A line over 1023 characters arrives in pieces: the first keeps a cut-off name, and the rest
    // is skipped unless it happens to begin with the prefix below.
    while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        if (s.rfind("V\tbacapp.", 0) != 0) {
            continue;
        }
        // Columns are split at tabs. In "V\tbacapp.error_class\t0\tdevice" the field starts at 2,
        // a is 20 and b is 22, so the number is "0" and the name starts at 23.
        const auto a = s.find('\t', 2);
        // A missing second tab leaves npos in a, which is passed on to b, so one check covers
        // both.
        const auto b = a == std::string::npos ? a : s.find('\t', a + 1);
        if (b == std::string::npos) {
            continue;
        }
        const std::string field = s.substr(2, a - 2);
        const auto number = static_cast<uint32_t>(std::stoul(s.substr(a + 1, b - a - 1)));
        std::string name = s.substr(b + 1);
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        // If a field lists a number twice, the later row wins.
        out[field][number] = name;
    }
    pclose(p);
    return out;
}

// Where the dissector spells a name otherwise than the standard: its name -> the standard's.
const std::map<std::string, std::string> kDissectorSpelling = {
    {"daylightssavingsstatus", "daylightsavingsstatus"},
    {"bacnetipaddress", "ipaddress"},
    {"bacnetipdefaultgateway", "ipdefaultgateway"},
    {"bacnetipdnsserver", "ipdnsserver"},
    {"bacnetipsubnetmask", "ipsubnetmask"},
};

// The comparison runs one way: each of our entries must be in tshark's table, but numbers only
// tshark knows are not reported.
TEST(BacnetEnumerationTest, EveryNumberHasTheNameTsharkGivesIt) {
    const auto tables = tsharkValues();
    ASSERT_FALSE(tables.empty()) << "tshark -G values gave nothing (scripts/setup.sh installs tshark)";
    struct Case {
        const char* field;
        std::span<const EnumText> ours;
    };
    const Case cases[] = {
        {"bacapp.objectType", bactext_object_types()},
        {"bacapp.property_identifier", bactext_properties()},
        {"bacapp.error_class", bactext_error_classes()},
        {"bacapp.error_code", bactext_error_codes()},
        {"bacapp.abort_reason", bactext_abort_reasons()},
        {"bacapp.reject_reason", bactext_reject_reasons()},
        {"bacapp.confirmed_service", bactext_confirmed_services()},
        {"bacapp.unconfirmed_service", bactext_unconfirmed_services()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        const auto table = tables.find(c.field);
        ASSERT_NE(table, tables.end());
        // Without this, an empty list would pass, as the loop below would check nothing.
        EXPECT_FALSE(c.ours.empty());
        for (const auto& e : c.ours) {
            const auto theirs = table->second.find(e.value);
            // A failed ASSERT leaves the whole test, so later entries and tables go unchecked; a
            // name mismatch below lets the loop go on.
            ASSERT_NE(theirs, table->second.end()) << e.text << " = " << e.value;
            std::string name = normalised(theirs->second);
            // The alias keys are in normalised form, so the lookup must follow normalising:
            // "bacnetipsubnetmask" becomes "ipsubnetmask" before comparing.
            if (auto alias = kDissectorSpelling.find(name); alias != kDissectorSpelling.end()) {
                name = alias->second;
            }
            EXPECT_EQ(normalised(e.text), name) << e.text << " = " << e.value;
        }
    }
}

TEST(BacnetEnumerationTest, TextsOfSingleNumbers) {
    EXPECT_STREQ(bactext_object_type_name(OBJECT_BINARY_INPUT), "binary-input");
    EXPECT_STREQ(bactext_property_name(PROP_ACTIVE_TEXT), "active-text");
    EXPECT_STREQ(bactext_property_name(PROP_MAX_MASTER), "max-master");
    // A number without an entry gives a fixed text rather than a null pointer.
    EXPECT_STREQ(bactext_property_name(9999), "unknown");
}

}  // namespace
}  // namespace bacnet
