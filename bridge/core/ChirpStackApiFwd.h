#pragma once

// The ChirpStack API messages that the bridge's service interfaces take by reference, declared without
// the generated headers: those stay in the units that build or read the messages.
namespace api {
class Device;
class DeviceActivation;
class DeviceKeys;
class DeviceProfile;
class DeviceQueueItem;
}  // namespace api
