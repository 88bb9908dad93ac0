// Prepares a local run of the gateway on the root named by GW_FS_ROOT: writes the ChirpStack and broker
// settings into the configuration store and stores every sensor that ChirpStack holds, with the
// registers of its profile's mapping, in the register store, through the bridge's own device
// management (what the web back-end does when a sensor is added). Sensors stored already are left alone.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "api/device.pb.h"
#include "bridge/core/BridgeCoreManager.h"
#include "bridge/core/BridgeEventManager.h"
#include "bridge/core/ChirpStackBridgeManager.h"
#include "bridge/core/ChirpStackManager.h"
#include "bridge/core/DeviceApi.h"
#include "bridge/model/DevEui.h"
#include "foundation/conf/ConfManager.h"
#include "foundation/logger/LoggerManager.h"
#include "foundation/mqtt/MqttManager.h"

namespace {

constexpr const char* kUsage =
    "usage: gw-local-setup --chirpstack HOST:PORT --token TOKEN --mqtt-host HOST --mqtt-port PORT\n"
    "  Run with GW_FS_ROOT set to the local root. Writes the settings into its configuration store and\n"
    "  stores ChirpStack's sensors in its register store.\n";

// An empty address or token means that the option was not given, and ParseArgs refuses it. The
// broker's host and port may be left out because they have defaults.
struct Options {
    std::string chirpstack;
    std::string token;
    std::string mqttHost = "127.0.0.1";
    int mqttPort = 1883;
};

// Reads the arguments as pairs of name and value. An unknown name, a name without a value or a
// missing required option gives nullopt, which main answers with the usage text. If an option is
// repeated, the last value counts.
std::optional<Options> ParseArgs(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Checked before the value is read. With "--token T --mqtt-port", argc is 4; at i = 3 no
        // value follows, so the whole line is refused.
        if (i + 1 >= argc) {
            return std::nullopt;
        }
        const std::string value = argv[++i];
        if (arg == "--chirpstack") {
            options.chirpstack = value;
        } else if (arg == "--token") {
            options.token = value;
        } else if (arg == "--mqtt-host") {
            options.mqttHost = value;
        } else if (arg == "--mqtt-port") {
            // atoi gives 0 for text that does not start with a number, and the check after the
            // loop then refuses it.
            options.mqttPort = std::atoi(value.c_str());
        } else {
            return std::nullopt;
        }
    }
    if (options.chirpstack.empty() || options.token.empty() || options.mqttPort <= 0) {
        return std::nullopt;
    }
    return options;
}

bool WriteSettings(const qim::foundation::ConfManager& conf, const Options& options) {
    const auto& db = conf.db();
    // The chain stops at the first value that cannot be written, and the result is then false. The
    // explicit template arguments fix the type each value is stored as, whatever the type of the
    // argument passed.
    return db.setValue<std::string>(conf.chirpstackGrpcUri.key(), options.chirpstack) &&
           db.setValue<std::string>(conf.chirpstackApiToken.key(), options.token) &&
           db.setValue<std::string>(conf.chirpstackMqttHost.key(), options.mqttHost) &&
           db.setValue<int>(conf.chirpstackMqttPort.key(), options.mqttPort);
}

