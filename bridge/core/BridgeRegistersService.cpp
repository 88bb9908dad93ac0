/*
 * Stores register values, queues or sends the downlinks that follow from them, and lays out a
 * device's registers in the database with their Modbus addresses and BACnet object numbers. A
 * value update runs in a database transaction that yields the changed ids per device, and sending
 * starts only after that transaction succeeded. For a new device the fields of its mapping are
 * walked in order, and the counters carried through this walk give each BACnet object its index.
 * The backfill walks the mapping in the same order for devices that lack BACnet rows, so the order
 * of fields and companions is part of the numbering.
 */
#include "bridge/core/BridgeRegistersService.h"

#include <algorithm>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>

#include "api/device_profile.pb.h"
#include "bridge/core/BridgeDownlinkService.h"
#include "bridge/core/BridgeDownlinkWorker.h"
#include "bridge/core/ChirpStackBridgeManager.h"
#include "bridge/model/BacnetObjectType.h"
#include "bridge/model/BacnetRegDescription.h"
#include "bridge/model/DeviceIndex.h"
#include "bridge/model/DeviceType.h"
#include "bridge/model/MappingField.h"
#include "bridge/model/MappingModel.h"
#include "bridge/model/ModbusRegDescription.h"
#include "bridge/model/RegisterValueUnit.h"
#include "bridge/model/WordIndex.h"
#include "foundation/util/StringUtil.h"

namespace qim::bridge::core {

namespace {

// Held as uint16_t because object types are the keys of the counters and of the index bases.
constexpr uint16_t kAnalogInput = model::BacnetObjectType::ANALOG_INPUT;
constexpr uint16_t kAccumulator = model::BacnetObjectType::ACCUMULATOR;

// The per-device state of numbering BACnet objects: the next index of each object type within the
// device, and the accumulators whose two halves get Analog Input companions.
struct BacnetNumbering {
    // A reference, so that numbering continues across separate BacnetNumbering objects: addBlock
    // builds one for each block and addAccumulatorCompanions another, all over the same map.
    std::map<uint16_t, int32_t>& counters;
    const BacnetObjectIndexBases& bases;

