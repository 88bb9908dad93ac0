/*
 * Reads and writes registers by Modbus address in the bridge database and turns stored writes into
 * configuration downlinks. A write runs in one transaction that sets the values, checks how many
 * changed and, with a worker, records the downlinks as pending. Its outcome is then sorted into
 * over limit, refused, failed or stored. Changed registers go to the worker, or straight to the
 * bridge's downlink service when there is none. Warnings about refused writes pass through
 * tallies, and logOverdueTallies reports the counts they still hold.
 */
#include "apps/modbus-gate/ModbusGateManager.h"

#include <sstream>
#include <string>

#include "bridge/core/BridgeDownlinkWorker.h"
#include "bridge/core/BridgeManager.h"
#include "bridge/db/BridgeDbManager.h"

namespace qim::modbusgate {

namespace {

std::string JoinAddresses(const std::vector<std::uint16_t>& addresses) {
    std::ostringstream out;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        out << (i == 0 ? "" : ", ") << addresses[i];
    }
    return out.str();
}

}  // namespace

ModbusGateManager::ModbusGateManager(const logger::LoggerManager& loggers,
                                     const bridge::db::BridgeDbManager& db,
                                     bridge::core::BridgeManager& bridge,
                                     bridge::core::BridgeDownlinkWorker* worker)
    : logger_(loggers.createSubLogger("bridge/modbus", 0)), db_(db), bridge_(bridge), worker_(worker) {}

bool ModbusGateManager::init() {
    logger_->trace() << "Initializing ModbusGateManager...";
    return true;
}

std::optional<std::vector<bridge::model::ModbusRegModel>> ModbusGateManager::readRegistersByAddr(
    const std::vector<std::uint16_t>& addresses) {
    // The address list is built just for this line, so the level is tested first to spare ordinary
    // reads the string work.
    if (logger_->isLevelEnabled(0)) {
        logger_->trace() << "Reading modbus registers for modbusRegAddr: " << JoinAddresses(addresses);
    }
    // An empty list of models is passed on as a success; a missing result becomes nullopt.
    auto models = db_.modbusRegsService().getRegsByModbusAddrs(addresses, true);
    if (!models) {
        logger_->error() << "Error extracting registers from database for addresses: "
                         << JoinAddresses(addresses);
        return std::nullopt;
    }
    logger_->trace() << "Successfully read " << models->size() << " register(s) from database:";
    return models;
}

