#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/ChildProcess.h"
#include "testing/MosquittoBroker.h"
#include "testing/NetnsPair.h"
#include "testing/RecordingLogger.h"
#include "testing/TempRoot.h"
#include "testing/bridge/BridgeStack.h"
#include "tools/chirpstack-standin/ChirpStackStandIn.h"

namespace qim::bacnetgate::testing {

// Moves the calling thread into the named network namespace; the threads and programs it starts later
// are born there. False (after a line on standard error) when the namespace cannot be entered.
bool EnterNetworkNamespace(const std::string& name);

// The test profiles: a mapping file of the test data folder and the name the profile gets in ChirpStack.
struct TestProfile {
    std::string name;
    std::string mappingFile;  // relative to the test data folder
    bool ownBrand = true;
};
// An own-brand profile whose mapping gives every one of the eight object types, a split 32-bit
// accumulator and "minutesSinceLastRx"; a third-party profile with fewer objects.
const TestProfile& OwnBrandProfile();
const TestProfile& ThirdPartyProfile();
// A mapping of `registers` Analog Inputs and one configuration Analog Value, for the load runs.
std::string AnalogInputsMapping(int registers);

// @bacnet-js/client in the client's namespace, one JSON request a line (bacnet_driver.js).
class BacnetJsDriver {
public:
    BacnetJsDriver(const ::qim::testing::NetnsPair& pair, uint16_t ownPort);
    bool ok() const { return ok_; }
    // The answer to one request (its "id" is set here): {"ok": ..., "result"|"error": ...}; an answer
    // with ok false and the error "no answer" when none came within the limit.
    nlohmann::json call(nlohmann::json request, std::chrono::milliseconds limit = std::chrono::seconds(15));
    // Sends a request without waiting; take its answer later with answer(id).
    int send(nlohmann::json request);
    nlohmann::json answer(int id, std::chrono::milliseconds limit = std::chrono::seconds(15));

private:
    std::unique_ptr<::qim::testing::ChildProcess> node_;
    std::map<int, nlohmann::json> early_;
    int next_ = 1;
    bool ok_ = false;
};

// The real bacnet-gate and core-gate in the server's side of a namespace pair, as on the appliance: a
// broker and the stand-in ChirpStack on that namespace's loopback, the register store under a temporary
// root, sensors made through this process's own bridge core, every BACnet frame on end0 captured.
// The calling thread stays in the server's namespace (see EnterNetworkNamespace): one rig per process.
class GateNetnsRig {
public:
    static constexpr const char* kToken = "bacnet-gate-netns-token-Vq8";
    static constexpr uint16_t kPort = 47808;
    static constexpr uint32_t kGatewayInstance = 10000;
    static constexpr uint16_t kGatewayNetwork = 1;
    static constexpr uint16_t kVirtualNetwork = 2;

    enum class Mode { Object, Device };
    // verbosity: the programs' console level (1 DEBUG for the tests, 2 INFO for the load runs).
    explicit GateNetnsRig(Mode mode, std::string tag = "bgt", int verbosity = 1);
    ~GateNetnsRig();
    GateNetnsRig(const GateNetnsRig&) = delete;
    GateNetnsRig& operator=(const GateNetnsRig&) = delete;

    // Empty when the rig is ready; otherwise why not.
    const std::string& failure() const { return failure_; }
    const ::qim::testing::NetnsPair& pair() const { return *pair_; }

    // One configuration item, for the programs started afterwards.
    bool setSetting(const std::string& key, int value);
    // The profile in ChirpStack; its id.
    std::string addProfile(const TestProfile& profile);
    std::string addProfile(const std::string& name, const std::string& mapping, bool ownBrand);
    // A sensor created through the bridge core (ChirpStack device, keys and register rows, then
    // "bridge/sensors/created"); its tags "LOCATION" = location when one is given.
    bool createSensor(const std::string& devEui, const std::string& profileId,
                      const std::optional<std::string>& location = std::nullopt);
    bool setLocation(const std::string& devEui, const std::optional<std::string>& location);
    bool renameProfile(const std::string& profileId, const std::string& name);
    bool deleteSensor(const std::string& devEui);

    bool startCoreGate();
    // Until the program has started and, in device mode unless told not to, made the known sensors'
    // devices. Another build of the program may be given (a benchmark's reference).
    bool startGate(std::chrono::milliseconds limit = std::chrono::seconds(60), bool untilSensorsLoaded = true,
                   const std::string& program = BACNET_GATE_BIN);
    bool startCapture();
    // Ends the capture; the frames that tshark marks malformed or in error, one a line.
    std::string stopCaptureAndFindMalformed();
    // tshark's decoding of the capture with a display filter, one line per frame.
    std::string decoded(const std::string& filter) const;

    // One uplink as ChirpStack publishes it, the decoded object given as JSON text.
    bool publishUplink(const std::string& devEui, const std::string& decodedJson, int rssi = -70);
    // The stored value of a sensor's register (by its codec key) as text, or nothing.
    std::optional<std::string> storedValue(const std::string& devEui, const std::string& codecKey) const;

    std::string gateOutput() const { return gate_ ? gate_->output() : std::string(); }
    // The running bacnet-gate, none before startGate.
    ::qim::testing::ChildProcess* gateProcess() { return gate_.get(); }
    std::string coreGateOutput() const { return coreGate_ ? coreGate_->output() : std::string(); }
    // The running core-gate, none before startCoreGate.
    ::qim::testing::ChildProcess* coreGateProcess() { return coreGate_.get(); }
    std::string logs() const { return logs_.sink->all(); }

    ::qim::testing::ChirpStackStandIn& standIn() { return *standIn_; }
    ::qim::testing::BridgeStack& bridge() { return *bridge_; }
    ::qim::testing::MosquittoBroker& broker() { return *broker_; }
    const ::qim::testing::TempRoot& root() const { return *root_; }

private:
    bool fail(const std::string& why);

    std::string failure_;
    // Whether the program's start logs the end of its sensors' load (device mode, INFO lines shown).
    bool startLoadsSensors_ = false;
    ::qim::testing::RecordingLoggerManager logs_;
    std::unique_ptr<::qim::testing::NetnsPair> pair_;
    std::unique_ptr<::qim::testing::TempRoot> root_;
    std::unique_ptr<::qim::testing::MosquittoBroker> broker_;
    std::unique_ptr<::qim::testing::ChirpStackStandIn> standIn_;
    std::unique_ptr<::qim::testing::BridgeStack> bridge_;
    std::unique_ptr<::qim::testing::ChildProcess> coreGate_;
    std::unique_ptr<::qim::testing::ChildProcess> gate_;
    std::unique_ptr<::qim::testing::ChildProcess> capture_;
    std::filesystem::path pcap_;
};

}  // namespace qim::bacnetgate::testing
