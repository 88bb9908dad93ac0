#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bridge/model/AccessMode.h"
#include "bridge/model/BacnetRegModel.h"
#include "bridge/model/RegisterModel.h"

namespace qim::bridge::db {

// One BACnet object of one stored register.
struct RegisterBacnetRow {
    std::int64_t regId = -1;
    model::BacnetRegDescription description;
};

// What the source says about one device.
struct DeviceBacnetRows {
    enum class Status {
        Rows,               // the device's objects are in rows (possibly none)
        DeviceFailed,       // this device's profile or mapping could not be had; others may work
        SourceUnavailable,  // nothing can be had now (network server unreachable): stop asking
    };
    Status status = Status::DeviceFailed;
    std::vector<RegisterBacnetRow> rows;
};

// The access mode of one stored register, as its mapping field gives it.
struct RegisterAccessMode {
    std::int64_t regId = -1;
    model::AccessMode mode;
};

// What the source says about the access modes of one device's registers; the status as for its BACnet
// objects. Registers without a field of the mapping are not named.
struct DeviceAccessModes {
    DeviceBacnetRows::Status status = DeviceBacnetRows::Status::DeviceFailed;
    std::vector<RegisterAccessMode> modes;
};

// Gives what the register store did not keep for a device whose registers were stored by an older
// version: their BACnet objects, and the access modes of their configuration fields. The bridge core
// answers from the device's sensor profile in the network server. It is called outside every
// transaction of the register store, so it may take its time.
class IBacnetBackfillSource {
public:
    virtual ~IBacnetBackfillSource() = default;
    virtual DeviceBacnetRows getDeviceBacnetRows(const std::string& devEui, bool isOwnBrand, int indexInBrand,
                                                 const std::vector<model::RegisterModel>& registers) = 0;
    virtual DeviceAccessModes getDeviceAccessModes(const std::string& devEui,
                                                   const std::vector<model::RegisterModel>& registers) = 0;
};

}  // namespace qim::bridge::db