    // The next object of the type; the counter moves on whatever the caller then does with it.
    model::BacnetRegDescription next(uint16_t type,
                                     std::optional<model::WordIndex> wordIndex = std::nullopt) {
        // A type seen for the first time starts at 0, since operator[] creates its counter. With a
        // base of 500, the third object of a type gets index 2 in the device and 502 globally; a
        // type without a base gets 2 for both.
        const int32_t n = counters[type]++;
        const auto base = bases.find(type);
        const int32_t global = n + (base != bases.end() ? base->second : 0);
        return model::BacnetRegDescription(model::BacnetObjectType(static_cast<int32_t>(type)), n, global,
                                           wordIndex);
    }
};

// The value is a variant, so the visitor picks the stream operator of the kind it holds at the
// moment.
void streamDbValue(foundation::LoggerStream& out, const model::RegisterDbValue& value) {
    std::visit([&out](const auto& v) { out << v; }, value);
}

}  // namespace

BridgeRegistersService::BridgeRegistersService(const foundation::AbsLogger& parentLogger,
                                               const db::BridgeDbManager& db, BridgeDownlinkService& downlink)
    : logger_(parentLogger.createSubLogger("regs", 0)), db_(db), downlink_(downlink) {}

// Returns the database form of the new value, or nothing when the register already holds it. An
// empty result therefore means no write is needed, not that something failed.
std::optional<model::RegisterDbValue> BridgeRegistersService::changedDbValue(
    const model::RegisterValue& value, const model::RegisterModel& reg) const {
    auto next = value.toDbValue();
    const char* kind = reg.getIsMetadata() ? "metadata " : "";
    // Same kind and same content: doubles exactly, texts byte for byte.
    if (next == reg.getValue().toDbValue()) {
        // The level is asked first so that a possibly long text is not formatted for a line that
        // would not be logged.
        if (logger_->isLevelEnabled(1)) {
            auto line = logger_->debug();
            line << "Key " << kind << reg.getCodecKey() << " unchanged: ";
            streamDbValue(line, next);
        }
        return std::nullopt;
    }
    if (logger_->isLevelEnabled(1)) {
        auto line = logger_->debug();
        line << "Key " << kind << reg.getCodecKey() << " (id " << reg.getId() << " ) updating to: ";
        streamDbValue(line, next);
    }
    return next;
}

// Writes one value if it differs from the one in reg. An unchanged value is a success that leaves
// changedIds alone, so a caller has to look at changedIds, not at the return value, to learn
// whether anything was written.
bool BridgeRegistersService::applyRegisterValue(const db::BridgeDbTransaction& tx,
                                                const model::RegisterValue& value,
                                                const model::RegisterModel& reg,
                                                std::vector<int64_t>& changedIds) const {
    const auto next = changedDbValue(value, reg);
    if (!next) {
        return true;
    }
    if (!db_.regsService().writeRegisterValue(tx, reg.getId(), *next)) {
        logger_->error() << "Failed to update register with id " << reg.getId();
        return false;
    }
    // Added only after the write succeeded, so the list never names a register whose write failed
    // here.
    changedIds.push_back(reg.getId());
    return true;
}

// Writes the values and returns the changed ids grouped by device. No result means failure, while
// an empty map means that all values were stored already. With ids 1 and 2 on device A, id 3 on
// device B and only id 2 changed, the result is A with id 2 and no entry for B.
std::optional<db::DevEuiRegIdsMap> BridgeRegistersService::storeRegsById(
    const db::BridgeDbTransaction& tx, const std::vector<db::RegisterValueUpdate>& updates) const {
    std::vector<int64_t> changedIds;
    if (!db_.regsService().updateRegistersValue(tx, updates, changedIds)) {
        logger_->error() << "Failed to update registers values in database";
        return std::nullopt;
    }
    // All ids given are mapped to their devices here, changed or not; the loop below then removes
    // the unchanged ones.
    std::vector<int64_t> ids;
    ids.reserve(updates.size());
    for (const auto& update : updates) {
        ids.push_back(update.first);
    }
    auto byDevice = db_.regsService().mapIdsByDevEui(ids);
    if (!byDevice) {
        logger_->error() << "Failed to map register IDs to device EUIs";
        return std::nullopt;
    }
    // The one rule of every way a value is written (BACnet, the web interface and its imports; Modbus
    // keeps the same through the store's statement): only the changed ids travel on, and a device whose
    // values all stayed the same is dropped: its sensor has them, or gets them with the downlink still on
    // its way, so nothing is sent for it.
    const std::set<int64_t> changed(changedIds.begin(), changedIds.end());
    // The loop header does not advance the iterator, because erase already returns the next entry;
    // advancing after an erase would skip a device.
    for (auto it = byDevice->begin(); it != byDevice->end();) {
        std::vector<int64_t> kept;
        // An id can come up more than once for a device. It is kept at its first place only, so
        // that the downlink does not carry the same register twice.
        std::set<int64_t> seen;
        for (const int64_t id : it->second) {
            if (changed.count(id) != 0 && seen.insert(id).second) {
                kept.push_back(id);
            }
        }
        if (kept.empty()) {
            it = byDevice->erase(it);
        } else {
            it->second = std::move(kept);
            ++it;
        }
    }
    return byDevice;
}

// Starts the downlinks for values that are already stored, which is why both callers reach it only
// after their transaction has succeeded. With a worker set, the worker takes over the sending;
// without one, the downlink service is called directly and its status goes into the result. An
// empty map leaves the result's downlink fields as they were.
void BridgeRegistersService::sendWritten(const db::DevEuiRegIdsMap& written, RegsUpdateResult& result) const {
    if (written.empty()) {
        return;
    }
    if (worker_ != nullptr) {
        // Recorded with the values: the worker sends them once ChirpStack takes them, whatever it answers
        // now.
        result.downlinkPending = worker_->submitAndAwait(written);
        return;
    }
    // A downlink that failed was logged where it failed; the result names its devices.
    result.downlinkStatus =
        downlink_.sendConfigurationDownlinkAndUpdateDbById(written, &result.downlinkFailedDevEuis);
}

// Stores values by register id and then sends what changed. The result keeps the two outcomes
// apart: stored tells about the database alone, so it can be true although a downlink failed or is
// still pending. An empty list counts as stored and opens no transaction.
RegsUpdateResult BridgeRegistersService::updateRegsById(
    const std::vector<db::RegisterValueUpdate>& updates) const {
    RegsUpdateResult result;
    if (updates.empty()) {
        result.stored = true;
        return result;
    }
    db::DevEuiRegIdsMap byDevice;
    const bool stored = db_.protectMultipleRequest(
        [&](const db::BridgeDbTransaction& tx) {
            auto written = storeRegsById(tx, updates);
            if (!written) {
                return false;
            }
            // Moved out of the callback because the sending below needs it after the transaction
            // has ended.
            byDevice = std::move(*written);
            // With a worker, the pending downlinks are recorded before the callback returns. If
            // recording fails, the callback fails too and nothing is sent, so no changed value is
            // reported as stored without its pending entry.
            return worker_ == nullptr || worker_->recordPending(byDevice);
        },
        "updateRegsById");
    if (!stored) {
        logger_->error() << "Failed to update registers values by id";
        return result;
    }
    result.stored = true;
    sendWritten(byDevice, result);
    return result;
}

// Does the same for registers named by their key instead of their id. The ids are looked up first,
// and changedIds receives the ones whose value really changed. Ids are appended, so whatever the
// caller already had in the list stays there.
RegsUpdateResult BridgeRegistersService::updateRegsByKey(const SharedRegisterModelList& models,
                                                         std::vector<int64_t>& changedIds) const {
    RegsUpdateResult result;
    std::vector<model::RegisterModel> given;
    given.reserve(models.size());
    // Null entries are skipped; a list with nothing else in it is treated like an empty one and
    // counts as stored.
    for (const auto& m : models) {
        if (m) {
            given.push_back(*m);
        }
    }
    if (given.empty()) {
        result.stored = true;
        return result;
    }
    db::DevEuiRegIdsMap byDevice;
    const bool stored = db_.protectMultipleRequest(
        [&](const db::BridgeDbTransaction& tx) {
            const auto storedRegs = db_.regsService().getRegsByRegKey(given);
            if (!storedRegs) {
                logger_->info() << "No registers descriptions found for update";
                return false;
            }
            std::vector<db::RegisterValueUpdate> updates;
            for (const auto& reg : *storedRegs) {
                // The first given model with the same key wins. If one key is given twice, with
                // values 5 and 7, then 5 is stored and 7 is ignored.
                const auto match =
                    std::find_if(given.begin(), given.end(),
                                 [&reg](const model::RegisterModel& m) { return m.hasSameKey(reg); });
                if (match != given.end()) {
                    const model::RegisterValue value(match->getValue().getType(),
                                                     match->getValue().getValue());
                    updates.emplace_back(reg.getId(), value.toDbValue());
                }
            }
            // No stored register matched, which is not an error: the update counts as stored,
            // byDevice stays empty and no downlink follows.
            if (updates.empty()) {
                return true;
            }
            // The rule of every way in: only the values that differ from the stored ones are sent.
            auto written = storeRegsById(tx, updates);
            if (!written) {
                return false;
            }
            byDevice = std::move(*written);
            return worker_ == nullptr || worker_->recordPending(byDevice);
        },
        "updateRegsByKey");
    if (!stored) {
        logger_->error() << "Failed to update registers values by key";
        return result;
    }
    result.stored = true;
    // Filled only after the transaction succeeded, so a failed update never hands ids to the
    // caller.
    for (const auto& [devEui, ids] : byDevice) {
        changedIds.insert(changedIds.end(), ids.begin(), ids.end());
    }
    sendWritten(byDevice, result);
    return result;
}

// Each element points to a fresh copy of the register read, so changing one does not change the
// database. No result means that the read failed; an empty list means that nothing was found.
std::optional<SharedRegisterModelList> BridgeRegistersService::getRegisters(
    const std::vector<std::string>& devEuis, const std::vector<model::RegisterFilterKey>& keys) const {
    const auto found = db_.regsService().getRegisters(devEuis, keys);
    if (!found) {
        logger_->error() << "Failed to retrieve registers";
        return std::nullopt;
    }
    SharedRegisterModelList out;
    out.reserve(found->size());
    for (const auto& reg : *found) {
        out.push_back(std::make_shared<model::RegisterModel>(reg));
    }
    return out;
}

// Lists each object type of the mapping once, in the order of first appearance. An accumulator
// also brings in Analog Input, because its companions are numbered under that type even if no
// field of the mapping uses it. Two accumulators alone thus give Accumulator and Analog Input.
std::vector<uint16_t> BridgeRegistersService::getBacnetObjectTypes(
    const std::vector<model::Mapping>& mapping) {
    std::vector<uint16_t> types;
    auto add = [&types](uint16_t type) {
        if (std::find(types.begin(), types.end(), type) == types.end()) {
            types.push_back(type);
        }
    };
    for (const auto& block : mapping) {
        for (const auto& field : block.getFields()) {
            if (!field || !field->getBacnet()) {
                continue;
            }
            const auto type = static_cast<uint16_t>(field->getBacnet()->getObjectType().number());
            add(type);
            if (type == kAccumulator) {
                add(kAnalogInput);
            }
        }
    }
    return types;
}

// Gives each type the global index at which this device's objects begin. The base is the same for
// every type, since objects are counted separately per type. With 100 objects per device, global
// device index 3 starts at 300 and the next device at 400, so the ranges stay apart while a device
// has at most 100 objects of one type.
BacnetObjectIndexBases BridgeRegistersService::buildObjectIndexBases(
    bool isOwnBrand, int32_t indexInBrand, const std::vector<uint16_t>& objectTypes) const {
    BacnetObjectIndexBases bases;
    if (objectTypes.empty()) {
        return bases;
    }
    const int32_t global = model::toGlobalDeviceIndex(indexInBrand, isOwnBrand);
    if (global < 0) {
        logger_->error() << "Failed to compute global index for device with index in brand " << indexInBrand
                         << " and isTavrin " << (isOwnBrand ? 1 : 0);
        return bases;
    }
    for (const uint16_t type : objectTypes) {
        bases[type] = global * kBacnetObjectsPerDevice;
    }
    return bases;
}

// Finds the lowest gap in the third-party address range that holds registerCount registers in a
// row, and returns 0 when there is none or the read fails. This relies on the used addresses
// coming in ascending order. If the range starts at 1000 and 1000, 1001 and 1005 are taken, three
// registers fit at 1002, while four have to go to 1006.
uint16_t BridgeRegistersService::findFreeThirdPartyBlock(uint16_t registerCount) const {
    const auto used = db_.modbusRegsService().getThirdPartyAddrs();
    if (!used) {
        logger_->error() << "Failed to retrieve Third Party register addresses from database";
        return 0;
    }
    // Wider than an address, so that adding the register count near 65535 cannot wrap around and
    // pass for a free place.
    uint32_t candidate = kThirdPartyFirstAddress;
    for (const uint16_t address : *used) {
        // An address that occurs twice also lands here, as the candidate has already moved past
        // its first occurrence.
        if (address < candidate) {
            logger_->warn() << "Found Third Party register below expected range: " << address
                            << ". Ascending order expected.";
            continue;
        }
        // The gap before this address is large enough. As the addresses ascend, no later one can
        // reach into it, so the search ends.
        if (address >= candidate + registerCount) {
            break;
        }
        candidate = address + 1U;
    }
    // The last address itself may be used. If it is 1100, three registers still fit at 1098,
    // because the block then ends exactly at 1100.
    if (candidate + registerCount > kThirdPartyLastAddress + 1U) {
        logger_->error() << "No available space for Third Party device requiring " << registerCount
                         << " registers";
        return 0;
    }
    return static_cast<uint16_t>(candidate);
}

// Inserts the registers of one mapping block, each with its Modbus and BACnet rows where the field
// has them. It returns false at the first failure and leaves earlier inserts in the transaction,
// so the caller must let the transaction fail as well. The counters and accumulators belong to the
// whole device and carry on from the previous block.
bool BridgeRegistersService::addBlock(const db::BridgeDbTransaction& tx, const std::string& devEui,
                                      int32_t indexInBrand, const model::Mapping& block,
                                      const SharedRegisterModelList& initialValues,
                                      const BacnetObjectIndexBases& bases,
                                      std::map<uint16_t, int32_t>& counters,
                                      std::vector<int64_t>& accumulators) const {
    uint16_t base = 0;
    if (block.getDeviceType().isOwnBrand()) {
        // A negative index becomes a huge one, which the block check refuses.
        base = block.getModbusBaseAddress(static_cast<uint32_t>(indexInBrand), *logger_).value_or(0);
    } else {
        base = findFreeThirdPartyBlock(model::countModbusRegisters(block.getFields()));
    }
    // Both ways of finding a base address report failure as 0, so 0 is never used as a real base.
    if (base == 0) {
        logger_->error() << "Failed to compute base address for device " << devEui
                         << ", skipping register insertion";
        return false;
    }
    BacnetNumbering numbering{counters, bases};
    for (const auto& field : block.getFields()) {
        if (!field) {
            continue;
        }
        // The first initial value that belongs to this device and matches the field is taken.
        // Without one, the register starts with the field's default value.
        const model::RegisterModel* initial = nullptr;
        for (const auto& candidate : initialValues) {
            if (candidate && candidate->getDevEui() == devEui && candidate->matchesMappingField(*field)) {
                initial = candidate.get();
                break;
            }
        }
        const auto& bacnet = field->getBacnet();
        const model::RegisterValueUnit unit = bacnet ? bacnet->getUnit() : model::RegisterValueUnit();
        model::RegisterModel reg(devEui, field->getKey(), field->getIsMetadata(), field->isConfig(),
                                 initial != nullptr ? initial->getValue() : field->getDefaultValue(),
                                 field->getName(), unit);
        // Keeps the link between a register taken over with its value and the last downlink
        // recorded for it.
        if (initial != nullptr) {
            reg.setLatestDownlinkUuid(initial->getLatestDownlinkUuid());
        }
        const auto id = db_.regsService().insertRegister(tx, reg, field->getAccessMode());
        if (!id) {
            logger_->error() << "Failed to insert register description for field " << field->getName()
                             << " of device " << devEui;
            return false;
        }
        if (const auto& modbus = field->getModbus()) {
            // Offsets count from 1. For a two-register field the high word comes first: with base
            // 100 and offset 3, the high word is at 102 and the low word at 103. A single-register
            // field at the same offset uses 102 and is marked as the low word.
            const uint16_t k = modbus->getOffset().getValue();
            const float factor = modbus->getFactor().getValue();
            const auto type = field->getNumericType();
            std::vector<model::ModbusRegDescription> rows;
            if (field->getModbusRegisterCount() == 2) {
                rows.emplace_back(static_cast<uint16_t>(base + k), type,
                                  model::WordIndex(model::WordIndex::LOW), factor);
                rows.emplace_back(static_cast<uint16_t>(base + k - 1), type,
                                  model::WordIndex(model::WordIndex::HIGH), factor);
            } else {
                rows.emplace_back(static_cast<uint16_t>(base + k - 1), type,
                                  model::WordIndex(model::WordIndex::LOW), factor);
            }
            for (const auto& row : rows) {
                if (!db_.modbusRegsService().insertRow(tx, *id, row)) {
                    logger_->error() << "Failed to insert Modbus satellite row for field " << field->getName()
                                     << " of device " << devEui;
                    return false;
                }
            }
        }
        if (!bacnet) {
            continue;
        }
        const auto type = static_cast<uint16_t>(bacnet->getObjectType().number());
        // The number is drawn in the order of the fields, so moving a field within the mapping
        // changes the object indexes of the fields of its type around it.
        if (!db_.bacnetRegsService().insertRow(tx, *id, numbering.next(type))) {
            logger_->error() << "Failed to insert BACnet satellite row for field " << field->getName()
                             << " of device " << devEui;
            return false;
        }
        // Only remembered here. The companions are numbered after all blocks are done, so that
        // they do not take indexes between the Analog Inputs of the mapping itself.
        if (type == kAccumulator) {
            accumulators.push_back(*id);
        }
    }
    return true;
}

// Adds two Analog Input rows to each accumulator register, high half first. If the mapping has two
// Analog Inputs of its own, they hold indexes 0 and 1, and the first accumulator's halves get 2
// and 3. A failed insert does not end the loop, so every failure is logged, but the result is
// false all the same.
bool BridgeRegistersService::addAccumulatorCompanions(const db::BridgeDbTransaction& tx,
                                                      const std::vector<int64_t>& accumulators,
                                                      const BacnetObjectIndexBases& bases,
                                                      std::map<uint16_t, int32_t>& counters) const {
    BacnetNumbering numbering{counters, bases};
    bool all = true;
    for (const int64_t id : accumulators) {
        for (const auto half : {model::WordIndex::HIGH, model::WordIndex::LOW}) {
            if (!db_.bacnetRegsService().insertRow(tx, id,
                                                   numbering.next(kAnalogInput, model::WordIndex(half)))) {
                logger_->error() << "Failed to insert accumulator-linked Analog Input companion for reg id "
                                 << id;
                all = false;
            }
        }
    }
    return all;
}

bool BridgeRegistersService::addRegistersForDevice(const db::BridgeDbTransaction& tx,
                                                   const std::string& devEui, int32_t indexInBrand,
                                                   const std::vector<model::Mapping>& mapping,
                                                   const SharedRegisterModelList& initialValues,
                                                   const BacnetObjectIndexBases& bases) const {
    // Fresh for every device, so the indexes within a device start at 0; the bases alone make them
    // distinct globally.
    std::map<uint16_t, int32_t> counters;
    std::vector<int64_t> accumulators;
    for (const auto& block : mapping) {
        if (!addBlock(tx, devEui, indexInBrand, block, initialValues, bases, counters, accumulators)) {
            logger_->error() << "Failed to add registers for device: " << devEui;
            return false;
        }
    }
    if (!addAccumulatorCompanions(tx, accumulators, bases, counters)) {
        logger_->error() << "Failed to add accumulator-linked Analog Input companions for device: " << devEui;
        return false;
    }
    return true;
}

// Computes the rows that a device's registers should have, without writing anything. The walk
// mirrors addBlock and addAccumulatorCompanions: fields in mapping order, then the high and low
// halves for each accumulator. A change to the order in one place has to be made in the other too,
// or backfilled devices would be numbered differently from new ones.
std::vector<db::RegisterBacnetRow> BridgeRegistersService::buildBacnetRows(
    const std::string& devEui, bool isOwnBrand, int32_t indexInBrand,
    const std::vector<model::Mapping>& mapping, const std::vector<model::RegisterModel>& registers) const {
    const auto bases = buildObjectIndexBases(isOwnBrand, indexInBrand, getBacnetObjectTypes(mapping));
    std::map<uint16_t, int32_t> counters;
    BacnetNumbering numbering{counters, bases};
    std::vector<db::RegisterBacnetRow> rows;
    std::vector<int64_t> accumulators;
    for (const auto& block : mapping) {
        for (const auto& field : block.getFields()) {
            if (!field || !field->getBacnet()) {
                continue;
            }
            const auto reg =
                std::find_if(registers.begin(), registers.end(), [&](const model::RegisterModel& r) {
                    return r.getDevEui() == devEui && r.matchesMappingField(*field);
                });
            // Skipped before a number is drawn, so a field without a stored register leaves no
            // hole in the indexes.
            if (reg == registers.end()) {
                continue;
            }
            const auto type = static_cast<uint16_t>(field->getBacnet()->getObjectType().number());
            rows.push_back({reg->getId(), numbering.next(type)});
            if (type == kAccumulator) {
                accumulators.push_back(reg->getId());
            }
        }
    }
    // An accumulator ends up with three rows under one register id: its own and these two.
    for (const int64_t id : accumulators) {
        for (const auto half : {model::WordIndex::HIGH, model::WordIndex::LOW}) {
            rows.push_back({id, numbering.next(kAnalogInput, model::WordIndex(half))});
        }
    }
    return rows;
}

// The mapping is kept as JSON in the profile's description. The profile also decides the device
// type the text is parsed for, and text that cannot be parsed gives no result.
std::optional<std::vector<model::Mapping>> BridgeRegistersService::mappingOfProfile(
    const api::DeviceProfile& profile) const {
    const model::DeviceType type = ChirpStackBridgeManager::isThirdPartyProfile(profile)
                                       ? model::DeviceType(model::DeviceType::THIRD_PARTY)
                                       : model::DeviceType(model::DeviceType::TAVRIN);
    return model::MappingModel::FromJsonString(profile.description(), type, *logger_);
}

// Adds the missing BACnet rows of one existing device. Brand, index, profile, mapping and
// registers are gathered first, and if one of them cannot be had, nothing is written. A mapping
// that yields no rows is a success.
bool BridgeRegistersService::addBacnetRegistersForDevice(const std::string& devEui,
                                                         ChirpStackBridgeManager& chirpStack) const {
    const auto place = db_.devicesService().getIsTavrinAndDevIdxInBrand(devEui);
    if (!place) {
        logger_->error() << "Failed to get brand/index for device " << devEui;
        return false;
    }
    // Everything ChirpStack is asked comes before the transaction opens.
    const auto profile = chirpStack.getDeviceProfileOfDevice(devEui);
    if (!profile) {
        logger_->error() << "Failed to resolve ChirpStack profile for device " << devEui;
        return false;
    }
    const auto mapping = mappingOfProfile(*profile);
    if (!mapping) {
        logger_->error() << "Failed to parse mapping model for device " << devEui;
        return false;
    }
    const auto registers = db_.regsService().getRegisters({devEui}, {});
    if (!registers) {
        logger_->error() << "Failed to look up register for device " << devEui;
        return false;
    }
    const auto rows = buildBacnetRows(devEui, place->first, place->second, *mapping, *registers);
    if (rows.empty()) {
        return true;
    }
    return db_.protectMultipleRequest(
        [&](const db::BridgeDbTransaction& tx) {
            std::vector<int64_t> ids;
            for (const auto& row : rows) {
                ids.push_back(row.regId);
            }
            const auto existing = db_.bacnetRegsService().getRegsBySharedIds(ids);
            if (!existing) {
                logger_->error() << "Failed to check existing BACnet registers of device " << devEui;
                return false;
            }
            // Holds the registers that had BACnet rows before this run, and is not extended while
            // inserting. That way all three rows of a new accumulator go in, while a register that
            // already has a row gets none, which makes a repeated run harmless.
            std::set<int64_t> served;
            for (const auto& reg : *existing) {
                served.insert(reg.getId());
            }
            for (const auto& row : rows) {
                if (served.count(row.regId) != 0) {
                    continue;
                }
                if (!db_.bacnetRegsService().insertRow(tx, row.regId, row.description)) {
                    logger_->error() << "Failed to insert BACnet satellite row for reg id " << row.regId
                                     << " of device " << devEui;
                    return false;
                }
            }
            return true;
        },
        "addBacnetRegistersForDevice");
}

// Goes through all devices without BACnet rows and carries on after a failure, so one bad device
// does not hold up the rest. The result is true only if every device succeeded, which includes an
// empty list.
bool BridgeRegistersService::backfillBacnetRegisters(ChirpStackBridgeManager& chirpStack) const {
    const auto devEuis = db_.bacnetRegsService().getDevEuisWithoutBacnetRegs();
    if (!devEuis) {
        logger_->error() << "Failed to list devices without BACnet registers";
        return false;
    }
    bool all = true;
    for (const auto& devEui : *devEuis) {
        if (!addBacnetRegistersForDevice(devEui, chirpStack)) {
            logger_->error() << "Failed to backfill BACnet registers for device " << devEui;
            all = false;
        }
    }
    return all;
}

BridgeBacnetBackfillSource::BridgeBacnetBackfillSource(const BridgeRegistersService& registers,
                                                       ChirpStackBridgeManager& chirpStack,
                                                       const foundation::AbsLogger& logger)
    : registers_(registers), chirpStack_(chirpStack), logger_(logger) {}

// Fetches and parses the mapping of a device, and sets status on every path. An unreachable
// ChirpStack is told apart from a failure of this one device, because the store reacts differently
// to the two.
std::optional<std::vector<model::Mapping>> BridgeBacnetBackfillSource::mappingOf(
    const std::string& devEui, db::DeviceBacnetRows::Status& status) {
    const auto lookup = chirpStack_.lookUpDeviceProfileOfDevice(devEui);
    // Asked before the profile is looked at, so that an outage is not reported as a device without
    // a profile.
    if (lookup.chirpStackUnavailable) {
        // The store stops its pass at this answer: every other device would wait out the same deadline.
        status = db::DeviceBacnetRows::Status::SourceUnavailable;
        return std::nullopt;
    }
    const auto& profile = lookup.profile;
    if (!profile) {
        logger_.error() << "Failed to resolve ChirpStack profile for device " << devEui;
        status = db::DeviceBacnetRows::Status::DeviceFailed;
        return std::nullopt;
    }
    auto mapping = registers_.mappingOfProfile(*profile);
    if (!mapping) {
        logger_.error() << "Failed to parse mapping model for device " << devEui;
        status = db::DeviceBacnetRows::Status::DeviceFailed;
        return std::nullopt;
    }
    status = db::DeviceBacnetRows::Status::Rows;
    return mapping;
}

// The status inside the answer is filled by mappingOf. Unless it is Rows, the list of rows stays
// empty, so a caller has to read the status to tell a failure from a device with nothing to add.
db::DeviceBacnetRows BridgeBacnetBackfillSource::getDeviceBacnetRows(
    const std::string& devEui, bool isOwnBrand, int indexInBrand,
    const std::vector<model::RegisterModel>& registers) {
    db::DeviceBacnetRows answer;
    if (const auto mapping = mappingOf(devEui, answer.status)) {
        answer.rows = registers_.buildBacnetRows(devEui, isOwnBrand, indexInBrand, *mapping, registers);
    }
    return answer;
}

// Pairs each register of the device with the access mode of the mapping field it matches.
// Registers that match no field are left out of the answer, which still has the status Rows.
db::DeviceAccessModes BridgeBacnetBackfillSource::getDeviceAccessModes(
    const std::string& devEui, const std::vector<model::RegisterModel>& registers) {
    db::DeviceAccessModes answer;
    const auto mapping = mappingOf(devEui, answer.status);
    if (!mapping) {
        return answer;
    }
    for (const auto& block : *mapping) {
        for (const auto& field : block.getFields()) {
            if (!field) {
                continue;
            }
            // Goes on after a match, so several registers matching one field each get an entry,
            // unlike in buildBacnetRows, which takes the first.
            for (const auto& reg : registers) {
                if (reg.getDevEui() == devEui && reg.matchesMappingField(*field)) {
                    answer.modes.push_back({reg.getId(), field->getAccessMode()});
                }
            }
        }
    }
    return answer;
}

}  // namespace qim::bridge::core
