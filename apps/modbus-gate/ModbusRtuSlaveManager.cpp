/*
 * Runs a Modbus RTU slave on a serial port: it takes frames off the bus, checks them and passes
 * those for its own slave id on to be answered. openTransport reads the settings, opens the port
 * through libmodbus and builds the receiver on the port's descriptor; runOnce then stays in
 * serveRequests until the running flag is cleared. Each result of the receiver is either served as
 * a frame, counted as a line fault or handled as a port failure. Faults go through tallies, so a
 * noisy line gives a few log lines with counts.
 */
#include "apps/modbus-gate/ModbusRtuSlaveManager.h"

#include <modbus.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "foundation/base/Constants.h"

namespace qim::modbusgate {

// clock_ falls back to the steady clock because receiveFailed and receivedAgain call it directly,
// and an empty clock cannot be called.
ModbusRtuSlaveManager::ModbusRtuSlaveManager(const logger::LoggerManager& loggers,
                                             const foundation::ConfManager& conf, ModbusManager& modbus,
                                             ModbusMappingManager& mapping,
                                             bridge::core::BridgeEventManager& events, const Clock& clock)
    : AbsModbusTransportManager(loggers, "modbus/rtu", {"modbus", "rtu"}, conf, modbus, mapping, events,
                                clock),
      badFrames_(kRefusalLogInterval, clock),
      droppedBytes_(kRefusalLogInterval, clock),
      clock_(clock ? clock : Clock([] { return std::chrono::steady_clock::now(); })),
      device_(foundation::constants::SerialDevice()) {}

// The thread is joined before cleanup, which frees the context the thread works with. It has to
// end here, not in the base class: by then the overrides and members it uses would be destroyed.
ModbusRtuSlaveManager::~ModbusRtuSlaveManager() {
    stop();
    if (thread_.joinable()) {
        thread_.join();
    }
    cleanup();
}

const foundation::RConfItem<bool>& ModbusRtuSlaveManager::getEnabledConfItem() const {
    return conf_.modbusRtuRs485Enabled;
}

// A setting without a configured value keeps what its member holds: the default of the class at
// first, the last value read after that. On failure the context stays allocated and cleanup frees
// it.
bool ModbusRtuSlaveManager::openTransport() {
    baudRate_ = conf_.getValueOrDefault(conf_.rs485Baudrate, baudRate_);
    const std::string parity = conf_.getValueOrDefault(conf_.rs485Parity, std::string(1, parity_));
    // One letter is used, in upper case: "even" gives 'E'. An empty string leaves parity_ as it
    // was. The cast to unsigned char matters because toupper is undefined for negative char
    // values.
    if (!parity.empty()) {
        parity_ = static_cast<char>(std::toupper(static_cast<unsigned char>(parity[0])));
    }
    dataBits_ = conf_.getValueOrDefault(conf_.rs485DataBits, dataBits_);
    stopBits_ = conf_.getValueOrDefault(conf_.rs485StopBits, stopBits_);
    slaveId_ = conf_.getValueOrDefault(conf_.modbusId, slaveId_);
    logger_->info() << "Starting Modbus RTU slave on " << device_ << " at " << baudRate_ << " baud, parity "
                    << parity_ << ", slave ID " << slaveId_;
    context_ = modbus_new_rtu(device_.c_str(), baudRate_, parity_, dataBits_, stopBits_);
    if (context_ == nullptr) {
        logger_->error() << "Failed to create Modbus RTU context";
        return false;
    }
    logger_->trace() << "Modbus RTU context created successfully";
    // libmodbus's own debug output stays off (it prints through stdio, beside the console's lines): the
    // frames are a traffic line at TRACE.
    if (modbus_set_slave(context_, slaveId_) == -1) {
        logger_->error() << "Failed to set slave ID: " << modbus_strerror(errno);
        stop();
        return false;
    }
    if (modbus_connect(context_) == -1) {
        logger_->error() << "Failed to connect to " << device_ << ": " << modbus_strerror(errno);
        stop();
        return false;
    }
    // Kept apart from context_ because a context can exist without an open port: modbus_close
    // belongs to an open port, modbus_free to any context.
    connected_ = true;
    const auto gap = ModbusRtuReceiver::InterFrameGap(baudRate_, parity_, dataBits_, stopBits_);
    receiver_ = std::make_unique<ModbusRtuReceiver>(modbus_get_socket(context_), slaveId_, gap);
    logger_->debug() << "Frames of unknown length on the bus end after " << gap.count() << " us of silence";
    return true;
}

// Blocks in serveRequests until the manager is stopped, then closes the port on this same thread.
// The context itself is left for cleanup to free.
bool ModbusRtuSlaveManager::runOnce() {
    serveRequests();
    if (!isRunning() && connected_) {
        modbus_close(context_);
        connected_ = false;
    }
    return true;
}

void ModbusRtuSlaveManager::serveRequests() {
    logger_->trace() << "RTU slave ready, waiting for requests...";
    while (isRunning()) {
        // Looked at before each receive, so a count that is due gets its line on a quiet bus too,
        // after one receive wait at the latest.
        logOverdueTallies(false);
        const auto result = receiver_->next(std::chrono::milliseconds(kReceiveWaitMs));
        if (result == ModbusRtuReceiver::Result::Error) {
            // errno is saved first, since the calls that follow may change it. An error that shows
            // up while stopping is not reported.
            const int error = errno;
            if (isRunning()) {
                receiveFailed(error);
                std::this_thread::sleep_for(kRetryWait);
            }
            continue;
        }
        // Any result but an error ends the failure, silence included: an Idle receive shows that
        // the port can be read again.
        if (receiveErrors_) {
            receivedAgain();
        }
        switch (result) {
            case ModbusRtuReceiver::Result::Frame:
                serveFrame(receiver_->frame(), true);
                break;
            case ModbusRtuReceiver::Result::Noise:
                serveFrame(receiver_->frame(), false);
                break;
            case ModbusRtuReceiver::Result::Idle:
                break;
            case ModbusRtuReceiver::Result::Overrun:
                // Bytes were lost, so the next frame can no longer be taken as the answer to the
                // last request seen.
                otherSlave_.reset();
                // This tally counts bytes, not events: each overrun adds kMaxAduLength. Two
                // overruns told together give twice that, so the total is added to the line when
                // it covers more than one.
                if (const std::uint64_t told = countTally(droppedBytes_, kMaxAduLength); told != 0) {
                    auto line = logger_->warn();
                    line << "Too large request received, skipping";
                    if (told > kMaxAduLength) {
                        line << " (" << told << " bytes dropped so since the last line)";
                    }
                }
                break;
            case ModbusRtuReceiver::Result::Error:
                break;  // taken above
        }
    }
}

void ModbusRtuSlaveManager::serveFrame(std::span<const std::uint8_t> frame, bool whole) {
    // Taken and cleared in one step, so the expectation of an answer lasts for one frame. With
    // slave 7 asked, the next frame of 7 is its answer, and a further frame of 7 is a request
    // again.
    const std::optional<int> askedBefore = std::exchange(otherSlave_, std::nullopt);
    const auto received = static_cast<int>(frame.size());
    // The smallest frame is slave id, function code and CRC; a PDU length below 1 would wrap.
    if (received < 4) {
        logBadFrame("Too short request received (length: " + std::to_string(received) + " bytes), skipping");
        return;
    }
    // The CRC is run over the whole frame, its own two CRC bytes included, which gives 0 for an
    // intact frame.
    if (!whole || ModbusRtuFramer::Crc(frame) != 0) {
        logBadFrame("RTU frame of " + std::to_string(received) + " bytes with a wrong CRC, skipping");
        return;
    }
    logger_->trace() << "Received RTU query of " << received << " bytes (max: " << kMaxAduLength << ")";
    const int slave = frame[0];
    // The PDU is the frame without the slave id in front and the two CRC bytes behind: a request
    // of 8 bytes has a PDU of 5, starting at frame[1].
    if (slave == slaveId_) {
        // A PDU longer than 255 bytes (a write of more registers than the protocol allows) is refused
        // by its quantity or byte count within its first 255.
        handleRequest(context_, frame.data(), received, frame.data() + 1,
                      static_cast<std::uint8_t>(std::min(received - 3, 255)), logger_->isLevelEnabled(0));
        return;
    }
    // Id 0 is the broadcast, which no slave answers, so two broadcasts in a row both count as
    // requests.
    if (askedBefore == slave && slave != 0) {
        // The answer of the slave just asked.
        return;
    }
    otherSlave_ = slave;
    logger_->debug() << "Ignoring request for slave ID:" << slave;
}

void ModbusRtuSlaveManager::logBadFrame(const std::string& what) {
    if (const std::uint64_t told = countTally(badFrames_); told != 0) {
        auto line = logger_->warn();
        line << what;
        if (told > 1) {
            line << " (" << told << " bad frames on the line since the last line)";
        }
    }
}

// The text is stored as well as logged, because receivedAgain quotes the last error after the
// failure is over.
void ModbusRtuSlaveManager::receiveFailed(int error) {
    lastReceiveError_ = modbus_strerror(error);
    if (!receiveErrors_) {
        // A fresh tally: the first error of this failure is its line, the next ones wait for its interval.
        receiveErrors_ = std::make_unique<logger::LogTally>(kRefusalLogInterval, clock_);
        // The result is not needed: the line below tells this first error in any case, and
        // counting it starts the interval for the next ones.
        countTally(*receiveErrors_);
        failedAt_ = clock_();
        logger_->error() << "RTU receive error: " << lastReceiveError_ << "; the port is read again every "
                         << kRetryWait.count() << " ms and its errors are counted until it receives";
        return;
    }
    tellReceiveErrors(countTally(*receiveErrors_));
}

// Needs receiveErrors_ to be set. The untold count is read before the reset, which discards the
// tally and marks the port as working.
void ModbusRtuSlaveManager::receivedAgain() {
    const std::uint64_t untold = receiveErrors_->untold();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock_() - failedAt_).count();
    receiveErrors_.reset();
    auto line = logger_->info();
    line << "RTU port receives again after " << seconds << " s";
    if (untold != 0) {
        line << " (" << untold << " receive errors since the last line, the last: " << lastReceiveError_
             << ")";
    }
}

