#include "bridge/model/ProtobufUtil.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/time_util.h>

#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>

#include "integration/integration.pb.h"

namespace qim::bridge::model {

namespace {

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
        // The entries of a map are named "key" and "value"; their content is judged by the map's name.
        if (isSecretFieldName(field->name())) {
            return true;
        }
        if (field->message_type() != nullptr && typeCanCarrySecrets(field->message_type(), visited)) {
            return true;
        }
    }
    return false;
}

}  // namespace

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
    const bool secret = protoMessageCanCarrySecrets(message);
    if (secret) {
        logger.trace() << "JSON parsed as: (content of " << message.GetDescriptor()->full_name()
                       << " not logged: it can carry keys or tokens)";
    } else {
        logger.trace() << "JSON parsed as: " << json;
    }
    if (!status.ok()) {
        if (secret) {
            logger.error() << "Failed to parse data to JSON: (content of "
                           << message.GetDescriptor()->full_name() << " not logged)";
        } else {
            logger.error() << "Failed to parse data to JSON: " << json;
        }
        return {};
    }
    return json;
}

google::protobuf::Struct jsonToProtoStruct(const std::string& json, const foundation::AbsLogger& logger) {
    google::protobuf::Struct result;
    const auto status = google::protobuf::util::JsonStringToMessage(
        json, &result, google::protobuf::util::JsonParseOptions());
    logger.trace() << "JSON extracted as: " << result.DebugString();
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
