#pragma once

// WriteProperty, Who-Has/I-Have, ReadRange, DeviceCommunicationControl and the time synchronisations.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "bacnet/stack/Types.h"
#include "bacnet/stack/codec/Codec.h"
#include "bacnet/stack/service/ReadProperty.h"

namespace bacnet {

// --- WriteProperty ---
Decoded<BACNET_WRITE_PROPERTY_DATA> decodeWritePropertyRequest(std::span<const uint8_t> request);
void handler_write_property(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src,
                            BACNET_CONFIRMED_SERVICE_DATA* service_data);

// --- Who-Has / I-Have ---
struct WhoHasRequest {
    std::optional<std::pair<uint32_t, uint32_t>> devices;  // the device instance range
    std::optional<ObjectId> object;                        // by identifier, or
    std::optional<CharacterString> name;                   // by name
};
std::optional<WhoHasRequest> decodeWhoHas(std::span<const uint8_t> request);
// Answers with an I-Have (broadcast) when the current device is in the range and holds the object.
void handler_who_has(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src);

// --- ReadRange ---
struct BACNET_READ_RANGE_DATA {
    BACNET_OBJECT_TYPE object_type = OBJECT_NONE;
    uint32_t object_instance = 0;
    BACNET_PROPERTY_ID object_property = PROP_ALL;
    uint32_t array_index = BACNET_ARRAY_ALL;
};
// What the library knows of a list property that ReadRange serves.
struct RR_PROP_INFO {
    uint32_t item_count = 0;
};
// The Device's lists with read-range information: Device_Address_Binding (always empty here).
bool Device_RR_Info(BACNET_READ_RANGE_DATA* request, RR_PROP_INFO* info);
void handler_read_range(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src,
                        BACNET_CONFIRMED_SERVICE_DATA* service_data);

// --- DeviceCommunicationControl ---
enum BACNET_COMMUNICATION_ENABLE_DISABLE : uint8_t {
    COMMUNICATION_ENABLE = 0,
    COMMUNICATION_DISABLE = 1,  // deprecated: refused
    COMMUNICATION_DISABLE_INITIATION = 2,
};
// The password a request must carry; empty (the default): none is asked.
void handler_dcc_password_set(const char* password);
void handler_device_communication_control(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src,
                                          BACNET_CONFIRMED_SERVICE_DATA* service_data);
// Counts the duration of a timed disable down; communication is enabled again when it ends.
void dcc_timer_seconds(uint32_t seconds);
BACNET_COMMUNICATION_ENABLE_DISABLE dcc_enable_status();
// Whether the node may start a transmission of its own (announcements, notifications).
bool dcc_communication_initiation_enabled();
// Sets the node-wide state; minutes 0: until changed.
void dcc_set_status_duration(BACNET_COMMUNICATION_ENABLE_DISABLE status, uint16_t minutes);

// --- TimeSynchronization, UTCTimeSynchronization ---
using timesync_callback = void (*)(const BacnetDate* date, const BacnetTime* time, bool utc);
void handler_timesync_set_callback_set(timesync_callback callback);
void handler_timesync(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src);
void handler_timesync_utc(uint8_t* service_request, uint16_t service_len, BACNET_ADDRESS* src);

}  // namespace bacnet
