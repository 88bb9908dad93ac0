#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/core/ChirpStackManager.h"
#include "bridge/core/ChirpStackSettings.h"
#include "foundation/logger/LoggerManager.h"
#include "testing/CapturedOutput.h"
#include "testing/TempRoot.h"
#include "tools/chirpstack-standin/ChirpStackStandIn.h"

namespace qim::bridge::core::testing {

// An API token that no other text of a test run contains, not even in part.
inline constexpr const char* kToken = "Zq7vK2mXw9Lp4Rt8Yb3Hc6Jd1Fg5Ns0";
// The sensor the tests create.
inline constexpr const char* kEui = "0102030405060708";

// True when no piece of the token of at least 6 characters appears in the text.
bool ContainsNoPartOf(const std::string& text, const std::string& secret);

// A stand-in ChirpStack with one tenant, a temporary root (for the lock files) and the program's logger
// at TRACE, its whole output captured.
class ChirpStackTest : public ::testing::Test {
protected:
    ChirpStackTest();
    ChirpStackTest(const ChirpStackTest&) = delete;
    ChirpStackTest& operator=(const ChirpStackTest&) = delete;
    ~ChirpStackTest() override;
    void SetUp() override;

    ChirpStackSettings settings(int callTimeoutMs = kDefaultChirpStackCallTimeoutMs) const;
    // A connection already initialised on the stand-in.
    ChirpStackManager& connect(int callTimeoutMs = kDefaultChirpStackCallTimeoutMs);

    std::string addApplication(const std::string& name);
    std::string addProfile(const std::string& name, const std::map<std::string, std::string>& tags = {});
    void addDevice(const std::string& devEui, const std::string& profileId, const std::string& applicationId);

    // Everything the process wrote since the test began; ends the capture.
    const std::string& output();
    // Every call the stand-in received carried exactly one authorization value, "Bearer " + token.
    void expectEveryCallAuthorized();

    std::unique_ptr<qim::testing::CapturedOutput> captured_;
    std::optional<std::string> output_;
    qim::testing::TempRoot root_;
    logger::LoggerManager loggers_{4};
    qim::testing::ChirpStackStandIn standIn_{kToken};
    std::string tenantId_;
    std::vector<std::unique_ptr<ChirpStackManager>> connections_;
};

}  // namespace qim::bridge::core::testing
