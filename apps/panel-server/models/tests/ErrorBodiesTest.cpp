/*
 * Checks what the client sees of errors, reboot states and password changes: the HTTP status and
 * body of each error answer, the text of each reboot state, and which password bodies are
 * accepted. Most tests walk a table of cases, with SCOPED_TRACE naming the failing row. Log output
 * counts as part of the result, so expected lines stand next to expected values. The server error
 * test reads them from a scoped root logger, the password test from a logger it passes in.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "apps/panel-server/models/ClientErrorData.h"
#include "apps/panel-server/models/PwdUpdateData.h"
#include "apps/panel-server/models/RebootStatus.h"
#include "apps/panel-server/models/ServerErrorData.h"
#include "apps/panel-server/models/tests/ModelTestSupport.h"

using qim::panel::ClientErrorCode;
using qim::panel::ClientErrorData;
using qim::panel::PwdUpdateData;
using qim::panel::RebootStatus;
using qim::panel::ServerErrorData;
using qim::panel::testing::Body;
using qim::panel::testing::Json;
using qim::panel::testing::ScopedRootLogger;
using qim::testing::RecordingLogger;
using Lines = std::vector<std::string>;

namespace {

TEST(ClientError, BadRequestCarriesItsBody) {
    const auto error = ClientErrorData::BadRequest(3, "profileId", "Invalid profile ID format");
    const auto response = error.ToResponse();
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.contentType, "application/json");
    EXPECT_TRUE(response.headers.empty());
    // Both sides are compared as parsed JSON, so key order and spacing in the body do not matter.
    EXPECT_EQ(Json(response.body),
              Json(R"({"code": 3, "source": "profileId", "message": "Invalid profile ID format"})"));
    EXPECT_FALSE(error.bodyless());
}

// These errors answer with the status alone: body, content type and headers are all empty. Giving
// one of them a body changes what clients receive and fails here.
TEST(ClientError, StatusOnlyErrorsSendNoBody) {
    struct Case {
        const char* name;
        ClientErrorData error;
        int status;
    };
    const Case kCases[] = {
        {"unauthorized", ClientErrorData::Unauthorized("Sensor not found"), 401},
        {"forbidden", ClientErrorData::Forbidden("Sensor not found"), 403},
        {"not found", ClientErrorData::NotFound("Sensor not found"), 404},
        {"conflict", ClientErrorData::Conflict("Sensor not found"), 409},
        {"built from status and message", ClientErrorData(404, "Sensor not found"), 404},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto response = c.error.ToResponse();
        EXPECT_EQ(response.status, c.status);
        EXPECT_TRUE(response.body.empty());
        EXPECT_TRUE(response.contentType.empty());
        EXPECT_TRUE(response.headers.empty());
        // The object still holds the message, which the response leaves out.
        EXPECT_EQ(c.error.ToJson(), Json(R"({"code": 1, "source": "", "message": "Sensor not found"})"));
        // The code stays Generic, written as 1 in the JSON, whatever the status; 401 and 409
        // differ in the response status only.
        EXPECT_EQ(c.error.code(), ClientErrorCode::Generic);
    }
}

TEST(ServerError, StatusOutsideTheServerRangeIsKeptWithOneWarning) {
    struct Case {
        int status;
        Lines wantLines;
    };
    // Covers both ends of the server range: 500 and 599 pass silently, while 404 and 600 fall
    // outside it and log one warning. The odd status is still sent unchanged.
    const Case kCases[] = {
        {503, {}},
        {500, {}},
        {599, {}},
        {404, {"WARN ServerErrorData created with invalid HTTP code: 404"}},
        {600, {"WARN ServerErrorData created with invalid HTTP code: 600"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.status);
        // The constructor takes no logger, so its warning goes to the root logger. The recorder
        // must therefore be in place before the error is built, and a new one per case keeps lines
        // from carrying over.
        ScopedRootLogger root;
        const ServerErrorData error(c.status, "Unknown device EUI");
        const auto response = error.ToResponse();
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.contentType, "application/json");
        EXPECT_EQ(Json(response.body),
                  (nlohmann::json{{"code", c.status}, {"message", "Unknown device EUI"}}));
        EXPECT_EQ(root.logger->plainLines(), c.wantLines);
    }
}

TEST(RebootStatusText, Table) {
    EXPECT_EQ(RebootStatus::ToString(RebootStatus::NotNeeded), "notNeeded");
    EXPECT_EQ(RebootStatus::ToString(RebootStatus::Needed), "needed");
    EXPECT_EQ(RebootStatus::ToString(RebootStatus::InProgress), "inProgress");
    // Values outside the three states, above or below, give an empty text.
    EXPECT_EQ(RebootStatus::ToString(3), "");
    EXPECT_EQ(RebootStatus::ToString(-1), "");
}

TEST(PasswordChange, Table) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::pair<std::string, std::string>> want;
        Lines wantLines;
    };
    // Empty passwords are accepted and surrounding blanks and tabs are kept, since trimming would
    // change the password. A missing key, a value that is not a string, or a body that is not an
    // object gives no result and exactly one warning.
    const Case kCases[] = {
        {"both",
         R"({"currentPassword": "Old-Secret-1", "newPassword": "New-Secret-2"})",
         std::pair<std::string, std::string>{"Old-Secret-1", "New-Secret-2"},
         {}},
        {"both empty",
         R"({"currentPassword": "", "newPassword": ""})",
         std::pair<std::string, std::string>{"", ""},
         {}},
        {"kept as given",
         R"({"currentPassword": " Old-Secret-1 ", "newPassword": "New-Secret-2\t"})",
         std::pair<std::string, std::string>{" Old-Secret-1 ", "New-Secret-2\t"},
         {}},
        {"only current",
         R"({"currentPassword": "Old-Secret-1"})",
         std::nullopt,
         {"WARN Missing required field: newPassword"}},
        {"only new",
         R"({"newPassword": "New-Secret-2"})",
         std::nullopt,
         {"WARN Missing required field: currentPassword"}},
        {"current is a number",
         R"({"currentPassword": 12345, "newPassword": "New-Secret-2"})",
         std::nullopt,
         {"WARN Error parsing JSON for PwdUpdateData: value is not string"}},
        {"new is an object",
         R"({"currentPassword": "Old-Secret-1", "newPassword": {"x": "New-Secret-2"}})",
         std::nullopt,
         {"WARN Error parsing JSON for PwdUpdateData: value is not string"}},
        {"a bare string",
         R"("Old-Secret-1")",
         std::nullopt,
         {"WARN Error parsing JSON for PwdUpdateData: value is not a container"}},
        {"not JSON",
         R"({"currentPassword": "Old-Secret-1", )",
         std::nullopt,
         {"WARN Error parsing JSON for PwdUpdateData: invalid json object"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        const auto data = PwdUpdateData::FromJsonObject(Body(c.body), log);
        // Stops the test on a mismatch, because the lines below read c.want whenever data is set.
        ASSERT_EQ(data.has_value(), c.want.has_value());
        if (data) {
            EXPECT_EQ(data->currentPassword(), c.want->first);
            EXPECT_EQ(data->newPassword(), c.want->second);
        }
        EXPECT_EQ(log.plainLines(), c.wantLines);
        // The whole log is searched, not just the lines compared above. The texts are the common
        // parts of the passwords in the table plus the number sent in place of one, so a parser
        // message that quotes its input fails here.
        for (const char* secret : {"Old-Secret", "New-Secret", "12345"}) {
            EXPECT_EQ(log.all().find(secret), std::string::npos) << secret;
        }
    }
}

}  // namespace
