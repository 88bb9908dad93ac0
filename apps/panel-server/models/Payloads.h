#pragma once

#include <optional>
#include <string>

#include <google/protobuf/struct.pb.h>

#include "apps/panel-server/models/AbsRestDataModel.h"
#include "foundation/logger/AbsLogger.h"

namespace qim::panel {

// A frame payload as hexadecimal text, two digits per byte; its output form is the bytes.
class PayloadRaw : public AbsRestDataModel<std::string, std::string> {
public:
    explicit PayloadRaw(std::string text) : AbsRestDataModel(std::move(text)) {}

    // Lower-case digits.
    static PayloadRaw FromBytes(const std::string& bytes);
    // The text unchanged when it is hexadecimal (the empty text is); WARN "Invalid hex string: <text>".
    static std::optional<std::string> ValidateHexString(const std::string& text,
                                                        const foundation::AbsLogger& logger);
    // The text as given when it is hexadecimal and at most one frame long (242 bytes); a WARN line
    // otherwise.
    static std::optional<PayloadRaw> FromJsonString(const std::string& text,
                                                    const foundation::AbsLogger& logger);
    // The member key as a JSON string of hexadecimal digits, kept in its letter case, at most one frame
    // long; every problem at WARN with the field reader's texts. Never throws for a body that is an
    // object.
    static std::optional<PayloadRaw> FromJsonObject(const foundation::JsonValue& body, const std::string& key,
                                                    const foundation::AbsLogger& logger);
    // A value that is itself the JSON string: FromJsonString of its text (the empty text, after a
    // warning, for a value of another type).
    static std::optional<PayloadRaw> FromJsonObject(const foundation::JsonValue& value,
                                                    const foundation::AbsLogger& logger);

    // The decoded bytes; empty when the text is not hexadecimal.
    std::string ToOutData() const override;
    std::string ToText() const override { return data_; }
    // The text as a JSON string.
    foundation::JsonValue ToJsonValue() const override;
};

// A payload object decoded by ChirpStack's codec.
class PayloadJson : public AbsRestDataModel<google::protobuf::Struct, google::protobuf::Struct> {
public:
    explicit PayloadJson(const google::protobuf::Struct& data) : AbsRestDataModel(data) {}

    // An empty object, after the converter's warning, for a text that is not a JSON object.
    static google::protobuf::Struct FromJsonString(const std::string& text,
                                                   const foundation::AbsLogger& logger);
    // The member key as a JSON string holding the object's JSON text.
    static std::optional<PayloadJson> FromJsonObject(const foundation::JsonValue& body,
                                                     const std::string& key,
                                                     const foundation::AbsLogger& logger);
    // A value that is itself the JSON string holding the object's text; always a payload (an empty
    // object, after a warning, for a value of another type or a text that is no object).
    static std::optional<PayloadJson> FromJsonObject(const foundation::JsonValue& value,
                                                     const foundation::AbsLogger& logger);

    google::protobuf::Struct ToOutData() const override { return data_; }
    // The compact JSON text of the object.
    std::string ToText() const override;
    foundation::JsonValue ToJsonValue() const override;
};

}  // namespace qim::panel
