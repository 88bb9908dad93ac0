#include "apps/panel-server/tests/LocalRunRoot.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/TempRoot.h"
#include "tools/chirpstack-standin/StandInSeed.h"

namespace qim::panel::testing {

void LocalRunRoot::SetUp() {
    PanelServerTest::SetUp();
    if (HasFatalFailure()) {
        return;
    }
    const auto seedFile = qim::testing::SourceDir() / "scripts/local/seed.json";
    std::ifstream in(seedFile);
    std::stringstream text;
    text << in.rdbuf();
    standIn->reset();
    const auto seed = qim::testing::LoadSeed(text.str(), seedFile.parent_path().string(), *standIn);
    standIn->setToken(seed.token);
    for (const auto& device : seed.devices) {
        seeded.push_back(device.devEui);
    }
    // LocalRunTest compares this list with the server's listing as a whole, order included.
    std::sort(seeded.begin(), seeded.end());
    // The echo runs after a failure too, so the text carries the errors and the exit status.
    setup = Shell(Quote(GW_LOCAL_SETUP_BIN) + " --chirpstack " + Quote(standIn->target()) + " --token " +
                  Quote(seed.token) + " --mqtt-host 127.0.0.1 --mqtt-port " + std::to_string(broker->port()) +
                  " 2>&1; echo \"exit $?\"");
    ASSERT_NE(setup.find("exit 0"), std::string::npos) << setup;
}

std::string LocalRunRoot::runPanelServerHook(bool store) const {
    // conf_set as run-local.sh's: one setting a line, key and value separated by a tab.
    const auto settings = root->path() / "hook-settings";
    // The script's conf_set appends, so an earlier call's lines would be stored again.
    std::filesystem::remove(settings);
    const std::string script =
        "top=$1; root=$2; settings=$3; port=$4; free_port() { echo \"$port\"; }; "
        "conf_set() { printf '%s\\t%s\\n' \"$1\" \"$2\" >>\"$settings\"; }; "
        "source \"$top/scripts/local/panel-server.sh\"";
    // The word hook becomes $0, which makes the four values after it $1 to $4.
    const std::string output =
        Shell("bash -euo pipefail -c " + Quote(script) + " hook " +
              Quote(qim::testing::SourceDir().string()) + " " + Quote(root->path().string()) + " " +
              Quote(settings.string()) + " " + std::to_string(port) + " 2>&1; echo \"exit $?\"");
    if (store) {
        std::ifstream in(settings);
        for (std::string line; std::getline(in, line);) {
            // A line with no tab becomes a key with an empty value.
            const auto tab = line.find('\t');
            const std::string key = line.substr(0, tab);
            const std::string value = tab == std::string::npos ? std::string() : line.substr(tab + 1);
            // Numbers stay numbers, as run-local.sh stores them.
            const bool number = !value.empty() && value.find_first_not_of("-0123456789") == std::string::npos;
            if (number) {
                setConf(key, std::stoi(value));
            } else {
                setConf(key, value);
            }
        }
    }
    return output;
}

}  // namespace qim::panel::testing
