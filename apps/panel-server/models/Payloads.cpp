/*
 * Turns payload values of REST bodies into hexadecimal text for raw frames or a protobuf Struct
 * for decoded objects, and back. Both classes have a reader for a member by key, which gives
 * nothing when the string cannot be read, and one for a value that is itself the string. Raw texts
 * must pass FitsOneFrame before ValidateHexString, because the latter puts a refused text into its
 * WARN line. Object texts are not refused: one that is no JSON object becomes an empty Struct.
 */
#include "apps/panel-server/models/Payloads.h"

#include <cstddef>
#include <exception>

#include "apps/panel-server/models/FieldReader.h"
#include "apps/panel-server/models/RootLogger.h"
#include "bridge/model/ProtobufUtil.h"
#include "foundation/logger/LogLevel.h"
#include "foundation/util/HexUtil.h"

namespace qim::panel {

using foundation::HexUtil;
using foundation::JsonValue;

namespace {

// No LoRaWAN downlink carries more application payload than this, at any data rate of any region.
constexpr std::size_t kMaxPayloadBytes = 242;

void TraceJsonObject(const JsonValue& value, const foundation::AbsLogger& logger) {
    // The level is asked first so that the body is not serialised for a line nobody will see.
    if (value.isValid() && logger.isLevelEnabled(foundation::LogLevel::TRACE)) {
        logger.trace("jsonObject: " + ToJsonText(value.json()));
    }
}

// The member's string, or nothing after the field reader's WARN lines.
std::optional<std::string> ReadPayloadText(const JsonValue& body, const std::string& key,
                                           const foundation::AbsLogger& logger) {
    TraceJsonObject(body, logger);
    return getField<std::string>(body, key, logger, false);
}

// Checked before the digits, so that a long text is never written into the log.
bool FitsOneFrame(const std::string& text, const foundation::AbsLogger& logger) {
    // Two digits make a byte, so the limit is 484 digits: 484 pass, 485 do not. The message gives
    // the length in place of the text.
    if (text.size() > 2 * kMaxPayloadBytes) {
        logger.warn() << "Payload of " << text.size() << " hexadecimal digits exceeds the "
                      << kMaxPayloadBytes << " bytes of one LoRaWAN frame";
        return false;
    }
    return true;
}

}  // namespace

PayloadRaw PayloadRaw::FromBytes(const std::string& bytes) {
    return PayloadRaw(HexUtil::BytesToHex(bytes, false));
}

// Does not check the length; a caller with text from outside runs FitsOneFrame first.
std::optional<std::string> PayloadRaw::ValidateHexString(const std::string& text,
                                                         const foundation::AbsLogger& logger) {
    if (!HexUtil::IsHexString(text)) {
        logger.warn("Invalid hex string: " + text);
        return std::nullopt;
    }
    return text;
}

std::optional<PayloadRaw> PayloadRaw::FromJsonString(const std::string& text,
                                                     const foundation::AbsLogger& logger) {
    logger.trace() << "jsonString: " << text;
    if (!FitsOneFrame(text, logger)) {
        return std::nullopt;
    }
    auto valid = ValidateHexString(text, logger);
    if (!valid) {
        return std::nullopt;
    }
    return PayloadRaw(std::move(*valid));
}

std::optional<PayloadRaw> PayloadRaw::FromJsonObject(const JsonValue& value,
                                                     const foundation::AbsLogger& logger) {
    TraceJsonObject(value, logger);
    // A value of another type arrives as the empty text, which passes both checks. The number 5
    // thus gives an empty payload, not an empty optional.
    return FromJsonString(JsonValueText(value, logger), logger);
}

std::optional<PayloadRaw> PayloadRaw::FromJsonObject(const JsonValue& body, const std::string& key,
                                                     const foundation::AbsLogger& logger) {
    const auto text = ReadPayloadText(body, key, logger);
    if (!text) {
        return std::nullopt;
    }
    // The failing check logs the reason, then the line below adds the key. The digits are not
    // looked at when the text is too long.
    if (!FitsOneFrame(*text, logger) || !ValidateHexString(*text, logger)) {
        logger.warn("Invalid value for JSON key: " + key);
        return std::nullopt;
    }
    return PayloadRaw(*text);
}

// The public constructor takes any text unchecked, so decoding can fail even here. "0aFF" gives
// the two bytes 0x0a and 0xff.
std::string PayloadRaw::ToOutData() const { return HexUtil::HexToBytes(data_).value_or(std::string()); }

JsonValue PayloadRaw::ToJsonValue() const { return JsonValue(nlohmann::json(data_)); }

google::protobuf::Struct PayloadJson::FromJsonString(const std::string& text,
                                                     const foundation::AbsLogger& logger) {
    return bridge::model::jsonToProtoStruct(text, logger);
}

std::optional<PayloadJson> PayloadJson::FromJsonObject(const JsonValue& body, const std::string& key,
                                                       const foundation::AbsLogger& logger) {
    const auto text = ReadPayloadText(body, key, logger);
    if (!text) {
        return std::nullopt;
    }
    // Only an unreadable member gives nothing; a string that holds no object still ends as a
    // payload with an empty Struct.
    return PayloadJson(FromJsonString(*text, logger));
}

std::optional<PayloadJson> PayloadJson::FromJsonObject(const JsonValue& value,
                                                       const foundation::AbsLogger& logger) {
    TraceJsonObject(value, logger);
    return PayloadJson(FromJsonString(JsonValueText(value, logger), logger));
}

std::string PayloadJson::ToText() const {
    // The override has no logger parameter, so the converter gets the root logger.
    return bridge::model::protoMessageToJson(data_, *RootLogger::Get(), false);
}

JsonValue PayloadJson::ToJsonValue() const {
    // Goes through text: the Struct is printed as JSON and parsed again.
    return JsonValue::Parse(bridge::model::protoMessageToJson(data_, *RootLogger::Get(), true));
}

}  // namespace qim::panel
