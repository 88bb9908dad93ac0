// Seed files, simulated uplinks on a real broker, and the program run as the local run starts it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "api/tenant.grpc.pb.h"
#include "testing/LoopbackPort.h"
#include "testing/WaitFor.h"
#include "tools/chirpstack-standin/StandInSeed.h"
#include "tools/chirpstack-standin/UplinkPublisher.h"

namespace {

namespace fs = std::filesystem;
using qim::testing::ChirpStackStandIn;
using qim::testing::LoadSeed;
using qim::testing::waitFor;

// A program started under the sanitizers on a loaded machine can take several seconds to come up.
constexpr std::chrono::seconds kProgramStartLimit = qim::testing::kPatience;

// Gives a test its own directory under the system's temporary path, holding the files that a seed
// refers to and the logs or port files of started programs. It has to outlive each program that
// writes into it, since its end deletes the whole tree.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so the pattern must be a writable string
        // that ends in them and not a constant.
        std::string pattern = (fs::temp_directory_path() / "standin-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        // The error_code overload reports a failed removal through ec instead of throwing, which a
        // destructor must not do.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    void write(const std::string& name, const std::string& text) const {
        // The stream is a temporary, so it is flushed and closed at the end of this statement, and
        // the text can be read back by the very next call. A file of the same name is overwritten.
        std::ofstream(path_ / name) << text;
    }

private:
    fs::path path_;
};

// Tells whether something listens on the loopback port by opening a connection and closing it at
// once. It makes one attempt; waiting is left to waitFor around it.
bool CanConnect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port and address go into the structure in network byte order, hence htons here and htonl
    // above.
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Starts a program; given a log file, its output goes there.
pid_t Spawn(const std::vector<std::string>& args, const std::string& logFile = "") {
    // The parent gets the child's pid, or -1 if the fork fails, which is why callers assert a
    // value above 0. A program that cannot be executed still yields a valid pid: the child then
    // ends with 127, and the caller notices only because its wait for the port or the port file
    // runs out.
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!logFile.empty()) {
            // Descriptors 1 and 2 are both pointed at the log, so normal output and errors end up
            // in one file. O_TRUNC drops what an earlier run left there.
            const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        // The pointers refer to the strings in args, which stay alive until execvp replaces the
        // process image.
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // execvp finds the end of the argument list by this null pointer. It also searches PATH
        // for a name without a slash, which is how plain "mosquitto" is found.
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

void Stop(pid_t pid) {
    // kill gives zero and negative pids a wider meaning: 0 signals the caller's own process group
    // and -1 every process it may signal. A failed Spawn must therefore end here.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    // waitpid blocks until the child has ended and collects it, so no zombie remains and the
    // program is really gone when Stop returns.
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// Shared by three tests, each of which must first write mapping.json and codec.js into the
// directory the seed is loaded from. The DevEUI is in upper case on purpose, to show the change to
// lower case. The two uplinks differ in temperature, 21.5 and 22, so that a test can tell one from
// the other; the second has no data.
constexpr const char* kSeed = R"({
  "token": "seed-token",
  "tenant": {"name": "ChirpStack"},
  "application": {"name": "Gateway"},
  "deviceProfiles": [
    {"name": "th-sensor", "region": "EU868", "macVersion": "LORAWAN_1_0_3",
     "regParamsRevision": "RP002_1_0_3", "payloadCodecRuntime": "JS", "supportsOtaa": true,
     "tags": {"BRAND": "TAVRIN"}, "descriptionFile": "mapping.json", "payloadCodecScriptFile": "codec.js"}
  ],
  "devices": [
    {"device": {"devEui": "70B3D57ED0000001", "name": "room 1"}, "deviceProfileName": "th-sensor",
     "keys": {"nwkKey": "000102030405060708090a0b0c0d0e0f"},
     "uplinks": [{"fPort": 2, "data": "AQI=", "object": {"temperature": 21.5}},
                 {"fPort": 2, "object": {"temperature": 22}}]}
  ]
})";

