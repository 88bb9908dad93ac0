// chirpstack-standin: the stand-in ChirpStack as a program, for running the gateway's programs locally.
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "tools/chirpstack-standin/ChirpStackStandIn.h"
#include "tools/chirpstack-standin/StandInSeed.h"
#include "tools/chirpstack-standin/UplinkPublisher.h"

namespace {

constexpr const char* kUsage =
    "usage: chirpstack-standin [--seed FILE] [--token TOKEN] [--listen HOST:PORT] [--port-file FILE]\n"
    "                          [--mqtt-host HOST] [--mqtt-port PORT] [--uplink-interval SECONDS]\n"
    "  --seed FILE             tenant, application, device profiles and devices to start with (JSON)\n"
    "  --token TOKEN           API token the callers must send as \"Bearer TOKEN\" (default: the seed's)\n"
    "  --listen HOST:PORT      gRPC address (default 127.0.0.1:0, a free port)\n"
    "  --port-file FILE        also write the bound port to FILE\n"
    "  --mqtt-host HOST        broker for simulated uplinks (default 127.0.0.1)\n"
    "  --mqtt-port PORT        (default 1883)\n"
    "  --uplink-interval N     publish an uplink of every seeded device each N seconds (default 0: none)\n";

// The defaults are what the program does without arguments: a free loopback port and no uplinks.
// token is optional so that main() can tell a missing --token, which falls back to the seed's
// token, from one that was given.
struct Options {
    std::string seedFile;
    std::optional<std::string> token;
    std::string listen = "127.0.0.1:0";
    std::string portFile;
    std::string mqttHost = "127.0.0.1";
    int mqttPort = 1883;
    int uplinkInterval = 0;
};

// Every option but help takes the following argument as its value, so the loop moves on two places
// per option. nullopt stands for a request for help as well as for an error; main() answers both
// with the usage text and exit code 2.
std::optional<Options> ParseArgs(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return std::nullopt;
        if (i + 1 >= argc) {
            std::cerr << "chirpstack-standin: " << arg << " needs a value\n";
            return std::nullopt;
        }
        const std::string value = argv[++i];
        // std::stoi throws when the text does not start with a number or the number does not fit
        // an int; both end in the catch below.
        try {
            if (arg == "--seed") {
                opt.seedFile = value;
            } else if (arg == "--token") {
                opt.token = value;
            } else if (arg == "--listen") {
                opt.listen = value;
            } else if (arg == "--port-file") {
                opt.portFile = value;
            } else if (arg == "--mqtt-host") {
                opt.mqttHost = value;
            } else if (arg == "--mqtt-port") {
                opt.mqttPort = std::stoi(value);
            } else if (arg == "--uplink-interval") {
                opt.uplinkInterval = std::stoi(value);
            } else {
                std::cerr << "chirpstack-standin: unknown option " << arg << "\n";
                return std::nullopt;
            }
        } catch (const std::exception&) {
            std::cerr << "chirpstack-standin: bad value for " << arg << "\n";
            return std::nullopt;
        }
    }
    return opt;
}

}  // namespace

int main(int argc, char** argv) {
    const auto opt = ParseArgs(argc, argv);
    if (!opt) {
        std::cerr << kUsage;
        return 2;
    }

    // The signals are taken synchronously below, so they must be blocked before any thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Threads started later inherit this mask. In a thread without it, SIGTERM would take its
    // default action and end the process before the orderly stop at the end of main().
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::string seedText;
    std::string baseDir = ".";
    if (!opt->seedFile.empty()) {
        std::ifstream in(opt->seedFile);
        if (!in) {
            std::cerr << "chirpstack-standin: cannot read " << opt->seedFile << "\n";
            return 1;
        }
        std::ostringstream text;
        text << in.rdbuf();
        seedText = text.str();
        // LoadSeed gets the seed file's directory as its base. For "conf/seed.json" that is
        // "conf"; for a bare "seed.json" parent_path() is empty and "." takes its place.
        baseDir = std::filesystem::path(opt->seedFile).parent_path().string();
        if (baseDir.empty()) baseDir = ".";
    } else {
        seedText = R"({"tenant": {"name": "ChirpStack"}})";
    }

    // The seed is loaded into this object, so it has to exist before the seed's token is known.
    // Without --token it begins with an empty one, which setToken() replaces before start().
    qim::testing::ChirpStackStandIn standIn(opt->token.value_or(""), opt->listen);
    qim::testing::StandInSeed seed;
    try {
        seed = qim::testing::LoadSeed(seedText, baseDir, standIn);
    } catch (const std::exception& e) {
        std::cerr << "chirpstack-standin: " << e.what() << "\n";
        return 1;
    }
    if (!opt->token) standIn.setToken(seed.token);
    if (!opt->token && seed.token.empty()) {
        std::cerr << "chirpstack-standin: no API token (--token or \"token\" in the seed)\n";
        return 1;
    }
    // Started after the seed is loaded and the token is set, so the first caller already meets the
    // complete state.
    if (!standIn.start()) {
        std::cerr << "chirpstack-standin: cannot listen on " << opt->listen << "\n";
        return 1;
    }
    // The port is known once start() has bound it, since the default address asks for port 0. The
    // temporary stream closes at the end of the statement, so the file is flushed before the
    // program goes on.
    if (!opt->portFile.empty()) {
        std::ofstream(opt->portFile) << standIn.port() << "\n";
    }
    std::cout << "chirpstack-standin listening on port " << standIn.port() << "\n"
              << "tenant " << seed.tenantId << "\n";
    if (!seed.applicationId.empty()) std::cout << "application " << seed.applicationId << "\n";
    std::cout << "devices " << standIn.devices().size() << ", device profiles "
              << standIn.deviceProfiles().size() << std::endl;

    // Declared after standIn, to which it keeps a reference, so that on every return the publisher
    // is destroyed first.
    std::optional<qim::testing::UplinkPublisher> publisher;
    if (opt->uplinkInterval > 0) {
        publisher.emplace(standIn, seed, opt->mqttHost, opt->mqttPort,
                          std::chrono::seconds(opt->uplinkInterval));
        if (!publisher->start()) {
            std::cerr << "chirpstack-standin: cannot start the MQTT client\n";
            return 1;
        }
        std::cout << "publishing uplinks of " << seed.devices.size() << " device(s) to " << opt->mqttHost
                  << ":" << opt->mqttPort << " every " << opt->uplinkInterval << " s" << std::endl;
    }

    // Report each finished call (method and status only: requests may hold device keys).
    size_t reported = 0;
    // Waits 200 ms at most. On a timeout sigtimedwait returns -1 and the loop turns to the
    // journal, so finished calls are printed soon after they end, while a signal ends the wait at
    // once.
    const timespec tick{0, 200 * 1000 * 1000};
    while (true) {
        const int sig = sigtimedwait(&signals, nullptr, &tick);
        if (sig == SIGINT || sig == SIGTERM) break;
        const auto journal = standIn.journal();
        // Stops at the first unfinished call to keep the journal's order. With entries finished,
        // open, finished, the first is printed now and the third has to wait until the second
        // completes.
        while (reported < journal.size() && journal[reported].completed) {
            const auto& call = journal[reported++];
            std::cout << call.method << " -> " << static_cast<int>(call.status);
            if (!call.statusMessage.empty()) std::cout << " " << call.statusMessage;
            std::cout << std::endl;
        }
    }
    if (publisher) publisher->stop();
    standIn.stop();
    return 0;
}
