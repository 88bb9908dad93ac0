#pragma once

#include <chrono>
#include <string>

namespace qim::foundation {

// The MQTT client's settings, with the defaults used when the configuration lacks them
// ("chirpstack.mqtt.host", "chirpstack.mqtt.port", "chirpstack.mqtt.logs.verbosity").
struct MqttSettings {
    std::string host;
    int port = 1883;
    int libraryLogVerbosity = 2;  // outside 0..6 counts as 2
    // How often a broker that stays away is told again, with what was dropped and kept so far.
    std::chrono::steady_clock::duration reminderInterval = std::chrono::minutes(10);
};

}  // namespace qim::foundation
