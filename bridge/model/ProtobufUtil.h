#pragma once

#include <google/protobuf/map.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/logger/AbsLogger.h"

namespace google::protobuf {
class Message;
}
namespace integration {
class UplinkEvent;
}

namespace qim::bridge::model {

// The LoRa spreading factor of the uplink: 0 when its modulation is missing or not LoRa, empty
// without transmission info.
std::optional<uint32_t> getUplinkSpreadingFactor(const integration::UplinkEvent& event);

// "key: value" for every entry in the map's order, joined by ", ".
std::string protoMapToString(const google::protobuf::Map<std::string, std::string>& map);

// protobuf's JSON form of the message (field names as in the .proto files, primitive fields always
// printed, enums by name); the empty text (ERROR) on failure. The text is logged at TRACE; for a message
// that can carry device keys or tokens the log shows a copy whose key and token fields are blanked.
std::string protoMessageToJson(const google::protobuf::Message& message, const foundation::AbsLogger& logger,
                               bool addWhitespace);

// The message's protobuf text form for a log line, on one line; every message is logged through it, so that
// device keys and tokens (also the session keys an uplink event may carry) are blanked in what is shown.
std::string protoMessageLogText(const google::protobuf::Message& message);

// Whether the message type, or a message it contains, has a field that can hold a key or a token.
bool protoMessageCanCarrySecrets(const google::protobuf::Message& message);

// The JSON object text as a Struct; an empty Struct (WARN) when it is not a JSON object or is nested
// deeper than the request bodies' bound.
google::protobuf::Struct jsonToProtoStruct(const std::string& json, const foundation::AbsLogger& logger);

int64_t timestampToSeconds(const google::protobuf::Timestamp& timestamp);

}  // namespace qim::bridge::model
