#include "apps/bacnet-gate/tests/program/GateNetnsRig.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <google/protobuf/util/json_util.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "foundation/base/Constants.h"
#include "foundation/conf/ConfManager.h"
#include "foundation/logger/LogLevel.h"
#include "integration/integration.pb.h"
#include "testing/WaitFor.h"

namespace qim::bacnetgate::testing {

using namespace std::chrono_literals;
using ::qim::testing::ChildProcess;
using ::qim::testing::NetnsPair;
using ::qim::testing::waitFor;

namespace {

// A file that cannot be opened gives an empty string, not an error, so a wrong mapping path shows
// up later as an empty mapping.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The pinned client of package.json, installed once into the build tree; a lock file keeps tests that
// run in parallel from installing it at the same time. Runs before the namespaces exist: npm needs
// the registry.
bool EnsureBacnetJs() {
    const std::filesystem::path dir = GATE_NPM_DIR;
    const std::filesystem::path package = std::filesystem::path(GATE_TEST_DATA) / "package.json";
    std::filesystem::create_directories(dir);
    // O_CLOEXEC keeps npm from inheriting the descriptor; an inherited copy would hold the lock
    // for as long as that child lives.
    const int lock = ::open((dir / ".install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        return false;
    }
    // Checked under the lock, so a process that had to wait finds the finished install and skips
    // its own. Comparing the whole package.json makes a changed pin trigger a new install.
    bool ok = std::filesystem::exists(dir / "node_modules/@bacnet-js/client/package.json") &&
              ReadFile(dir / "package.json") == ReadFile(package);
    if (!ok) {
        std::filesystem::copy_file(package, dir / "package.json",
                                   std::filesystem::copy_options::overwrite_existing);
        // The limit of 180 seconds also bounds how long this install can keep other tests waiting
        // at the lock.
        ok = NetnsPair::Run({"timeout", "180", "npm", "--prefix", dir.string(), "install", "--no-audit",
                             "--no-fund", "--loglevel=error"});
    }
    ::close(lock);
    return ok;
}

// ChildProcess starts a program by its path: look it up on the PATH.
std::vector<std::string> OnPath(std::vector<std::string> argv) {
    // argv must hold at least the program name. The first directory with an executable match wins:
    // with PATH "/usr/local/bin:/usr/bin" and tshark only in the second, argv[0] becomes
    // "/usr/bin/tshark". Without a match argv is returned unchanged, and the failure is left to
    // the start of the program.
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const auto candidate = std::filesystem::path(dir) / argv[0];
        if (::access(candidate.c_str(), X_OK) == 0) {
            argv[0] = candidate.string();
            break;
        }
    }
    return argv;
}

// Returns the standard output of a shell command. The exit status is dropped, so an empty result
// can mean no output, a failed command or a pipe that could not be opened. The shell parses the
// text, so quoting is the caller's job.
std::string Slurp(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return out;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    ::pclose(pipe);
    return out;
}

}  // namespace

bool EnterNetworkNamespace(const std::string& name) {
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "cannot open the network namespace %s\n", name.c_str());
        return false;
    }
    // setns moves the calling thread alone; threads that already run stay where they were.
    // CLONE_NEWNET makes the kernel refuse a descriptor of another namespace type. The descriptor
    // can be closed afterwards because the thread itself now keeps its membership.
    const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (!ok) {
        std::fprintf(stderr, "cannot enter the network namespace %s\n", name.c_str());
    }
    return ok;
}

const TestProfile& OwnBrandProfile() {
    static const TestProfile profile{"QO-MULTI-SENSOR", "profiles/own-multi-sensor.json", true};
    return profile;
}

const TestProfile& ThirdPartyProfile() {
    static const TestProfile profile{"TP-ROOM-CONTROLLER", "profiles/third-party-room-controller.json",
                                     false};
    return profile;
}

// Each default equals the register's index, so registers can be told apart: 2 gives "value0" with
// default 0 and "value1" with default 1. The fields are INT16, so the defaults fit up to 32768
// registers, the last being 32767.
std::string AnalogInputsMapping(int registers) {
    nlohmann::json fields = nlohmann::json::array();
    for (int i = 0; i < registers; ++i) {
        fields.push_back({{"name", "value" + std::to_string(i)},
                          {"description", "Value " + std::to_string(i)},
                          {"data_type", "NUMBER"},
                          {"numeric_type", "INT16"},
                          {"access_mode", "R"},
                          {"protocol_specific",
                           {{"modbus", {{"register_type", "input"}}},
                            {"bacnet", {{"object_type", "analogInput"}, {"bacnet_unit_type_id", 62}}}}},
                          {"default_value", i}});
    }
    // The bridge refuses a profile without configuration fields.
    const nlohmann::json config = {
        {{"name", "interval"},
         {"description", "Report interval"},
         {"data_type", "NUMBER"},
         {"numeric_type", "UINT16"},
         {"access_mode", "R/W"},
         {"protocol_specific",
          {{"modbus", {{"register_type", "holding"}}},
           {"bacnet", {{"object_type", "analogValue"}, {"bacnet_unit_type_id", 72}}}}},
         {"default_value", 10}}};
    return nlohmann::json{{"uplink", {{"fields", fields}}},
                          {"lns_metadata", {{"fields", nlohmann::json::array()}}},
                          {"config", {{"fields", config}}}}
        .dump();
}

