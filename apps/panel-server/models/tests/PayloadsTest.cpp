#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/panel-server/models/Payloads.h"
#include "apps/panel-server/models/tests/ModelTestSupport.h"

using qim::panel::PayloadJson;
using qim::panel::PayloadRaw;
using qim::panel::testing::Body;
using qim::panel::testing::Json;
using qim::panel::testing::Untraced;
using qim::testing::RecordingLogger;
using Lines = std::vector<std::string>;

namespace {

TEST(PayloadRawModel, Table) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> wantText;
        std::string wantBytes;
        Lines wantLines;
    };
    const Case kCases[] = {
        {"empty", R"({"payloadRaw": ""})", "", "", {}},
        {"mixed case kept", R"({"payloadRaw": "0A1b"})", "0A1b", std::string("\x0A\x1B"), {}},
        {"odd length",
         R"({"payloadRaw": "0A1"})",
         std::nullopt,
         "",
         {"ERROR Invalid hex string: 0A1", "ERROR Invalid value for JSON key: payloadRaw"}},
        {"not a digit",
         R"({"payloadRaw": "0g"})",
         std::nullopt,
         "",
         {"ERROR Invalid hex string: 0g", "ERROR Invalid value for JSON key: payloadRaw"}},
        {"a number",
         R"({"payloadRaw": 12})",
         std::nullopt,
         "",
         {"ERROR Error parsing JSON field 'payloadRaw': value is not string"}},
        {"missing", R"({})", std::nullopt, "", {"ERROR Missing field: payloadRaw"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        const auto payload = PayloadRaw::FromJsonObject(Body(c.body), "payloadRaw", log);
        ASSERT_EQ(payload.has_value(), c.wantText.has_value());
        if (payload) {
            EXPECT_EQ(payload->getData(), *c.wantText);
            EXPECT_EQ(payload->ToText(), *c.wantText);
            EXPECT_EQ(payload->ToOutData(), c.wantBytes);
        }
        EXPECT_EQ(Untraced(log), c.wantLines);
    }
    EXPECT_EQ(PayloadRaw::FromBytes(std::string("\x01\xAB")).getData(), "01ab");
    EXPECT_EQ(PayloadRaw("zz").ToOutData(), "");
}

TEST(PayloadJsonModel, Table) {
    qim::panel::testing::ScopedRootLogger root;
    RecordingLogger log;
    const auto payload = PayloadJson::FromJsonObject(
        Body(R"({"payloadJson": "{\"t\": 21.5, \"s\": \"a\\\"b\"}"})"), "payloadJson", log);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->ToJson(), Json(R"({"t": 21.5, "s": "a\"b"})"));
    EXPECT_EQ(Json(payload->ToText()), Json(R"({"t": 21.5, "s": "a\"b"})"));
    EXPECT_EQ(payload->ToText().find(' '), std::string::npos);

    EXPECT_FALSE(PayloadJson::FromJsonObject(Body(R"({"payloadJson": {"t": 1}})"), "payloadJson", log));
    EXPECT_EQ(Untraced(log), Lines{"ERROR Error parsing JSON field 'payloadJson': value is not string"});

    const PayloadJson empty{google::protobuf::Struct()};
    EXPECT_EQ(empty.ToJson(), nlohmann::json::object());
    EXPECT_EQ(empty.ToText(), "{}");
}

}  // namespace
