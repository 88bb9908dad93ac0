#pragma once

#include <cstdint>
#include <optional>

struct _modbus_mapping_t;

namespace qim::logger {
class LogTally;
}  // namespace qim::logger

namespace qim::modbusgate {

// The register store kept in libmodbus's reply tables, so that a read is answered from memory.
class IModbusRegisterImage {
public:
    virtual ~IModbusRegisterImage() = default;
    // How many checks of the store for commits have begun so far.
    virtual std::uint64_t storeChecks() const = 0;
    // Makes the coil, holding and input register tables show start .. start + quantity - 1 as the store
    // holds them now, committed by any program; false (logged) when the store could not be read.
    // receivedAtCheck is storeChecks() as read once the request was whole: a check that began after it
    // saw every commit the request can know of, so the store is checked again only when none has. Without
    // it the store is checked.
    virtual bool fill(_modbus_mapping_t& mapping, std::uint16_t start, std::uint16_t quantity,
                      std::optional<std::uint64_t> receivedAtCheck) = 0;
    // The tables of these addresses are about to be written by a reply (a write's echo), not by the
    // store: they are read again from the store before they answer a read.
    virtual void invalidate(std::uint16_t start, std::uint16_t quantity) = 0;
    // The image's log tally, whose waiting() a serving loop asks every round (null for an image without
    // one), and its overdue lines (see AbsModbusTransportManager::logOverdueTallies).
    virtual const logger::LogTally* tally() const { return nullptr; }
    virtual void logOverdueTallies(bool /*atStop*/) {}
};

}  // namespace qim::modbusgate