TEST(StandInSeedTest, SeedFileBuildsTheState) {
    TempDir dir;
    dir.write("mapping.json", R"({"meta": {}})");
    dir.write("codec.js", "function decodeUplink(input) {}");
    ChirpStackStandIn standIn("t");
    const auto seed = LoadSeed(kSeed, dir.path().string(), standIn);

    EXPECT_EQ(seed.token, "seed-token");
    ASSERT_EQ(standIn.tenants().size(), 1u);
    // The seed text holds no ids, so the tests compare against those that LoadSeed returns.
    EXPECT_EQ(standIn.tenants()[0].id(), seed.tenantId);
    ASSERT_EQ(standIn.applications().size(), 1u);
    EXPECT_EQ(standIn.applications()[0].tenant_id(), seed.tenantId);

    ASSERT_EQ(standIn.deviceProfiles().size(), 1u);
    const auto profile = standIn.deviceProfiles()[0];
    EXPECT_EQ(profile.tenant_id(), seed.tenantId);
    EXPECT_EQ(profile.mac_version(), common::LORAWAN_1_0_3);
    EXPECT_EQ(profile.reg_params_revision(), common::RP002_1_0_3);
    EXPECT_EQ(profile.payload_codec_runtime(), api::JS);
    // The two file entries of the seed must arrive as the text of the files: the mapping as the
    // description, the codec as the script.
    EXPECT_EQ(profile.description(), R"({"meta": {}})");
    EXPECT_EQ(profile.payload_codec_script(), "function decodeUplink(input) {}");
    EXPECT_EQ(profile.tags().at("BRAND"), "TAVRIN");

    // DevEUIs are kept in lower case, as ChirpStack answers them.
    const auto device = standIn.device("70b3d57ed0000001");
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->application_id(), seed.applicationId);
    EXPECT_EQ(device->device_profile_id(), profile.id());
    ASSERT_TRUE(standIn.deviceKeys("70b3d57ed0000001").has_value());

    ASSERT_EQ(seed.devices.size(), 1u);
    ASSERT_EQ(seed.devices[0].uplinks.size(), 2u);
    // The seed's data is base64: "AQI=" stands for the two bytes 01 and 02.
    EXPECT_EQ(seed.devices[0].uplinks[0].data, std::string("\x01\x02"));
    EXPECT_DOUBLE_EQ(seed.devices[0].uplinks[0].object.fields().at("temperature").number_value(), 21.5);
}

TEST(StandInSeedTest, FaultySeedsNameTheirEntry) {
    // One faulty seed and a piece of the message it must cause. Only a part is compared, so the
    // rest of the wording may change.
    struct Case {
        std::string name;
        std::string json;
        std::string expectedPart;
    };
    // Each seed is complete up to its one fault, so that loading gets as far as the check meant.
    // The short DevEUI has 2 bytes where 8 are required, and "nmae" is misspelled on purpose to be
    // an unknown field.
    const std::vector<Case> cases = {
        {"not JSON", "{", "seed"},
        {"no tenant", R"({"application": {"name": "a"}})", "no tenant"},
        {"unknown profile name",
         R"({"tenant": {"name": "t"}, "application": {"name": "a"},
             "devices": [{"device": {"devEui": "0102030405060708"}, "deviceProfileName": "nope"}]})",
         "devices[0]"},
        {"malformed DevEUI",
         R"({"tenant": {"name": "t"}, "application": {"name": "a"}, "deviceProfiles": [{"name": "p"}],
             "devices": [{"device": {"devEui": "0102"}, "deviceProfileName": "p"}]})",
         "dev_eui"},
        {"unknown message field", R"({"tenant": {"nmae": "t"}})", "tenant"},
        {"device without application",
         R"({"tenant": {"name": "t"}, "deviceProfiles": [{"name": "p"}],
             "devices": [{"device": {"devEui": "0102030405060708"}, "deviceProfileName": "p"}]})",
         "no application"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChirpStackStandIn standIn("t");
        try {
            LoadSeed(c.json, ".", standIn);
            // ADD_FAILURE does not leave the test, so the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.expectedPart), std::string::npos) << e.what();
        }
    }
}

