#include "bridge/core/tests/ChirpStackFixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>

namespace qim::bridge::core::testing {

// Slides a window of six characters over the secret, so a 32-character key is tried as 27 pieces.
// A secret shorter than six characters has no piece and gives true.
bool ContainsNoPartOf(const std::string& text, const std::string& secret) {
    constexpr size_t kPiece = 6;
    for (size_t i = 0; i + kPiece <= secret.size(); ++i) {
        if (text.find(secret.substr(i, kPiece)) != std::string::npos) {
            return false;
        }
    }
    return true;
}

ChirpStackTest::ChirpStackTest() : captured_(std::make_unique<qim::testing::CapturedOutput>()) {}

ChirpStackTest::~ChirpStackTest() {
    connections_.clear();
    standIn_.stop();
    ChirpStackManager::ResetInstanceForTesting();
    if (HasFailure()) {
        // The failure messages were captured with the log; show both.
        std::cerr << output() << std::endl;
    }
}

void ChirpStackTest::SetUp() {
    loggers_.init();
    loggers_.setDefaultVerbosity(0);
    ASSERT_TRUE(standIn_.start());
    // A connection's start fails without a tenant, so one is added before a test can connect.
    api::Tenant tenant;
    tenant.set_name("ChirpStack");
    tenantId_ = standIn_.addTenant(tenant);
}

ChirpStackSettings ChirpStackTest::settings(int callTimeoutMs) const {
    ChirpStackSettings s;
    s.uri = standIn_.target();
    s.apiToken = kToken;
    s.callTimeoutMs = callTimeoutMs;
    return s;
}

ChirpStackManager& ChirpStackTest::connect(int callTimeoutMs) {
    // Stored before init(), which throws if the start fails; the fixture then still owns the
    // connection.
    connections_.push_back(std::make_unique<ChirpStackManager>(loggers_, settings(callTimeoutMs)));
    connections_.back()->init();
    return *connections_.back();
}

std::string ChirpStackTest::addApplication(const std::string& name) {
    api::Application app;
    app.set_name(name);
    app.set_tenant_id(tenantId_);
    return standIn_.addApplication(app);
}

std::string ChirpStackTest::addProfile(const std::string& name,
                                       const std::map<std::string, std::string>& tags) {
    api::DeviceProfile profile;
    profile.set_name(name);
    profile.set_tenant_id(tenantId_);
    profile.set_description("{\"mapping\":1}");
    profile.set_payload_codec_runtime(api::JS);
    profile.set_payload_codec_script("function decodeUplink(input) { return {data: {}}; }");
    for (const auto& [k, v] : tags) {
        (*profile.mutable_tags())[k] = v;
    }
    return standIn_.addDeviceProfile(profile);
}

void ChirpStackTest::addDevice(const std::string& devEui, const std::string& profileId,
                               const std::string& applicationId) {
    api::Device device;
    device.set_dev_eui(devEui);
    device.set_name("sensor " + devEui);
    device.set_application_id(applicationId);
    device.set_device_profile_id(profileId);
    standIn_.addDevice(device);
}

// The first call ends the capture and keeps the text, and later calls return the same text. What
// is logged in between is not in it.
const std::string& ChirpStackTest::output() {
    if (!output_) {
        output_ = captured_->allText();
    }
    return *output_;
}

void ChirpStackTest::expectEveryCallAuthorized() {
    const auto journal = standIn_.journal();
    // Without this, a test that made no calls would pass.
    ASSERT_FALSE(journal.empty());
    const std::string want = std::string("Bearer ") + kToken;
    for (const auto& call : journal) {
        SCOPED_TRACE(call.method);
        // Exactly one, from the channel's interceptor.
        EXPECT_EQ(call.authorization, std::vector<std::string>{want});
    }
}

}  // namespace qim::bridge::core::testing