void ModbusRtuSlaveManager::tellReceiveErrors(std::uint64_t told) {
    if (told != 0) {
        logger_->error() << "RTU receive error: " << lastReceiveError_ << " (" << told
                         << " receive errors since the last line)";
    }
}

bool ModbusRtuSlaveManager::ownTallyWaiting() const {
    return badFrames_.waiting() || droppedBytes_.waiting() || (receiveErrors_ && receiveErrors_->waiting()) ||
           AbsModbusTransportManager::ownTallyWaiting();
}

// Tells the counts that no later fault has brought to the log. receiveErrors_ exists during a port
// failure and is skipped otherwise; the base class tells its own tallies last.
void ModbusRtuSlaveManager::logOverdueTallies(bool atStop) {
    if (const std::uint64_t n = badFrames_.tell(atStop); n != 0) {
        logger_->warn() << n << " more bad frames on the line since the last line";
    }
    if (const std::uint64_t n = droppedBytes_.tell(atStop); n != 0) {
        logger_->warn() << n << " more bytes dropped past the longest frame since the last line";
    }
    if (receiveErrors_) {
        tellReceiveErrors(receiveErrors_->tell(atStop));
    }
    AbsModbusTransportManager::logOverdueTallies(atStop);
}

void ModbusRtuSlaveManager::stop() { markStopped(); }

// Can run after runOnce has closed the port or after openTransport failed halfway: connected_ and
// context_ show what is left to release, so a second call releases nothing twice.
void ModbusRtuSlaveManager::cleanup() {
    if (context_ != nullptr) {
        if (connected_) {
            modbus_close(context_);
            connected_ = false;
        }
        modbus_free(context_);
        context_ = nullptr;
    }
    logger_->debug() << "Modbus RTU slave manager resources cleaned up.";
}

}  // namespace qim::modbusgate
