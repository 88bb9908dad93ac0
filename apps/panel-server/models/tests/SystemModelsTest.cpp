/*
 * Checks how the panel's small system bodies are read from JSON and written back. The body tests
 * run rows of input through a reader, with a fresh RecordingLogger for each row, and compare the
 * model, the log lines and, where a reader may throw, the error text that ErrorOf returns. Models
 * are compared through their ToJson(), so a row covers both directions. The readers differ on bad
 * input: some throw, some log and return nothing. The last two tests build GlobalInfoData
 * directly, because it is only written here, and treat its changing local time apart from the
 * fixed members.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "apps/panel-server/models/SystemModels.h"
#include "apps/panel-server/models/tests/ModelTestSupport.h"
#include "testing/WaitFor.h"

using qim::foundation::ProductVariant;
using qim::panel::GlobalInfoData;
using qim::panel::JwtData;
using qim::panel::LoginData;
using qim::panel::ProductVariantModel;
using qim::panel::RebootAckModel;
using qim::panel::RebootStatus;
using qim::panel::TimeModel;
using qim::panel::TimeZonesModel;
using qim::panel::testing::Body;
using qim::panel::testing::ErrorOf;
using qim::panel::testing::Json;
using qim::testing::RecordingLogger;
using Lines = std::vector<std::string>;

namespace {

// Bad input ends in three different ways here: "lora" gives no model and one WARN line, {} gives
// no model and no line, and the number 2 makes the reader throw. Callers have to deal with the
// throw themselves.
TEST(ProductVariantBody, Table) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> wantWritten;  // "productVariant" of the model read back
        std::string wantError;                   // what escapes the reader
        Lines wantLines;
    };
    const Case kCases[] = {
        {"modbus", R"({"productVariant": "modbus"})", "modbus", "", {}},
        {"bacnet in capitals", R"({"productVariant": "BACNET"})", "bacnet", "", {}},
        // Read as the variant of both protocols, which the REST field writes as the Modbus one.
        {"both in capitals", R"({"productVariant": "MODBUS-BACNET"})", "modbus", "", {}},
        {"unknown text",
         R"({"productVariant": "lora"})",
         std::nullopt,
         "",
         {"WARN Invalid product variant JSON value: lora"}},
        {"empty object", R"({})", std::nullopt, "", {}},
        {"a number", R"({"productVariant": 2})", std::nullopt, "value is not string", {}},
        {"a bare number", R"(2)", std::nullopt, "value is not a container", {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        // Declared outside the lambda so that it can be looked at after ErrorOf returns. It stays
        // empty when the reader throws, which is why the throwing rows expect no value.
        std::optional<ProductVariantModel> model;
        EXPECT_EQ(ErrorOf([&] { model = ProductVariantModel::FromJsonObject(Body(c.body), log); }),
                  c.wantError);
        // Must be an ASSERT: a model where none was expected would otherwise lead to reading the
        // empty wantWritten below. A failure ends the whole test, so later rows do not run.
        ASSERT_EQ(model.has_value(), c.wantWritten.has_value());
        if (model) {
            EXPECT_EQ(model->ToJson(), (nlohmann::json{{"productVariant", *c.wantWritten}}));
        }
        EXPECT_EQ(log.plainLines(), c.wantLines);
    }
    // An unset variant is still written, as the text "undefined"; the member is not left out.
    EXPECT_EQ(ProductVariantModel(ProductVariant()).ToJson(), Json(R"({"productVariant": "undefined"})"));

    // Appending to a value that is not an object replaces it: the 5 is gone and an object with one
    // member stands in its place.
    nlohmann::json notAnObject = 5;
    ProductVariantModel(ProductVariant::FromEnum(1)).appendToJson(notAnObject);
    EXPECT_EQ(notAnObject, Json(R"({"productVariant": "bacnet"})"));
    // Appending to an object overwrites the model's own member and leaves the others, so several
    // models can write into one object.
    nlohmann::json replaced = Json(R"({"productVariant": "x", "other": 1})");
    ProductVariantModel(ProductVariant::FromEnum(0)).appendToJson(replaced);
    EXPECT_EQ(replaced, Json(R"({"productVariant": "modbus", "other": 1})"));
}

// A missing or mistyped member is no error to the caller: it gives no model and a DEBUG line.
// There is no conversion, so neither "true" nor 1 counts as true.
TEST(RebootBody, Table) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<bool> want;
        Lines wantLines;
    };
    const Case kCases[] = {
        {"true", R"({"reboot": true})", true, {}},
        {"false", R"({"reboot": false})", false, {}},
        {"a string",
         R"({"reboot": "true"})",
         std::nullopt,
         {"DEBUG Error parsing JSON field 'reboot': value is not boolean"}},
        {"a number",
         R"({"reboot": 1})",
         std::nullopt,
         {"DEBUG Error parsing JSON field 'reboot': value is not boolean"}},
        {"missing", R"({})", std::nullopt, {"DEBUG Missing field: reboot"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        const auto model = RebootAckModel::FromJsonObject(Body(c.body), log);
        // Compares presence, not the flag: a body with false must still give a model, unlike an
        // empty body.
        ASSERT_EQ(model.has_value(), c.want.has_value());
        if (model) {
            EXPECT_EQ(model->ToJson(), (nlohmann::json{{"reboot", *c.want}}));
        }
        EXPECT_EQ(log.plainLines(), c.wantLines);
    }
    // Kept out of the table because it is the one reboot input that throws; the rows have no
    // column for an error.
    RecordingLogger log;
    EXPECT_EQ(ErrorOf([&] { RebootAckModel::FromJsonObject(Body("3"), log); }), "value is not a container");
}

// Unlike the two readers above, this one lets no error out for these inputs: even a bare number
// ends as a WARN line and no model. Both members are optional and their texts are taken as they
// are.
TEST(TimeBody, Table) {
    struct Case {
        const char* name;
        std::string body;
        // Two kinds of nothing: std::nullopt means that no model was read, a JSON null means a
        // model with neither member. The body {} is the second kind.
        std::optional<nlohmann::json> wantWritten;
        Lines wantLines;
    };
    const Case kCases[] = {
        {"both",
         R"({"localTime": "2024-05-06 07:08:09", "timezone": "Europe/Paris"})",
         Json(R"({"localTime": "2024-05-06 07:08:09", "timezone": "Europe/Paris"})"),
         {}},
        {"zone alone", R"({"timezone": "UTC"})", Json(R"({"timezone": "UTC"})"), {}},
        {"texts not checked", R"({"localTime": "soon"})", Json(R"({"localTime": "soon"})"), {}},
        {"empty object", R"({})", nlohmann::json(nullptr), {}},
        {"time as a number",
         R"({"localTime": 5})",
         std::nullopt,
         {"WARN Error parsing time JSON: value is not string"}},
        {"zone as a list",
         R"({"timezone": ["UTC"]})",
         std::nullopt,
         {"WARN Error parsing time JSON: value is not string"}},
        {"a bare number", R"(5)", std::nullopt, {"WARN Error parsing time JSON: value is not a container"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        const auto model = TimeModel::FromJsonObject(Body(c.body), log);
        ASSERT_EQ(model.has_value(), c.wantWritten.has_value());
        if (model) {
            EXPECT_EQ(model->ToJson(), *c.wantWritten);
        }
        EXPECT_EQ(log.plainLines(), c.wantLines);
    }
    // An absent member is left out of the object, not written as null. Only when both are absent
    // is the whole value null.
    EXPECT_EQ(TimeModel(std::nullopt, "UTC").ToJson(), Json(R"({"timezone": "UTC"})"));
    EXPECT_EQ(TimeModel(std::nullopt, std::nullopt).ToJson(), nullptr);
}

// The zone list is passed on as one JSON string with its inner quotes escaped, not as a JSON
// array, so whoever reads the answer has to parse that text again.
TEST(SmallAnswers, ZonesAndToken) {
    EXPECT_EQ(TimeZonesModel("[\"UTC\", \"Europe/Paris\"]").ToJson(),
              Json(R"({"timezones": "[\"UTC\", \"Europe/Paris\"]"})"));
    EXPECT_EQ(JwtData("a.b.c").ToJson(), Json(R"({"token": "a.b.c"})"));
}

// Besides the result, this guards the log: a rejected password must not show up in it. The variant
// reader quotes the text it refuses, so the same habit here would give a password away.
TEST(LoginBody, Table) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> want;
        std::string wantError;
        Lines wantLines;
    };
    const Case kCases[] = {
        {"password", R"({"password": "Pa55-Secret"})", "Pa55-Secret", "", {}},
        {"empty object", R"({})", std::nullopt, "", {"WARN Missing required field: password"}},
        {"a number",
         R"({"password": 123456})",
         std::nullopt,
         "",
         {"WARN Error parsing JSON for LoginData: value is not string"}},
        {"a list",
         R"({"password": ["Pa55-Secret"]})",
         std::nullopt,
         "",
         {"WARN Error parsing JSON for LoginData: value is not string"}},
        {"a bare number", R"(123456)", std::nullopt, "value is not a container", {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        std::optional<LoginData> login;
        EXPECT_EQ(ErrorOf([&] { login = LoginData::FromJsonObject(Body(c.body), log); }), c.wantError);
        // Folding the absent case into an optional lets one comparison cover both a wrong password
        // and a missing or unexpected model.
        EXPECT_EQ(login ? std::optional<std::string>(login->password()) : std::nullopt, c.want);
        EXPECT_EQ(log.plainLines(), c.wantLines);
        // Both values are searched for in every row. The number matters too: a message quoting the
        // mistyped 123456 would leak it just as well.
        for (const char* secret : {"Pa55-Secret", "123456"}) {
            EXPECT_EQ(log.all().find(secret), std::string::npos) << secret;
        }
    }
}

TEST(GlobalInfo, StatusAndFullBodies) {
    qim::panel::testing::ScopedTz tz("UTC0");
    // "YYYY-MM-DD hh:mm:ss"
    const auto isLocalTime = [](const std::string& text) {
        // A 'd' stands for one digit and the other characters for themselves.
        // "2024-05-06T07:08:09" has the right length but fails at index 10, where a space is due.
        // Ranges are not checked.
        const std::string shape = "dddd-dd-dd dd:dd:dd";
        if (text.size() != shape.size()) {
            return false;
        }
        for (std::size_t i = 0; i < shape.size(); ++i) {
            // The cast is needed because std::isdigit is undefined for negative values, which a
            // plain char can hold.
            if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) {
                return false;
            }
        }
        return true;
    };
    struct Case {
        int variant;  // -1: unset
        RebootStatus::Enum status;
        std::string wantVariant;
        std::string wantStatus;
    };
    // Variants 0 and 2 are both written as "modbus", so the text alone does not tell them apart.
    const Case kCases[] = {
        {0, RebootStatus::NotNeeded, "modbus", "notNeeded"},
        {1, RebootStatus::Needed, "bacnet", "needed"},
        {2, RebootStatus::InProgress, "modbus", "inProgress"},
        {-1, RebootStatus::NotNeeded, "undefined", "notNeeded"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.wantVariant);
        const auto variant = c.variant < 0 ? ProductVariant() : ProductVariant::FromEnum(c.variant);
        GlobalInfoData info(variant, "00:11:22:33:44:55", "1.2.3", c.status);
        info.setChirpStack("unreachable", "ChirpStack is unreachable");
        const nlohmann::json chirpStack = {{"status", "unreachable"},
                                           {"message", "ChirpStack is unreachable"}};
        auto status = info.ToStatusJson();
        // Must stop the test when the member is missing: operator[] on this non-const object would
        // insert a null, and get<std::string>() would then throw.
        ASSERT_TRUE(status.contains("localTime"));
        EXPECT_TRUE(isLocalTime(status["localTime"].get<std::string>()));
        status.erase("localTime");
        // With the time taken out, the rest is compared exactly, so a MAC address or firmware
        // version slipping into the status body fails here.
        EXPECT_EQ(status, (nlohmann::json{{"rebootStatus", c.wantStatus},
                                          {"productVariant", c.wantVariant},
                                          {"chirpStack", chirpStack}}));
        // The full body holds the same members as the status body plus the MAC address and the
        // firmware version.
        auto full = info.ToJson();
        full.erase("localTime");
        EXPECT_EQ(full, (nlohmann::json{{"rebootStatus", c.wantStatus},
                                        {"productVariant", c.wantVariant},
                                        {"chirpStack", chirpStack},
                                        {"macAddress", "00:11:22:33:44:55"},
                                        {"fwVersion", "1.2.3"}}));
    }
}

TEST(GlobalInfo, LocalTimeIsReadAtEachWrite) {
    // The object is const and never touched again, so a changed text can only come from reading
    // the clock during the write. The text counts whole seconds, hence the wait for a difference
    // instead of comparing two calls at once.
    const GlobalInfoData info(ProductVariant::FromEnum(0), "m", "v", RebootStatus::NotNeeded);
    const auto first = info.ToStatusJson()["localTime"];
    EXPECT_TRUE(qim::testing::waitFor([&] { return info.ToStatusJson()["localTime"] != first; }));
}

}  // namespace
