#include "apps/modbus-gate/ModbusRtuSlaveManager.h"

#include <modbus.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <thread>

#include "foundation/base/Constants.h"

namespace qim::modbusgate {

ModbusRtuSlaveManager::ModbusRtuSlaveManager(const logger::LoggerManager& loggers,
                                             const foundation::ConfManager& conf, ModbusManager& modbus,
                                             ModbusMappingManager& mapping,
                                             bridge::core::BridgeEventManager& events)
    : AbsModbusTransportManager(loggers, "modbus/rtu", {"modbus", "rtu"}, conf, modbus, mapping, events),
      device_(foundation::constants::SerialDevice()) {}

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

bool ModbusRtuSlaveManager::openTransport() {
    baudRate_ = conf_.getValueOrDefault(conf_.rs485Baudrate, baudRate_);
    const std::string parity = conf_.getValueOrDefault(conf_.rs485Parity, std::string(1, parity_));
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
    if (logger_->isLevelEnabled(1)) {
        modbus_set_debug(context_, TRUE);
    }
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
    connected_ = true;
    modbus_set_indication_timeout(context_, 0, kReceiveWaitMs * 1000);
    return true;
}

bool ModbusRtuSlaveManager::runOnce() {
    serveRequests();
    if (!isRunning() && connected_) {
        modbus_close(context_);
        connected_ = false;
    }
    return true;
}

void ModbusRtuSlaveManager::serveRequests() {
    std::array<std::uint8_t, kMaxAduLength> buffer{};
    logger_->trace() << "RTU slave ready, waiting for requests...";
    int received = 0;
    while (isRunning()) {
        buffer.fill(0);
        received = modbus_receive(context_, buffer.data());
        if (received == 0) {
            // libmodbus drops a request for another slave, then reads the next frame on the bus as that
            // slave's answer and drops it too; both come back as 0.
            if (!answerToIgnore_) {
                logger_->debug() << "Ignoring request for slave ID:" << static_cast<int>(buffer[0]);
            }
            answerToIgnore_ = !answerToIgnore_;
            continue;
        }
        if (received < 1) {
            break;
        }
        // The smallest frame is slave id, function code and CRC; a PDU length below 1 would wrap.
        if (received < 4) {
            logger_->warn() << "Too short request received (length: " << received << " bytes), skipping";
            continue;
        }
        if (received > kMaxAduLength) {
            logger_->warn() << "Too large request received, skipping";
            continue;
        }
        logger_->trace() << "Received RTU query of " << received << " bytes (max: " << kMaxAduLength << ")";
        if (buffer[0] == slaveId_) {
            handleRequest(context_, buffer.data(), received, buffer.data() + 1,
                          static_cast<std::uint8_t>(received - 3));
        } else {
            logger_->debug() << "Ignoring request for slave ID:" << static_cast<int>(buffer[0]);
        }
    }
    const int error = errno;
    if (received == -1 && isRunning() && error != EAGAIN && error != ETIMEDOUT) {
        logger_->error() << "RTU receive error: " << modbus_strerror(error);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void ModbusRtuSlaveManager::stop() { markStopped(); }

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
