// The connection's start against the stand-in ChirpStack over loopback: tenant and application, the
// token on every call, and each way the start can fail.
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include "api/application.grpc.pb.h"
#include "api/tenant.grpc.pb.h"
#include "bridge/core/ChirpStackManager.h"
#include "bridge/core/DeviceApi.h"
#include "bridge/core/tests/ChirpStackFixture.h"
#include "foundation/base/Constants.h"
#include "foundation/conf/ConfManager.h"
#include "testing/ChildProcess.h"
#include "testing/LoopbackPort.h"

namespace qim::bridge::core::testing {
namespace {

using std::chrono::milliseconds;

constexpr const char* kTenantList = "/api.TenantService/List";
constexpr const char* kAppList = "/api.ApplicationService/List";
constexpr const char* kAppCreate = "/api.ApplicationService/Create";

// Runs the start and turns its outcome into text: the exception's message, or an empty string if
// it succeeded. Exceptions other than std::runtime_error pass through and fail the test.
std::string StartError(ChirpStackManager& connection) {
    try {
        connection.init();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST_F(ChirpStackTest, CreatesTheMissingApplicationOnceAndFindsItAfterwards) {
    ChirpStackManager& first = connect();
    EXPECT_EQ(first.getTenantId(), tenantId_);
    const auto apps = standIn_.applications();
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].name(), "KESTO LoRaWAN Application");
    EXPECT_EQ(apps[0].description(), "Auto-created from KESTO LoRaWAN");
    EXPECT_EQ(apps[0].tenant_id(), tenantId_);
    EXPECT_EQ(first.getApplicationId(), apps[0].id());

    ChirpStackManager& second = connect();
    EXPECT_EQ(second.getApplicationId(), apps[0].id());
    EXPECT_EQ(standIn_.callCount(kAppCreate), 1u);
    EXPECT_EQ(standIn_.applications().size(), 1u);

    const auto lists = standIn_.calls(kAppList);
    ASSERT_FALSE(lists.empty());
    const auto* request = lists[0].requestAs<api::ListApplicationsRequest>();
    ASSERT_NE(request, nullptr);
    // One result is enough, since the response also carries the total count, from which the start
    // can tell whether there are others.
    EXPECT_EQ(request->limit(), 1u);
    EXPECT_EQ(request->tenant_id(), tenantId_);
    expectEveryCallAuthorized();

    const std::string& log = output();
    EXPECT_NE(log.find("[DEBUG] [chirp] Will connect to ChirpStack gRPC at " + standIn_.target()),
              std::string::npos);
    // Only the first eight characters of the tenant's id are logged.
    EXPECT_NE(log.find("[DEBUG] [chirp] Will connect to ChirpStack gRPC with Tenant ID " +
                       tenantId_.substr(0, 8) + "...\n"),
              std::string::npos);
    EXPECT_TRUE(ContainsNoPartOf(log, kToken));
}

// Several tenants or applications do not stop the start. It takes the first one listed, logs an
// ERROR for the tenants and a WARN for the applications, and creates nothing.
TEST_F(ChirpStackTest, UsesTheFirstOfSeveralTenantsAndApplications) {
    // ChirpStack lists tenants by name: "ChirpStack" comes first.
    api::Tenant other;
    other.set_name("other");
    standIn_.addTenant(other);
    // The same message added a second time makes another tenant, which with the fixture's own
    // gives the 3 in the log line.
    standIn_.addTenant(other);
    addApplication("one");
    addApplication("two");

    ChirpStackManager& connection = connect();
    EXPECT_EQ(connection.getTenantId(), tenantId_);
    EXPECT_EQ(standIn_.callCount(kAppCreate), 0u);
    const std::string& log = output();
    EXPECT_NE(log.find("[ERROR] [chirp] 3 ChirpStack Tenant exists. This should not happen.\n"),
              std::string::npos);
    EXPECT_NE(log.find("[WARN] [chirp] More han one ChirpStack Application exists for Tenant "),
              std::string::npos);
}

// Two real processes are needed here, because the lock between programs is a file under the test's
// root and threads of one process would not show that it works across processes.
TEST_F(ChirpStackTest, TwoProgramsStartingTogetherCreateOneApplication) {
    // Both programs list before either has created: the lock and the second listing keep it to one.
    standIn_.injectDelay(kAppList, milliseconds(300));
    // The helper program is given the target and the token, and prints either "application " with
    // the id it ended up with or "failed " with a reason.
    qim::testing::ChildProcess a({BRIDGE_CORE_TEST_CHIRP_START, standIn_.target(), kToken});
    qim::testing::ChildProcess b({BRIDGE_CORE_TEST_CHIRP_START, standIn_.target(), kToken});
    // Returns the helper's first result line and skips its other output. A helper that prints none
    // within the time gives "no result", which fails the comparison below instead of hanging the
    // test.
    const auto resultOf = [](qim::testing::ChildProcess& child) {
        for (const auto& line : child.drain(std::chrono::seconds(20))) {
            if (line.rfind("application ", 0) == 0 || line.rfind("failed ", 0) == 0) {
                return line;
            }
        }
        return std::string("no result");
    };
    const std::string ra = resultOf(a);
    const std::string rb = resultOf(b);
    const auto apps = standIn_.applications();
    ASSERT_EQ(apps.size(), 1u);
    // Both must report the same id, also the program that came second and had to take over the
    // other's application.
    EXPECT_EQ(ra, "application " + apps[0].id());
    EXPECT_EQ(rb, "application " + apps[0].id());
    EXPECT_EQ(standIn_.callCount(kAppCreate), 1u);
    expectEveryCallAuthorized();
}

// The same race inside one process. A file lock that belongs to the process would not keep two of
// its threads apart, so this case can fail even when the one with two programs passes.
TEST_F(ChirpStackTest, TwoConnectionsOfOneProgramStartingTogetherCreateOneApplication) {
    // Holds each listing for 300 ms, so that the second start begins while the first is still
    // waiting for its answer.
    standIn_.injectDelay(kAppList, milliseconds(300));
    ChirpStackManager a(loggers_, settings());
    ChirpStackManager b(loggers_, settings());
    std::string otherError;
    // The thread only stores its result, and the main thread checks it after join(). Reading
    // otherError before the join would be a data race.
    std::thread other([&a, &otherError] { otherError = StartError(a); });
    EXPECT_EQ(StartError(b), "");
    other.join();
    EXPECT_EQ(otherError, "");
    const auto apps = standIn_.applications();
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(a.getApplicationId(), apps[0].id());
    EXPECT_EQ(b.getApplicationId(), apps[0].id());
    EXPECT_EQ(standIn_.callCount(kAppCreate), 1u);
}

// One way for the start to fail, with the exception and the log lines it must give.
struct StartFailure {
    const char* name;
    std::function<void(ChirpStackTest&, ChirpStackSettings&, qim::testing::ChirpStackStandIn&)> arrange;
    // Compared as a whole with the exception's message, while the log lines below are only
    // searched for.
    std::string exception;
    std::vector<std::string> lines;  // each must appear in the log
};

// Each row breaks one step of the start, in the order the start takes them: settings, tenant
// listing, application listing, application creation. The exception names the step, and the gRPC
// status goes to the log. A server that is not there (14) and one that never answers (4) give the
// same exception, but a refused token (16) gives another.
TEST_F(ChirpStackTest, StartFailuresAreReportedAndThrown) {
    output();  // ends the test's own capture, so that each case can capture its part
    const qim::testing::LoopbackPort closed;  // nothing listens there
    const int closedPort = closed.port();
    const std::vector<StartFailure> cases = {
        {"uri missing",
         [](auto&, auto& s, auto&) { s.uri.reset(); },
         "ChirpStack gRPC URI is not set.",
         {"[FATAL] [chirp] ChirpStack gRPC URI is not set."}},
        {"uri empty",
         [](auto&, auto& s, auto&) { s.uri = ""; },
         "ChirpStack gRPC URI is not set.",
         {"[FATAL] [chirp] ChirpStack gRPC URI is not set."}},
        {"token empty",
         [](auto&, auto& s, auto&) { s.apiToken.clear(); },
         "ChirpStack API token is not set.",
         {"[FATAL] [chirp] ChirpStack API token is not set."}},
        {"no tenant",
         [](auto&, auto&, auto& standIn) { standIn.reset(); },
         "ChirpStack Tenant ID not set",
         {"[FATAL] [chirp] ChirpStack Tenant ID is not set. It should have been created along with the API "
          "token."}},
        {"server not listening",
         [closedPort](auto&, auto& s, auto&) { s.uri = "127.0.0.1:" + std::to_string(closedPort); },
         "ChirpStack could not be reached",
         {"[FATAL] [chirp] ChirpStack could not be reached at 127.0.0.1:" + std::to_string(closedPort) +
          " [gRPC status: 14]: "}},
        {"server never answers",
         [](auto&, auto& s, auto& standIn) {
             // The call may last 200 ms and the answer takes 3000 ms, so the start ends with
             // DEADLINE_EXCEEDED, which is gRPC status 4.
             s.callTimeoutMs = 200;
             standIn.injectDelay(kTenantList, milliseconds(3000));
         },
         "ChirpStack could not be reached",
         {"[FATAL] [chirp] ChirpStack could not be reached at ", " [gRPC status: 4]"}},
        {"token refused",
         [](auto&, auto& s, auto&) { s.apiToken = "another-token"; },
         "ChirpStack tenant listing failed",
         {"[FATAL] [chirp] ChirpStack refused to list its tenants [gRPC status: 16]"}},
        {"application listing fails",
         [](auto&, auto&, auto& standIn) {
             standIn.injectStatus(kAppList, grpc::StatusCode::UNAVAILABLE, "down");
         },
         "ChirpStack Application listing failed",
         {"could not be listed [gRPC status: 14]: down"}},
        {"application creation refused",
         [](auto&, auto&, auto& standIn) {
             standIn.injectStatus(kAppCreate, grpc::StatusCode::INTERNAL, "no");
         },
         "ChirpStack Application creation failed",
         {"[FATAL] [chirp] Failed to create ChirpStack Application. [gRPC status: 13]: no"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standIn_.reset();
        api::Tenant tenant;
        tenant.set_name("ChirpStack");
        tenantId_ = standIn_.addTenant(tenant);
        // Made anew for each row, so a changed URI, token or timeout does not reach the next one.
        ChirpStackSettings s = settings();
        c.arrange(*this, s, standIn_);
        qim::testing::CapturedOutput capture;
        {
            // The connection is destroyed before the capture is read, so the row's log also covers
            // its end.
            ChirpStackManager connection(loggers_, s);
            EXPECT_EQ(StartError(connection), c.exception);
        }
        const std::string log = capture.allText();
        for (const auto& line : c.lines) {
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        }
        // One failure, one fatal line: a failed listing is not reported as a missing tenant too, nor by
        // the listing's own failure line.
        const auto firstFatal = log.find("[FATAL] ");
        // The search starts behind the first match, so a hit here would be a second fatal line.
        EXPECT_EQ(log.find("[FATAL] ", firstFatal + 1), std::string::npos) << log;
        EXPECT_EQ(log.find("Failed to get tenants"), std::string::npos) << log;
        EXPECT_EQ(log.find("Failed to get applications"), std::string::npos) << log;
        EXPECT_EQ(log.find("Failed to create application"), std::string::npos) << log;
        // The last check concerns only the failed listing. The start must not take "could not be
        // listed" for "there is none", or it would create a second application beside one that
        // exists.
        if (c.exception != "ChirpStack Application listing failed") {
            continue;
        }
        EXPECT_EQ(standIn_.callCount(kAppCreate), 0u);
    }
}

// A server that counts items it does not list, as a listing racing with deletions may answer.
class CountedButEmptyServer : public api::TenantService::Service, public api::ApplicationService::Service {
public:
    // Picks the step at which the start meets an empty page: false at the tenants, true at the
    // applications.
    bool tenantListed = true;

    // Counts two tenants but lists one or none. The overload below does the same for applications;
    // the request type decides which service a List belongs to.
    grpc::Status List(grpc::ServerContext*, const api::ListTenantsRequest*,
                      api::ListTenantsResponse* resp) override {
        resp->set_total_count(2);
        if (tenantListed) {
            resp->add_result()->set_id("5f7e0a6c-0c0e-4c59-9a63-2b1f5b8f1d11");
        }
        return grpc::Status::OK;
    }
    grpc::Status List(grpc::ServerContext*, const api::ListApplicationsRequest*,
                      api::ListApplicationsResponse* resp) override {
        // Counts one application and lists none, so code that trusted the count and read the first
        // result would reach past the end of the page.
        resp->set_total_count(1);
        return grpc::Status::OK;
    }
};

// The two cases end differently. A tenant page without entries counts as having no tenant, and an
// application page without entries as a failed listing. The latter must not lead to a creation,
// since the count says that an application exists.
TEST_F(ChirpStackTest, ACountWithAnEmptyPageFailsTheStartWithoutCrashing) {
    output();  // ends the test's own capture, so that each case can capture its part
    for (const bool tenantListed : {false, true}) {
        SCOPED_TRACE(tenantListed ? "applications counted, none listed" : "tenants counted, none listed");
        // Declared before the server, which keeps only a pointer to it, so the service is still
        // there when the server goes.
        CountedButEmptyServer service;
        service.tenantListed = tenantListed;
        int port = 0;
        grpc::ServerBuilder builder;
        // Port 0 lets the system choose a free port, which is written to the variable once the
        // server has started.
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
        // The class inherits grpc::Service twice, once through each service, so a plain pointer to
        // it would be ambiguous. The cast names the service to register.
        builder.RegisterService(static_cast<api::TenantService::Service*>(&service));
        builder.RegisterService(static_cast<api::ApplicationService::Service*>(&service));
        auto server = builder.BuildAndStart();
        ASSERT_NE(server, nullptr);
        ChirpStackSettings s = settings();
        s.uri = "127.0.0.1:" + std::to_string(port);
        qim::testing::CapturedOutput capture;
        {
            ChirpStackManager connection(loggers_, s);
            EXPECT_EQ(StartError(connection), tenantListed ? "ChirpStack Application listing failed"
                                                           : "ChirpStack Tenant ID not set");
        }
        const std::string log = capture.allText();
        // The tenant's id appears shortened to eight characters. The missing tenant is first an
        // ERROR line about the count, while the application case is FATAL at once.
        EXPECT_NE(log.find(tenantListed
                               ? "[FATAL] [chirp] ChirpStack counted 1 Application(s) for Tenant 5f7e0a6c..."
                               : "[ERROR] [chirp] ChirpStack counted 2 Tenant(s) but listed none."),
                  std::string::npos)
            << log;
        server->Shutdown();
    }
}

// Builds connections from the configuration store and not from a settings struct. The call timeout
// is 15000 ms until the store says otherwise, and a connection takes it over when it is
// constructed, so the new value shows on the second connection.
TEST_F(ChirpStackTest, SettingsComeFromTheConfiguration) {
    foundation::ConfManager conf(loggers_);
    ASSERT_TRUE(conf.init());
    ASSERT_TRUE(conf.db().setValue<std::string>("chirpstack.grpc.uri", standIn_.target()));
    ASSERT_TRUE(conf.db().setValue<std::string>("chirpstack.api.token", kToken));
    {
        ChirpStackManager connection(loggers_, conf);
        EXPECT_EQ(connection.getCallTimeout(), milliseconds(15000));
        connection.init();
        EXPECT_FALSE(connection.getApplicationId().empty());
    }
    {
        // Writes to the database file directly, past the ConfManager. The block closes this second
        // handle before the next connection reads the configuration.
        SQLite::Database file(foundation::constants::ConfDbFolder() + "/configuration.db",
                              SQLite::OPEN_READWRITE);
        // An UPDATE changes only a row that exists, so reading 300 below also shows that the store
        // already held the timeout under this key.
        file.exec("UPDATE settings SET value = 300 WHERE key = 'chirpstack.grpc.timeout-ms'");
    }
    ChirpStackManager connection(loggers_, conf);
    const milliseconds configured = connection.getCallTimeout();
    EXPECT_EQ(configured, milliseconds(300));
    // The start's own calls with the ordinary deadline, which a busy machine cannot meet by chance; the
    // hung call with the configured one.
    connection.setCallTimeoutForTesting(milliseconds(kDefaultChirpStackCallTimeoutMs));
    connection.init();
    connection.setCallTimeoutForTesting(configured);
    // The answer would take 5000 ms against the configured 300 ms, so the status tells whether the
    // configured value really limits a call.
    standIn_.injectDelay("/api.DeviceService/Get", milliseconds(5000));
    EXPECT_EQ(connection.getDeviceApi().getDevice("0102030405060708").second,
              grpc::StatusCode::DEADLINE_EXCEEDED);
    expectEveryCallAuthorized();
    const std::string& log = output();
    EXPECT_TRUE(ContainsNoPartOf(log, kToken));
}

// With the row gone, the connection has no URI to fall back on. The start must fail with the same
// message as for settings without a URI.
TEST_F(ChirpStackTest, AMissingUriInTheConfigurationFailsTheStart) {
    foundation::ConfManager conf(loggers_);
    ASSERT_TRUE(conf.init());
    {
        SQLite::Database file(foundation::constants::ConfDbFolder() + "/configuration.db",
                              SQLite::OPEN_READWRITE);
        file.exec("DELETE FROM settings WHERE key = 'chirpstack.grpc.uri'");
    }
    // The token is set so that the URI is the only thing missing.
    ASSERT_TRUE(conf.db().setValue<std::string>("chirpstack.api.token", kToken));
    ChirpStackManager connection(loggers_, conf);
    EXPECT_EQ(StartError(connection), "ChirpStack gRPC URI is not set.");
}

// Asking for the instance before it is created throws. The second creation returns false and logs
// a WARN, and the first instance stays in place. The fixture's destructor removes it again, so the
// order of the tests does not matter.
TEST_F(ChirpStackTest, TheProgramInstanceIsCreatedOnce) {
    EXPECT_THROW(ChirpStackManager::GetInstance(), std::runtime_error);
    EXPECT_TRUE(ChirpStackManager::CreateInstance(loggers_, settings()));
    EXPECT_FALSE(ChirpStackManager::CreateInstance(loggers_, settings()));
    // The instance is started apart from its creation, and here through GetInstance(), as other
    // code would reach it.
    ChirpStackManager::GetInstance().init();
    EXPECT_FALSE(ChirpStackManager::GetInstance().getApplicationId().empty());
    const std::string& log = output();
    EXPECT_NE(log.find("ChirpStackManager instance not created, call CreateInstance() first.\n"),
              std::string::npos);
    EXPECT_NE(log.find("[WARN] ChirpStackManager instance already created, creation rejected.\n"),
              std::string::npos);
}

// The start has already used the channel, so it is ready even with a wait of 0. The state is asked
// for three times, but its line may appear only once, or code that polls the state would fill the
// log.
TEST_F(ChirpStackTest, ChannelStateIsReportedOnlyWhenItChanges) {
    ChirpStackManager& connection = connect();
    EXPECT_TRUE(connection.waitReady(0));
    EXPECT_TRUE(connection.isReady(false));
    EXPECT_TRUE(connection.waitReady(2000));
    const std::string& log = output();
    const std::string line = "[DEBUG] [chirp] gRPC connectivity state of ChirpStack gRPC channel is ready\n";
    const auto first = log.find(line);
    ASSERT_NE(first, std::string::npos);
    // Searches on from behind the first match, so a hit would be a repeated report.
    EXPECT_EQ(log.find(line, first + 1), std::string::npos);
    EXPECT_NE(log.find("[DEBUG] [chirp] ChirpStack gRPC channel is ready after "), std::string::npos);
}

// Asks first without waiting, then with up to 1500 ms. Both must return false: an unreachable
// server is an answer here, not an exception as it is for init().
TEST_F(ChirpStackTest, WaitReadyGivesUpOnAServerThatIsNotThere) {
    ChirpStackSettings s = settings();
    // The start fails (nothing listens), yet the channel exists and can be asked for its state.
    const qim::testing::LoopbackPort closed;  // nothing listens there
    s.uri = "127.0.0.1:" + std::to_string(closed.port());
    ChirpStackManager connection(loggers_, s);
    EXPECT_FALSE(StartError(connection).empty());
    EXPECT_FALSE(connection.waitReady(0));
    EXPECT_FALSE(connection.waitReady(1500));
    EXPECT_NE(output().find("[DEBUG] [chirp] ChirpStack gRPC channel is not ready after "),
              std::string::npos);
}

}  // namespace
}  // namespace qim::bridge::core::testing