TEST(StandInSeedTest, SimulatedUplinksArriveAsProtobufUplinkEvents) {
    TempDir dir;
    dir.write("mapping.json", "{}");
    dir.write("codec.js", "");
    const qim::testing::LoopbackPort brokerPortHold;
    const int brokerPort = brokerPortHold.port();
    const pid_t broker =
        Spawn({"mosquitto", "-p", std::to_string(brokerPort)}, (dir.path() / "broker.log").string());
    ASSERT_GT(broker, 0);
    // The broker must be listening before the subscriber connects, because mosquitto_connect below
    // is tried only once.
    ASSERT_TRUE(waitFor([&] { return CanConnect(brokerPort); }, kProgramStartLimit));

    mosquitto_lib_init();
    // Filled by the network thread that mosquitto_loop_start creates and read by the test's
    // thread, so each access while that thread runs takes the mutex.
    struct Received {
        std::mutex mutex;
        std::vector<std::pair<std::string, std::string>> messages;
        bool subscribed = false;
    } received;
    // A null client id lets the library generate one and requires a clean session, the second
    // argument. The address of received comes back to the callbacks as ud, since plain C callbacks
    // cannot capture it.
    mosquitto* sub = mosquitto_new(nullptr, true, &received);
    mosquitto_subscribe_callback_set(sub, [](mosquitto*, void* ud, int, int, const int*) {
        auto* r = static_cast<Received*>(ud);
        std::lock_guard lock(r->mutex);
        r->subscribed = true;
    });
    mosquitto_message_callback_set(sub, [](mosquitto*, void* ud, const mosquitto_message* msg) {
        auto* r = static_cast<Received*>(ud);
        std::lock_guard lock(r->mutex);
        // The payload is binary protobuf and may contain zero bytes, so the string is built with
        // its length.
        r->messages.emplace_back(msg->topic,
                                 std::string(static_cast<const char*>(msg->payload), msg->payloadlen));
    });
    ASSERT_EQ(mosquitto_connect(sub, "127.0.0.1", brokerPort, 30), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(mosquitto_subscribe(sub, nullptr, "application/+/device/+/event/up", 0), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(mosquitto_loop_start(sub), MOSQ_ERR_SUCCESS);
    // Uplinks sent before the broker has confirmed the subscription could be missed, so publishing
    // starts only after that.
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(received.mutex);
        return received.subscribed;
    }));

    ChirpStackStandIn standIn("t");
    const auto seed = LoadSeed(kSeed, dir.path().string(), standIn);
    {
        // A long interval: the rounds below are driven by the test, not by the timer.
        qim::testing::UplinkPublisher publisher(standIn, seed, "127.0.0.1", brokerPort,
                                                std::chrono::hours(1));
        ASSERT_TRUE(publisher.start());
        ASSERT_TRUE(waitFor([&] {
            // Each try publishes another round, so more than one message may have arrived by the
            // time this succeeds. The checks below therefore look at the last two and not at fixed
            // positions.
            if (publisher.publishRound() == 1) {
                std::lock_guard lock(received.mutex);
                return !received.messages.empty();
            }
            return false;
        }));
        // One more round makes sure that there are two messages to compare.
        publisher.publishRound();
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard lock(received.mutex);
            return received.messages.size() >= 2;
        }));
        publisher.stop();
    }
    mosquitto_disconnect(sub);
    // With false the call waits for the network thread to finish by itself, which it does only
    // after the disconnect above. The client may be destroyed only after that.
    mosquitto_loop_stop(sub, false);
    mosquitto_destroy(sub);
    Stop(broker);

    // Rounds before the subscriber was in place are not seen; the last two received differ in turn.
    std::lock_guard lock(received.mutex);
    const auto& [topic, payload] = received.messages.back();
    EXPECT_EQ(topic, "application/" + seed.applicationId + "/device/70b3d57ed0000001/event/up");
    integration::UplinkEvent ev;
    ASSERT_TRUE(ev.ParseFromString(payload));
    EXPECT_EQ(ev.device_info().dev_eui(), "70b3d57ed0000001");
    EXPECT_EQ(ev.device_info().application_id(), seed.applicationId);
    EXPECT_EQ(ev.device_info().device_profile_name(), "th-sensor");
    EXPECT_EQ(ev.f_port(), 2u);
    ASSERT_EQ(ev.rx_info_size(), 1);
    EXPECT_TRUE(ev.tx_info().modulation().has_lora());
    EXPECT_EQ(ev.object().fields().count("temperature"), 1u);

    integration::UplinkEvent previous;
    ASSERT_TRUE(previous.ParseFromString(received.messages[received.messages.size() - 2].second));
    // Two uplinks in a row have frame counters one apart and take the seed's two entries in turn,
    // so their temperatures must differ whichever came last.
    EXPECT_EQ(previous.f_cnt() + 1, ev.f_cnt());
    EXPECT_NE(previous.object().fields().at("temperature").number_value(),
              ev.object().fields().at("temperature").number_value());
    EXPECT_TRUE(standIn.device("70b3d57ed0000001").has_value());
}

TEST(StandInProgramTest, ServesTheSeedOnThePortItReports) {
    TempDir dir;
    dir.write("mapping.json", "{}");
    dir.write("codec.js", "");
    dir.write("seed.json", kSeed);
    const fs::path portFile = dir.path() / "port";
    const pid_t pid = Spawn({CHIRPSTACK_STANDIN_BIN, "--seed", (dir.path() / "seed.json").string(),
                             "--port-file", portFile.string()});
    ASSERT_GT(pid, 0);
    int port = 0;
    const bool started = waitFor(
        [&] {
            // A missing or still empty file makes the extraction fail, so the wait goes on until a
            // port number above 0 can be read.
            std::ifstream in(portFile);
            return static_cast<bool>(in >> port) && port > 0;
        },
        kProgramStartLimit);
    // ASSERT_TRUE returns from the test at once, so the program has to be stopped before it or it
    // would keep running.
    if (!started) Stop(pid);
    ASSERT_TRUE(started);

    auto stub = api::TenantService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    // The token is the one in the seed file, so a successful call also shows that the program took
    // it from there.
    ctx.AddMetadata("authorization", "Bearer seed-token");
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    api::ListTenantsRequest req;
    req.set_limit(10);
    api::ListTenantsResponse resp;
    const auto status = stub->List(&ctx, req, &resp);
    // Stopped before the result is checked, for the same reason: a failed assertion must not leave
    // the program behind.
    Stop(pid);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(resp.total_count(), 1u);
    EXPECT_EQ(resp.result(0).name(), "ChirpStack");
}

}  // namespace
