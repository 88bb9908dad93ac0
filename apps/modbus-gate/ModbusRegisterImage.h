#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "apps/modbus-gate/IModbusRegisterImage.h"
#include "bridge/model/ModbusNumericType.h"
#include "bridge/model/WordIndex.h"
#include "foundation/logger/LogTally.h"
#include "foundation/logger/LoggerManager.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::modbusgate {

// The whole minutes from the last-seen seconds to now, within what one register word can hold.
std::uint16_t MinutesSinceLastRx(double lastSeenSeconds, std::int64_t nowSeconds);

// The register store in libmodbus's reply tables, read through modbus-gate's own connection on the
// store file. In WAL mode the store's wal-index header (in the memory SQLite shares between its
// connections) changes with every commit of any connection of any program, and SQLite's change counter
// of the connection moves with it; the header (else the counter) is compared for every request, unless a
// comparison begun after the request was whole (several requests of a round of the TCP server) already did,
// and when it moved, the blocks of addresses a request reads are loaded again (address and stored value only)
// before they answer. Blocks no request reads are not loaded at all, so uplinks arriving while a poller reads
// cost only the blocks it polls. The minutes since a sensor's last uplink are computed at each request from
// its stored last-seen seconds.
//
// A read of a range where some addresses hold no register is told by a WARN line, once per range for as
// long as the range is remembered (kRangeMemory since it was told, kRangesRemembered ranges at most, the
// oldest forgotten first), so that a poller's wrong range is told again now and then and a range new
// after a scan is told at all. The lines are tallied: one per kTallyInterval, which counts the further
// ranges since the line before.
class ModbusRegisterImage : public IModbusRegisterImage {
public:
    // Addresses loaded together: one read of at most 125 registers touches at most two blocks.
    static constexpr int kBlockSize = 128;
    static constexpr std::size_t kRangesRemembered = 4096;
    static constexpr std::chrono::hours kRangeMemory{1};
    static constexpr std::chrono::seconds kTallyInterval{10};
    using Clock = std::function<std::int64_t()>;  // wall-clock seconds since the epoch

    // now defaults to the system clock, steady (the ranges' memory and the tally) to steady_clock.
    ModbusRegisterImage(const logger::LoggerManager& loggers, std::filesystem::path dbPath, Clock now = {},
                        logger::LogTally::Clock steady = {});
    ~ModbusRegisterImage() override;
    ModbusRegisterImage(const ModbusRegisterImage&) = delete;
    ModbusRegisterImage& operator=(const ModbusRegisterImage&) = delete;

    // Opens the connection and prepares the statements; false (logged) when the file cannot be read.
    bool open();

    std::uint64_t storeChecks() const override { return storeChecks_; }
    bool fill(_modbus_mapping_t& mapping, std::uint16_t start, std::uint16_t quantity,
              std::optional<std::uint64_t> receivedAtCheck) override;
    void invalidate(std::uint16_t start, std::uint16_t quantity) override;
    const logger::LogTally* tally() const override { return &unmappedRanges_; }
    void logOverdueTallies(bool atStop) override;

    // Blocks loaded since the start, for measurement.
    std::uint64_t blockLoads() const { return blockLoads_; }

private:
    // A register whose word is the age of its sensor's last uplink, computed when it is read.
    struct AgeRegister {
        std::uint16_t address;
        double lastSeenSeconds;
        bridge::model::ModbusNumericType type;
        bridge::model::WordIndex wordIndex;
        float factor;
    };
    struct Block {
        std::uint64_t loadedAt = 0;     // the generation it was loaded in; 0 never
        std::vector<AgeRegister> ages;  // in address order
    };

    // Moves the generation when the store changed since the last request; false when unreadable.
    bool noteStoreChanges();
    // The header SQLite keeps in the shared memory of a store in WAL mode: every commit of every
    // connection changes it. False when there is none to read (the change counter is asked instead).
    bool readWalIndexHeader(std::array<std::uint32_t, 12>& header) const;
    bool loadBlock(_modbus_mapping_t& mapping, int block);
    void setWord(_modbus_mapping_t& mapping, std::uint16_t address, std::uint16_t word) const;
    // Warns once per remembered range that some of its addresses hold no register (fill calls it for a
    // range other than the last one, after a block was loaded, or in a new second when the last one had
    // such addresses); whether it has such addresses.
    bool warnUnusedOnce(std::uint16_t start, std::uint16_t quantity);
    std::chrono::steady_clock::time_point steadyNow() const;

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    std::filesystem::path dbPath_;
    Clock now_;  // empty: the system clock, read without a call through it
    std::unique_ptr<SQLite::Database> db_;
    std::unique_ptr<SQLite::Statement> dataVersion_;
    std::unique_ptr<SQLite::Statement> blockQuery_;
    std::optional<std::int64_t> lastDataVersion_;
    // The store is in WAL mode: its commits show in the wal-index header, read from memory through
    // the store file's shared-memory map.
    bool walMode_ = false;
    sqlite3_file* file_ = nullptr;
    // The store's wal-index (its first shared-memory region) once mapped, for as long as db_ lives.
    mutable const volatile std::uint32_t* walIndex_ = nullptr;
    std::optional<std::array<std::uint32_t, 12>> lastHeader_;
    std::uint64_t generation_ = 1;
    // Read by the transports' threads outside the mapping mutex, moved under it.
    std::atomic<std::uint64_t> storeChecks_{0};
    // The last check failed: the next request checks, whenever it was received.
    bool checkFailed_ = false;
    std::vector<Block> blocks_;
    std::bitset<65536> present_;
    logger::LogTally::Clock steady_;  // empty: steady_clock, read without a call through it
    // The ranges told and remembered, and when each was told, the oldest first.
    using Range = std::pair<std::uint16_t, std::uint16_t>;
    struct Told {
        Range range;
        std::chrono::steady_clock::time_point at;
    };
    std::set<Range> warnedRanges_;
    std::deque<Told> toldOrder_;
    logger::LogTally unmappedRanges_;
    // The range fill last had warnUnusedOnce look at, and blockLoads_ then.
    struct CountedRange {
        std::uint16_t start;
        std::uint16_t quantity;
        std::uint64_t loads;
        bool operator==(const CountedRange&) const = default;
    };
    std::optional<CountedRange> lastCounted_;
    // Whether that range had addresses without a register, and the second (now_) it was looked at.
    bool lastUnmapped_ = false;
    std::int64_t lastLookedAt_ = 0;
    std::uint64_t blockLoads_ = 0;
};

}  // namespace qim::modbusgate
