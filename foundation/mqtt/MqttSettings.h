#pragma once

#include <string>

namespace qim::foundation {

// Configuration keys of the MQTT client.
inline constexpr const char* kMqttHostKey = "chirpstack.mqtt.host";
inline constexpr const char* kMqttPortKey = "chirpstack.mqtt.port";
inline constexpr const char* kMqttLogsVerbosityKey = "chirpstack.mqtt.logs.verbosity";

// The MQTT client's settings as read from the configuration, with the readers' defaults.
struct MqttSettings {
    std::string host;             // kMqttHostKey
    int port = 1883;              // kMqttPortKey
    int libraryLogVerbosity = 2;  // kMqttLogsVerbosityKey; outside 0..6 counts as 2
};

}  // namespace qim::foundation