// NODE_PATH lets the script find modules that are installed in the build tree and not beside it.
// OnPath resolves just the first word of the command; env looks up "node" itself.
BacnetJsDriver::BacnetJsDriver(const NetnsPair& pair, uint16_t ownPort) {
    const std::string driver = std::string(GATE_TEST_DATA) + "/bacnet_driver.js";
    node_ = std::make_unique<ChildProcess>(
        OnPath(pair.inClient({"env", std::string("NODE_PATH=") + GATE_NPM_DIR + "/node_modules", "node",
                              driver, NetnsPair::kServerIp, std::to_string(GateNetnsRig::kPort),
                              NetnsPair::kBroadcast, std::to_string(ownPort)})));
    // Id 0 is the driver's own ready message. It cannot clash with a request, because send numbers
    // from 1.
    ok_ = node_->started() && answer(0, 20s).value("ok", false);
}

// Any "id" the caller put into the request is overwritten; answers are matched by this number
// alone.
int BacnetJsDriver::send(nlohmann::json request) {
    const int id = next_++;
    request["id"] = id;
    node_->writeLine(request.dump());
    return id;
}

// Reads lines until the wanted id turns up and parks each answer in early_. After sending 1 and 2,
// answer(2) may read the line for 1 first, park it, then return 2; a later answer(1) finds the
// parked one without reading. An answer is handed out once: asking again for the same id waits for
// a new line.
nlohmann::json BacnetJsDriver::answer(int id, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (auto it = early_.find(id); it != early_.end()) {
            nlohmann::json found = it->second;
            early_.erase(it);
            return found;
        }
        // The time left is worked out anew for each line, so the limit covers the whole wait and
        // unrelated lines do not extend it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const auto line = left.count() > 0 ? node_->readLine(left) : std::nullopt;
        if (!line) {
            return {{"id", id}, {"ok", false}, {"error", "no answer"}};
        }
        // With exceptions turned off, a line that is not JSON parses to a discarded value, fails
        // is_object() and is skipped.
        const auto parsed = nlohmann::json::parse(*line, nullptr, false);
        if (parsed.is_object() && parsed.contains("id")) {
            early_[parsed["id"].get<int>()] = parsed;
        }
    }
}

nlohmann::json BacnetJsDriver::call(nlohmann::json request, std::chrono::milliseconds limit) {
    return answer(send(std::move(request)), limit);
}

GateNetnsRig::GateNetnsRig(Mode mode, std::string tag, int verbosity)
    : startLoadsSensors_(mode == Mode::Device && verbosity <= foundation::LogLevel::INFO) {
    if (!EnsureBacnetJs()) {
        fail("npm could not install @bacnet-js/client");
        return;
    }
    pair_ = std::make_unique<NetnsPair>(tag);
    if (!pair_->ok() || !EnterNetworkNamespace(pair_->serverNamespace())) {
        fail("no namespace pair (needs root)");
        return;
    }
    root_ = std::make_unique<::qim::testing::TempRoot>();
    broker_ = std::make_unique<::qim::testing::MosquittoBroker>();
    standIn_ = std::make_unique<::qim::testing::ChirpStackStandIn>(kToken);
    if (!broker_->running() || !standIn_->start()) {
        fail("the broker or the stand-in ChirpStack did not start");
        return;
    }
    api::Tenant tenant;
    tenant.set_name("ChirpStack");
    standIn_->addTenant(tenant);
    {
        foundation::ConfManager conf(logs_.manager);
        const auto& db = conf.db();
        // The chain stops at the first write that fails. The two mode settings exclude each other:
        // Mode::Device writes object-mode 0 and device-mode 1. The enclosing block closes this
        // ConfManager before the bridge core starts.
        if (!conf.init() || !db.setValue<std::string>("chirpstack.grpc.uri", standIn_->target()) ||
            !db.setValue<std::string>("chirpstack.api.token", kToken) ||
            !db.setValue<std::string>("chirpstack.mqtt.host", "127.0.0.1") ||
            !db.setValue<int>("chirpstack.mqtt.port", broker_->port()) ||
            !db.setValue<int>("product.variant", 1) ||
            !db.setValue<int>("bacnet.object-mode", mode == Mode::Object ? 1 : 0) ||
            !db.setValue<int>("bacnet.device-mode", mode == Mode::Device ? 1 : 0) ||
            !db.setValue<int>("bacnet.gateway.network", kGatewayNetwork) ||
            !db.setValue<int>("bacnet.vnet.network", kVirtualNetwork) ||
            !db.setValue<int>("chirpstack.grpc.timeout-ms", 10000) ||
            !db.setValue<int>("logs.console.verbosity", verbosity)) {
            fail("cannot write the configuration: " + logs_.sink->all());
            return;
        }
    }
    bridge_ = std::make_unique<::qim::testing::BridgeStack>(
        logs_.manager, ::qim::testing::BridgeStack::Settings{standIn_->target(), kToken, broker_->port(),
                                                             "bacnet-gate-test-bridge", std::nullopt});
    if (!bridge_->start()) {
        fail("the test's bridge core did not start: " + logs_.sink->all());
    }
}