std::optional<std::uint8_t> ModbusGateManager::writeRegistersByAddr(
    const std::vector<bridge::db::ModbusAddressRegValuePair>& pairs) {
    // The lambda fills these locals and the code after the transaction reads them, since the
    // returned bool does not say why nothing was stored.
    bridge::db::DevEuiRegIdsMap changed;
    std::optional<int> count;
    bool overLimit = false;
    auto refusal = bridge::db::ModbusWriteRefusal::None;
    std::uint16_t refusedAddress = 0;
    // The limit is checked inside the transaction, so that a refused write leaves every value as it was.
    const bool stored = db_.protectMultipleRequest(
        [&](const bridge::db::BridgeDbTransaction& tx) {
            // Starts empty whenever the lambda runs, so entries of an earlier run could not reach
            // the worker.
            changed.clear();
            count = db_.modbusRegsService().setRegisterValuesByAddr(tx, pairs, changed, &refusal,
                                                                    &refusedAddress);
            if (!count) {
                return false;
            }
            // A count equal to the limit passes.
            if (*count > kMaxUpdatedRegisters) {
                overLimit = true;
                return false;
            }
            // Recorded in the same transaction as the values: if recordPending fails, the write
            // fails too. Without a worker there is nothing to record.
            return worker_ == nullptr || worker_->recordPending(changed);
        },
        "writeRegistersByAddr");
    // Tested before the general failure below, which would otherwise report this case as an error
    // because stored is false here too.
    if (overLimit) {
        // Zero means the line is held back for now. With told at 5 the line ends with the count of
        // 5 writes; with 1 it stands alone.
        if (const std::uint64_t told = overLimit_.count(); told != 0) {
            auto line = logger_->warn();
            line << "Warning: number of updated registers (" << *count << ") exceeds modbus protocol limit ("
                 << kMaxUpdatedRegisters << ")";
            if (told > 1) {
                line << " (" << told << " writes refused so since the last line)";
            }
        }
        return std::nullopt;
    }
    if (refusal != bridge::db::ModbusWriteRefusal::None) {
        // The client's request, not a fault of the gateway: nothing was stored and nothing is sent.
        if (const std::uint64_t told = refusals_.count(); told != 0) {
            auto line = logger_->warn();
            line << "Write refused at Modbus address " << refusedAddress;
            switch (refusal) {
                case bridge::db::ModbusWriteRefusal::ReadOnly:
                    line << ": the field there is read-only (uplink, metadata or a configuration field "
                            "declared \"R\")";
                    break;
                case bridge::db::ModbusWriteRefusal::AccessUnknown:
                    line << ": the access modes of its sensor (stored by an older version) are not known "
                            "until ChirpStack gives its profile";
                    break;
                default:
                    line << ": no register lives there";
                    break;
            }
            if (told > 1) {
                line << " (" << told << " writes refused since the last line of this kind)";
            }
        }
        return std::nullopt;
    }
    // What remains is a real failure: no count came back, or the transaction did not go through,
    // for instance because recordPending returned false.
    if (!stored || !count) {
        logger_->error() << "Failed to write registers";
        if (logger_->isLevelEnabled(0)) {
            std::ostringstream requested;
            for (const auto& pair : pairs) {
                requested << "[Addr: " << pair.address << ", Value: " << pair.value << "] ";
            }
            logger_->trace() << "Requested written registers:" << requested.str();
        }
        return std::nullopt;
    }
    // Zero is still a success: the function goes on and returns 0, which a caller must tell apart
    // from nullopt.
    if (*count == 0) {
        // The values written were those stored: nothing to send, and nothing the operator needs to read.
        logger_->debug() << "No registers were updated";
    }
    // Submitted after the transaction succeeded, so the worker is not handed values that were
    // rolled back. The limit check above bounds the cast: kMaxUpdatedRegisters must stay within
    // 255.
    if (worker_ != nullptr) {
        worker_->submit(changed);
        return static_cast<std::uint8_t>(*count);
    }
    std::vector<std::string> failed;
    // Without a worker the downlinks are handed over before the caller gets its answer, and a
    // failure here does not change the returned count.
    const auto status =
        bridge_.getDownlinkService().sendConfigurationDownlinkAndUpdateDbById(changed, &failed);
    if (status == bridge::core::BridgeStatus::Success) {
        logger_->debug() << "Successfully enqueued downlink messages";
    }
    // The values are stored and the client is answered normally; the operator still needs to know which
    // sensor keeps its old configuration.
    for (const auto& devEui : failed) {
        logger_->warn() << "Configuration downlink not sent to sensor " << devEui
                        << ": its written values are stored but the sensor did not get them";
    }
    return static_cast<std::uint8_t>(*count);
}

bool ModbusGateManager::tallyWaiting() const { return refusals_.waiting() || overLimit_.waiting(); }

// The two tallies are told separately, and a zero from tell prints nothing.
void ModbusGateManager::logOverdueTallies(bool atStop) {
    if (const std::uint64_t n = refusals_.tell(atStop); n != 0) {
        logger_->warn() << n << " more writes refused since the last line of this kind";
    }
    if (const std::uint64_t n = overLimit_.tell(atStop); n != 0) {
        logger_->warn() << n << " more writes refused for changing more than " << kMaxUpdatedRegisters
                        << " registers since the last line of this kind";
    }
}

}  // namespace qim::modbusgate
