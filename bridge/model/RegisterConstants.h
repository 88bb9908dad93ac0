#pragma once

#include <string_view>

namespace qim::bridge::model::constants {

// Tag of a ChirpStack device profile telling whether its configuration downlinks are confirmed.
inline constexpr std::string_view kConfirmDownlinksTagKey = "CONFIRM_DOWNLINKS";
inline constexpr std::string_view kConfirmDownlinksTrue = "TRUE";
inline constexpr std::string_view kConfirmDownlinksFalse = "FALSE";

// Tag of a ChirpStack device profile telling its brand.
inline constexpr std::string_view kBrandTagKey = "BRAND";
inline constexpr std::string_view kBrandOwn = "TAVRIN";
inline constexpr std::string_view kBrandThirdParty = "THIRD";

// Tag of a ChirpStack device holding the sensor's location text.
inline constexpr std::string_view kLocationTagKey = "LOCATION";

// Written into every ChirpStack device profile the system creates.
inline constexpr std::string_view kProfileDefaultWord = "default";

// Value-type words and register kinds of the Modbus register export.
inline constexpr std::string_view kModbusTypeInt8 = "int8";
inline constexpr std::string_view kModbusTypeUint8 = "uint8";
inline constexpr std::string_view kModbusTypeInt16 = "int16";
inline constexpr std::string_view kModbusTypeUint16 = "uint16";
inline constexpr std::string_view kModbusTypeInt32 = "int32";
inline constexpr std::string_view kModbusTypeUint32 = "uint32";
inline constexpr std::string_view kModbusTypeFloat32 = "float32";
inline constexpr std::string_view kModbusTypeString = "string";
inline constexpr std::string_view kModbusTypeBoolean = "boolean";
inline constexpr std::string_view kModbusKindInput = "input";
inline constexpr std::string_view kModbusKindHolding = "hold";
inline constexpr std::string_view kModbusKindCoil = "coil";

// The metadata register whose stored value is a last-seen time and whose published value is its age.
inline constexpr std::string_view kMinutesSinceLastRxKey = "minutesSinceLastRx";

}  // namespace qim::bridge::model::constants