// Returns the exit code: 1 if the setup cannot go on or any sensor failed, otherwise 0. The
// managers are built from those declared above them and are destroyed in reverse, so the order of
// these declarations matters.
int Run(const Options& options) {
    using namespace qim;
    logger::LoggerManager loggers(4);
    if (!loggers.init()) {
        return 1;
    }
    loggers.setDefaultVerbosity(4);
    foundation::ConfManager conf(loggers);
    // The store is opened first; if that fails, no write is attempted.
    if (!conf.init() || !WriteSettings(conf, options)) {
        std::cerr << "gw-local-setup: the configuration store could not be written" << std::endl;
        return 1;
    }

    bridge::core::ChirpStackSettings settings;
    settings.uri = options.chirpstack;
    settings.apiToken = options.token;
    bridge::core::ChirpStackManager chirp(loggers, settings);
    chirp.init();
    // Nothing is announced: no program runs yet. The client is never connected.
    foundation::MqttManager mqtt(foundation::MqttSettings{options.mqttHost, options.mqttPort, 2}, loggers,
                                 std::string("gw-local-setup"));
    bridge::core::BridgeEventManager events(loggers, mqtt);
    bridge::core::ChirpStackBridgeManager chirpBridge(loggers, chirp, events);
    bridge::core::BridgeCoreManager core(loggers, events, chirpBridge);
    if (!chirpBridge.init() || !core.init()) {
        std::cerr << "gw-local-setup: the register store could not be opened" << std::endl;
        return 1;
    }

    // Every device of the application, page after page.
    std::vector<api::DeviceListItem> listed;
    constexpr std::uint32_t kPage = 100;
    while (true) {
        // The number of devices gathered so far is the offset of the next page. With 250 devices
        // the offsets are 0, 100 and 200.
        const auto page = chirp.getDeviceApi().getDevices(kPage, static_cast<std::uint32_t>(listed.size()));
        if (!page) {
            std::cerr << "gw-local-setup: ChirpStack did not list its devices" << std::endl;
            return 1;
        }
        listed.insert(listed.end(), page->result().begin(), page->result().end());
        // A page that is not full is the last one. With exactly 200 devices both pages are full,
        // and a third, empty one ends the loop.
        if (static_cast<std::uint32_t>(page->result_size()) < kPage) {
            break;
        }
    }
    const auto& store = core.getBridgeDbManager();
    int failures = 0;
    for (const auto& item : listed) {
        // The normalized form is used for the lookup, the requests and the messages alike, so one
        // sensor is not treated as two because of its spelling.
        const std::string devEui = bridge::model::NormalizedDevEui(item.dev_eui());
        // This check makes it possible to run the program again: sensors stored by an earlier run
        // are skipped, and only the others are tried.
        if (store.devicesService().getIsTavrinAndDevIdxInBrand(devEui)) {
            std::cout << "sensor " << devEui << " (" << item.name() << ") is stored already" << std::endl;
            continue;
        }
        const auto device = chirpBridge.getDevice(devEui);
        // The profile's id comes from the device record, so without a device no profile is
        // requested and both cases end in the same message below.
        const auto profile =
            device ? chirpBridge.getDeviceProfile(device->device_profile_id()) : std::nullopt;
        if (!device || !profile) {
            std::cerr << "gw-local-setup: sensor " << devEui << " or its profile could not be read"
                      << std::endl;
            // One sensor that fails does not stop the others; the count only decides the exit code
            // at the end.
            ++failures;
            continue;
        }
        // Takes the full device and profile records fetched above, not the list item, and stores
        // the sensor together with the registers from the profile's mapping.
        const auto status =
            core.getBridgeManager().getDevicesService().parseMappingAndCreateDeviceInDbProcess(
                *device, *profile, {}, std::nullopt);
        if (status != bridge::core::BridgeStatus::Success) {
            std::cerr << "gw-local-setup: sensor " << devEui << " could not be stored" << std::endl;
            ++failures;
            continue;
        }
        std::cout << "sensor " << devEui << " (" << item.name() << ", profile " << profile->name()
                  << ") stored with its registers" << std::endl;
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace

// Exit code 2 means wrong arguments, with nothing written yet; 1 means that the setup itself
// failed wholly or in part.
int main(int argc, char** argv) {
    const auto options = ParseArgs(argc, argv);
    if (!options) {
        std::cerr << kUsage;
        return 2;
    }
    // An exception from any of the managers becomes a message and exit code 1 instead of ending
    // the process through std::terminate.
    try {
        return Run(*options);
    } catch (const std::exception& e) {
        std::cerr << "gw-local-setup: " << e.what() << std::endl;
        return 1;
    }
}