GateNetnsRig::~GateNetnsRig() {
    if (capture_ && capture_->running()) {
        capture_->signal(SIGINT);
        capture_->waitExit(5s);
    }
    for (auto* program : {gate_.get(), coreGate_.get()}) {
        if (program && program->running()) {
            // SIGTERM gives the program 10 seconds to shut down by itself before SIGKILL ends it.
            program->signal(SIGTERM);
            if (!program->waitExit(10s)) {
                program->signal(SIGKILL);
                program->waitExit(5s);
            }
        }
    }
    gate_.reset();
    coreGate_.reset();
    bridge_.reset();
    if (standIn_) {
        standIn_->stop();
    }
    standIn_.reset();
    broker_.reset();
    root_.reset();
    pair_.reset();
}

// Keeps the first reason, since later failures tend to follow from it. Returning false lets
// callers write "ok || fail(...)".
bool GateNetnsRig::fail(const std::string& why) {
    if (failure_.empty()) {
        failure_ = why;
    }
    return false;
}

bool GateNetnsRig::setSetting(const std::string& key, int value) {
    foundation::ConfManager conf(logs_.manager);
    return conf.init() && conf.db().setValue<int>(key, value);
}

std::string GateNetnsRig::addProfile(const std::string& name, const std::string& mapping, bool ownBrand) {
    return standIn_->addDeviceProfile(
        ::qim::testing::SensorProfile(bridge_->chirp->getTenantId(), name, mapping, ownBrand, "FALSE"));
}

std::string GateNetnsRig::addProfile(const TestProfile& profile) {
    return addProfile(profile.name, ReadFile(std::filesystem::path(GATE_TEST_DATA) / profile.mappingFile),
                      profile.ownBrand);
}

bool GateNetnsRig::createSensor(const std::string& devEui, const std::string& profileId,
                                const std::optional<std::string>& location) {
    api::Device device = bridge_->device(devEui, profileId);
    // Without a location the tag is absent; an empty string creates the tag with an empty value.
    if (location) {
        (*device.mutable_tags())["LOCATION"] = *location;
    }
    // An unknown profile id gives false before anything is created.
    const auto profile = standIn_->deviceProfile(profileId);
    return profile && bridge_->core->getBridgeManager().createDevice(
                          device, ::qim::testing::BridgeStack::Keys(devEui), *profile, {}) ==
                          bridge::core::BridgeStatus::Success;
}

bool GateNetnsRig::setLocation(const std::string& devEui, const std::optional<std::string>& location) {
    auto device = standIn_->device(devEui);
    if (!device) {
        return false;
    }
    device->mutable_tags()->erase("LOCATION");
    if (location) {
        (*device->mutable_tags())["LOCATION"] = *location;
    }
    return bridge_->core->getBridgeManager().updateDevice(*device, ::qim::testing::BridgeStack::Keys(devEui));
}

bool GateNetnsRig::renameProfile(const std::string& profileId, const std::string& name) {
    auto profile = standIn_->deviceProfile(profileId);
    if (!profile) {
        return false;
    }
    profile->set_name(name);
    return bridge_->chirpBridge->updateDeviceProfile(*profile) == bridge::core::BridgeStatus::Success;
}

bool GateNetnsRig::deleteSensor(const std::string& devEui) {
    return bridge_->core->getBridgeManager().deleteDevice(devEui) == bridge::core::BridgeStatus::Success;
}

bool GateNetnsRig::startCoreGate() {
    coreGate_ = std::make_unique<ChildProcess>(std::vector<std::string>{CORE_GATE_BIN},
                                               root_->path() / "core-gate.log");
    // Readiness is judged at the broker: an uplink published before this subscription exists would
    // reach nobody. Call this before publishUplink when the value is to be stored.
    const bool ok =
        coreGate_->started() && waitFor([&] {
            return broker_->subscribeCount("kesto-lorawan-shared", "application/+/device/+/event/up") > 0;
        });
    return ok || fail("core-gate did not subscribe to the uplinks: " + coreGate_->output());
}

