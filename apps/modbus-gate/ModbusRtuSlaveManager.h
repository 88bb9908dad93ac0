#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "apps/modbus-gate/AbsModbusTransportManager.h"
#include "apps/modbus-gate/ModbusRtuReceiver.h"

namespace qim::modbusgate {

// The Modbus RTU slave on the RS-485 port: answers the requests addressed to its slave id and stays
// silent for every other id, the broadcast address included. The bus is framed by the lengths its
// function codes give, and by its silences where they give none (ModbusRtuFramer), so the frames of
// other slaves pass by without costing any of ours; libmodbus opens the port and writes the answers. A
// port that fails (its device gone, the other end of a pty closed) is read again every 0.1 s: its first
// error is a line at once, the errors that follow a count at most every 10 s, and a receive that works
// again a line of its own.
class ModbusRtuSlaveManager : public AbsModbusTransportManager {
public:
    static constexpr int kMaxAduLength = static_cast<int>(ModbusRtuReceiver::kMaxAduLength);
    // How long one receive waits for a request before the thread looks at its running flag again.
    static constexpr int kReceiveWaitMs = 200;
    // How long the thread waits before it reads a failed port again.
    static constexpr std::chrono::milliseconds kRetryWait{100};

    // clock: the time the log tallies are judged on (the steady clock when not given).
    ModbusRtuSlaveManager(const logger::LoggerManager& loggers, const foundation::ConfManager& conf,
                          ModbusManager& modbus, ModbusMappingManager& mapping,
                          bridge::core::BridgeEventManager& events, const Clock& clock = {});
    ~ModbusRtuSlaveManager() override;
    ModbusRtuSlaveManager(const ModbusRtuSlaveManager&) = delete;
    ModbusRtuSlaveManager& operator=(const ModbusRtuSlaveManager&) = delete;

    // Clears the running flag; the thread leaves its receive within kReceiveWaitMs and closes the port
    // itself, so no descriptor is closed under a receive that still uses it.
    void stop() override;

    // The serial settings as read by openTransport.
    int baudRate() const { return baudRate_; }
    char parity() const { return parity_; }
    int dataBits() const { return dataBits_; }
    int stopBits() const { return stopBits_; }
    int slaveId() const { return slaveId_; }

protected:
    const foundation::RConfItem<bool>& getEnabledConfItem() const override;
    bool openTransport() override;
    bool runOnce() override;
    void cleanup() override;
    bool ownTallyWaiting() const override;
    void logOverdueTallies(bool atStop) override;

private:
    void serveRequests();
    // whole: the receiver found a frame there, not noise.
    void serveFrame(std::span<const std::uint8_t> frame, bool whole);
    // A frame that is too short or whose CRC fails: line noise, logged at most once per
    // kRefusalLogInterval with the count of such frames.
    void logBadFrame(const std::string& what);
    // A receive failed with the error: the line of a port that just failed, else one more on its tally.
    void receiveFailed(int error);
    // A receive worked: the line of a port that failed before, with the errors not told yet.
    void receivedAgain();
    // The line of the receive errors the tally told.
    void tellReceiveErrors(std::uint64_t told);

    modbus_t* context_ = nullptr;
    bool connected_ = false;
    std::unique_ptr<ModbusRtuReceiver> receiver_;
    // The slave id of the last frame when it was for another slave: the next frame of that id is taken
    // as its answer.
    std::optional<int> otherSlave_;
    // Line faults, by kind: frames that are no frame, and bytes dropped past the longest frame.
    logger::LogTally badFrames_;
    logger::LogTally droppedBytes_;
    const Clock clock_;
    // The receive errors of a failed port, made when it fails (so that its first error is told at once);
    // none while the port receives.
    std::unique_ptr<logger::LogTally> receiveErrors_;
    std::string lastReceiveError_;
    std::chrono::steady_clock::time_point failedAt_{};
    std::string device_;
    int baudRate_ = 19200;
    char parity_ = 'N';
    int dataBits_ = 8;
    int stopBits_ = 1;
    int slaveId_ = 1;
};

}  // namespace qim::modbusgate
