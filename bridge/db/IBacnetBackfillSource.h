#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// Gives the BACnet objects of a device whose registers were stored before the register store kept
// BACnet objects. The bridge core answers from the device's sensor profile in the network server. It is
// called outside every transaction of the register store, so it may take its time.
class IBacnetBackfillSource {
public:
    virtual ~IBacnetBackfillSource() = default;
    virtual DeviceBacnetRows getDeviceBacnetRows(const std::string& devEui, bool isOwnBrand, int indexInBrand,
                                                 const std::vector<model::RegisterModel>& registers) = 0;
};

}  // namespace qim::bridge::db
