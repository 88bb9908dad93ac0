/*
 * Creates the "chirp/mqtt" logger that the subscription callbacks share, and gives the header's
 * templates one plain function that logs a payload's failure to parse.
 */
#include "foundation/mqtt/ChirpStackMqttManager.h"

#include "foundation/logger/LoggerManager.h"

namespace qim::foundation {

ChirpStackMqttManager::ChirpStackMqttManager(const logger::LoggerManager& loggerManager,
                                             MqttManager& mqttManager)
    : logger_(loggerManager.createSubLogger("chirp/mqtt", 0)), mqttManager_(mqttManager) {}

void ChirpStackMqttManager::LogParseFailure(const AbsLogger& logger, const char* topic) {
    logger.warn() << "Failed to parse event from MQTT message payload of topic: " << topic;
}

}  // namespace qim::foundation