bool GateNetnsRig::startGate(std::chrono::milliseconds limit, bool untilSensorsLoaded,
                             const std::string& program) {
    // The new program is started before the old ChildProcess object is released, so stop a running
    // bacnet-gate before calling this again.
    gate_ =
        std::make_unique<ChildProcess>(std::vector<std::string>{program}, root_->path() / "bacnet-gate.log");
    // Both waits match the program's log text literally, so rewording either message there breaks
    // the start here. Each wait gets the full limit: with 60 seconds the call can take up to 120.
    return (gate_->started() && gate_->waitForOutput("[INFO] BACnet bridge started", limit) &&
            (!startLoadsSensors_ || !untilSensorsLoaded ||
             gate_->waitForOutput("[INFO] [bridge/bacnet/device] Known sensors loaded", limit))) ||
           fail("bacnet-gate did not start: " + gate_->output());
}

bool GateNetnsRig::startCapture() {
    pcap_ = root_->path() / "end0.pcap";
    capture_ = std::make_unique<ChildProcess>(
        OnPath({"tshark", "-i", "end0", "-f", "udp port " + std::to_string(kPort), "-w", pcap_.string(), "-F",
                "pcap"}),
        root_->path() / "tshark.log");
    // Waits for tshark's own message, because frames sent before it captures would be missing from
    // the file.
    return (capture_->started() && capture_->waitForOutput("Capturing on", 60s)) ||
           fail("tshark cannot capture: " + capture_->output());
}

// The filter stands in single quotes on a shell command line and must not contain one itself.
// Standard error is discarded, so a filter that tshark rejects looks the same as one without
// matches.
std::string GateNetnsRig::decoded(const std::string& filter) const {
    return Slurp("tshark -r '" + pcap_.string() + "' -d udp.port==" + std::to_string(kPort) + ",bvlc -Y '" +
                 filter + "' 2>/dev/null");
}

// An empty string is the good result. A missing capture and a capture without frames return a text
// instead, so a test cannot pass on having seen nothing.
std::string GateNetnsRig::stopCaptureAndFindMalformed() {
    if (!capture_) {
        return "no capture";
    }
    // The capture hands packets over in blocks, each once it is full or its time is up, and one that
    // is stopped drops the block it holds: a short test's frames may all be in it. So the stop waits
    // (bounded) until frames are in the file.
    waitFor([&] { return !decoded("bvlc").empty(); });
    capture_->signal(SIGINT);
    capture_->waitExit(10s);
    if (decoded("bvlc").empty()) {
        return "no BACnet frame captured";
    }
    return decoded("_ws.malformed || _ws.expert.severity == error");
}

bool GateNetnsRig::publishUplink(const std::string& devEui, const std::string& decodedJson, int rssi) {
    integration::UplinkEvent event;
    event.mutable_device_info()->set_dev_eui(devEui);
    event.mutable_device_info()->set_application_id(bridge_->chirp->getApplicationId());
    event.set_f_port(2);
    event.add_rx_info()->set_rssi(rssi);
    event.mutable_time()->set_seconds(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // The text must be a JSON object, as it fills a protobuf message; "[1]" or broken JSON returns
    // false and nothing is published.
    if (!google::protobuf::util::JsonStringToMessage(decodedJson, event.mutable_object()).ok()) {
        return false;
    }
    const std::string payload = event.SerializeAsString();
    // The topic has to fit the pattern "application/+/device/+/event/up" that startCoreGate waits
    // for, or core-gate does not get the event.
    return bridge_->mqtt->publish(
        "application/" + event.device_info().application_id() + "/device/" + devEui + "/event/up",
        payload.data(), static_cast<int>(payload.size()), 1);
}

// Opens the database anew on each call, so it can be polled while core-gate writes. No row, a NULL
// value and a database error all give nothing; the error also leaves a line on standard error.
// Read-only mode does not create a missing file, so polling too early cannot leave an empty
// database behind.
std::optional<std::string> GateNetnsRig::storedValue(const std::string& devEui,
                                                     const std::string& codecKey) const {
    try {
        SQLite::Database db(foundation::constants::BridgeDbFolder() + "/core-gate.db", SQLite::OPEN_READONLY);
        SQLite::Statement query(db, "SELECT value FROM regs WHERE dev_eui = ? AND codec_key = ?");
        // Bound parameters count from 1, result columns from 0.
        query.bind(1, devEui);
        query.bind(2, codecKey);
        if (query.executeStep() && !query.getColumn(0).isNull()) {
            return query.getColumn(0).getString();
        }
    } catch (const std::exception& e) {
        std::cerr << "register store: " << e.what() << std::endl;
    }
    return std::nullopt;
}

}  // namespace qim::bacnetgate::testing
