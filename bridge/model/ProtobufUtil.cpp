#include "bridge/model/ProtobufUtil.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/time_util.h>

#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>

#include "foundation/logger/LogLevel.h"
#include "foundation/util/JsonValue.h"
#include "integration/integration.pb.h"

namespace qim::bridge::model {

namespace {

constexpr const char* kRedacted = "(not logged)";

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Device keys (app_key, nwk_key, gen_app_key, the session keys) all end in "_key"; API keys and
// tokens carry "token" in their names.
bool isSecretFieldName(std::string_view name) {
    return endsWith(name, "_key") || name.find("token") != std::string_view::npos ||
           name.find("password") != std::string_view::npos;
}

bool typeCanCarrySecrets(const google::protobuf::Descriptor* type,
                         std::set<const google::protobuf::Descriptor*>& visited) {
    if (type == nullptr || !visited.insert(type).second) {
        return false;
    }
    for (int i = 0; i < type->field_count(); ++i) {
        const auto* field = type->field(i);
        // Map entries are named "key" and "value" and pass; a map's own name is judged like any field.
        if (isSecretFieldName(field->name())) {
            return true;
        }
        if (field->message_type() != nullptr && typeCanCarrySecrets(field->message_type(), visited)) {
            return true;
        }
    }
    return false;
}

// Secret texts become a marker, other secret fields (bytes, messages, lists) are cleared; nested messages,
// lists and map values are visited.
void redactSecrets(google::protobuf::Message& message) {
    const auto* type = message.GetDescriptor();
    const auto* reflection = message.GetReflection();
    for (int i = 0; i < type->field_count(); ++i) {
        const auto* field = type->field(i);
        const bool isMessage = field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE;
        if (isSecretFieldName(field->name())) {
            if (!field->is_repeated() && field->type() == google::protobuf::FieldDescriptor::TYPE_STRING) {
                if (!reflection->GetString(message, field).empty()) {
                    reflection->SetString(&message, field, kRedacted);
                }
            } else {
                reflection->ClearField(&message, field);
            }
            continue;
        }
        if (!isMessage) {
            continue;
        }
        if (field->is_repeated()) {
            for (int j = 0; j < reflection->FieldSize(message, field); ++j) {
                redactSecrets(*reflection->MutableRepeatedMessage(&message, field, j));
            }
        } else if (reflection->HasField(message, field)) {
            redactSecrets(*reflection->MutableMessage(&message, field));
        }
    }
}

// The message itself when it cannot hold a secret, else a copy with every secret blanked.
const google::protobuf::Message& loggable(const google::protobuf::Message& message,
                                          std::unique_ptr<google::protobuf::Message>& copy) {
    if (!protoMessageCanCarrySecrets(message)) {
        return message;
    }
    copy.reset(message.New());
    copy->CopyFrom(message);
    redactSecrets(*copy);
    return *copy;
}

}  // namespace

std::string protoMessageLogText(const google::protobuf::Message& message) {
    std::unique_ptr<google::protobuf::Message> copy;
    // On one line, so that every line of the console begins with its level.
    return loggable(message, copy).ShortDebugString();
}

bool protoMessageCanCarrySecrets(const google::protobuf::Message& message) {
    static std::mutex mutex;
    static std::unordered_map<const google::protobuf::Descriptor*, bool> known;
    const auto* type = message.GetDescriptor();
    std::lock_guard lock(mutex);
    const auto it = known.find(type);
    if (it != known.end()) {
        return it->second;
    }
    std::set<const google::protobuf::Descriptor*> visited;
    const bool result = typeCanCarrySecrets(type, visited);
    known.emplace(type, result);
    return result;
}

std::optional<uint32_t> getUplinkSpreadingFactor(const integration::UplinkEvent& event) {
    if (!event.has_tx_info()) {
        return std::nullopt;
    }
    const auto& txInfo = event.tx_info();
    if (!txInfo.has_modulation() || !txInfo.modulation().has_lora()) {
        return 0;
    }
    return txInfo.modulation().lora().spreading_factor();
}

std::string protoMapToString(const google::protobuf::Map<std::string, std::string>& map) {
    std::string text;
    for (const auto& [key, value] : map) {
        if (!text.empty()) {
            text += ", ";
        }
        text += key + ": " + value;
    }
    return text;
}

std::string protoMessageToJson(const google::protobuf::Message& message, const foundation::AbsLogger& logger,
                               bool addWhitespace) {
    google::protobuf::util::JsonPrintOptions options;
    options.add_whitespace = addWhitespace;
    options.always_print_primitive_fields = true;
    options.always_print_enums_as_ints = false;
    options.preserve_proto_field_names = true;
    std::string json;
    const auto status = google::protobuf::util::MessageToJsonString(message, &json, options);
    // What the log shows: the same text, or for a message that can hold keys, that of a redacted copy.
    auto logText = [&]() -> std::string {
        std::unique_ptr<google::protobuf::Message> copy;
        const auto& shown = loggable(message, copy);
        if (&shown == &message) {
            return json;
        }
        std::string redacted;
        (void)google::protobuf::util::MessageToJsonString(shown, &redacted, options);
        return redacted;
    };
    if (logger.isLevelEnabled(foundation::LogLevel::TRACE)) {
        logger.trace() << "JSON parsed as: " << logText();
    }
    if (!status.ok()) {
        logger.error() << "Failed to parse data to JSON: " << logText();
        return {};
    }
    return json;
}

google::protobuf::Struct jsonToProtoStruct(const std::string& json, const foundation::AbsLogger& logger) {
    google::protobuf::Struct result;
    // The text comes from a client: past the request bodies' nesting bound it is refused before
    // protobuf's own, deeper one.
    if (!foundation::JsonValue::Parse(json).isValid()) {
        logger.warn() << "Failed to parse JSON value to data: " << json;
        return result;
    }
    const auto status = google::protobuf::util::JsonStringToMessage(
        json, &result, google::protobuf::util::JsonParseOptions());
    logger.trace() << "JSON extracted as: " << protoMessageLogText(result);
    if (!status.ok()) {
        logger.warn() << "Failed to parse JSON value to data: " << json;
        return google::protobuf::Struct();
    }
    return result;
}

int64_t timestampToSeconds(const google::protobuf::Timestamp& timestamp) {
    return google::protobuf::util::TimeUtil::TimestampToSeconds(timestamp);
}

}  // namespace qim::bridge::model
