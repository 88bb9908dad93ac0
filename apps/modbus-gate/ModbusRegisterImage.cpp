#include "apps/modbus-gate/ModbusRegisterImage.h"

#include <modbus.h>

#include <algorithm>
#include <cmath>

#include "bridge/model/ModbusWords.h"
#include "bridge/model/RegisterConstants.h"
#include "bridge/model/ValueType.h"
#include "foundation/util/TimeUtil.h"

namespace qim::modbusgate {

namespace {

constexpr int kAddresses = 65536;
constexpr int kBlocks = kAddresses / ModbusRegisterImage::kBlockSize;

// Address and what its word is made of, in address order (the address index gives it without a sort);
// of registers sharing an address the first stored one answers.
constexpr const char* kBlockQuery =
    "SELECT mr.modbus_reg_addr, mr.factor, mr.numeric_type, mr.word_index, r.value_type, r.value, "
    "(r.is_metadata != 0 AND r.codec_key = ?) FROM modbus_regs mr JOIN regs r ON r.id = mr.reg_id "
    "WHERE mr.modbus_reg_addr BETWEEN ? AND ? ORDER BY mr.modbus_reg_addr, mr.rowid";

std::int64_t SystemSeconds() { return foundation::TimeUtil::NowSeconds().time_since_epoch().count(); }

}  // namespace

std::uint16_t MinutesSinceLastRx(double lastSeenSeconds, std::int64_t nowSeconds) {
    if (std::isnan(lastSeenSeconds)) {
        lastSeenSeconds = 0;
    }
    const double minutes = std::floor((static_cast<double>(nowSeconds) - std::trunc(lastSeenSeconds)) / 60.0);
    return static_cast<std::uint16_t>(std::clamp(minutes, 0.0, 65535.0));
}

ModbusRegisterImage::ModbusRegisterImage(const logger::LoggerManager& loggers, std::filesystem::path dbPath,
                                         Clock now, logger::LogTally::Clock steady)
    : logger_(loggers.createSubLogger("modbus/image", 0)),
      dbPath_(std::move(dbPath)),
      now_(std::move(now)),
      blocks_(kBlocks),
      steady_(steady),
      unmappedRanges_(kTallyInterval, std::move(steady)) {}

ModbusRegisterImage::~ModbusRegisterImage() = default;

bool ModbusRegisterImage::open() {
    try {
        walIndex_ = nullptr;
        db_ = std::make_unique<SQLite::Database>(dbPath_.string(), SQLite::OPEN_READWRITE);
        db_->setBusyTimeout(10000);
        dataVersion_ = std::make_unique<SQLite::Statement>(*db_, "PRAGMA data_version");
        blockQuery_ = std::make_unique<SQLite::Statement>(*db_, kBlockQuery);
        blockQuery_->bind(1, std::string(bridge::model::constants::kMinutesSinceLastRxKey));
        // Read once: a store leaves WAL mode only with every other connection closed.
        SQLite::Statement journalMode(*db_, "PRAGMA journal_mode");
        walMode_ = journalMode.executeStep() && journalMode.getColumn(0).getString() == "wal";
        // The connection's handle of the store file, for as long as the connection lives.
        if (sqlite3_file_control(db_->getHandle(), "main", SQLITE_FCNTL_FILE_POINTER, &file_) != SQLITE_OK ||
            file_ == nullptr || file_->pMethods == nullptr || file_->pMethods->iVersion < 2 ||
            file_->pMethods->xShmMap == nullptr) {
            walMode_ = false;
        }
        return true;
    } catch (const std::exception& e) {
        logger_->error() << "Failed to open the register store for the Modbus image: " << e.what();
        db_.reset();
        return false;
    }
}

bool ModbusRegisterImage::readWalIndexHeader(std::array<std::uint32_t, 12>& header) const {
    if (!walMode_) {
        return false;
    }
    // The first region holds the header; it is mapped once the connection read the store in WAL mode.
    // Not mapped yet, nothing is mapped now (no extension), and the change counter tells. Once mapped it
    // stays where it is while the connection keeps its WAL open (SQLite unmaps a connection's shared
    // memory only when it closes its WAL: at its close, or when it leaves WAL mode, which it never asks
    // for), so it is looked up once.
    if (walIndex_ == nullptr) {
        constexpr int kRegionSize = 32768;
        void volatile* region = nullptr;
        if (file_->pMethods->xShmMap(file_, 0, kRegionSize, 0, &region) != SQLITE_OK || region == nullptr) {
            return false;
        }
        walIndex_ = static_cast<const volatile std::uint32_t*>(region);
    }
    // The first of its two copies, which a committing connection writes last: 48 bytes of version,
    // change count, frame count, page count, salts and checksums.
    for (std::size_t i = 0; i < header.size(); ++i) {
        header[i] = walIndex_[i];
    }
    return true;
}

bool ModbusRegisterImage::noteStoreChanges() {
    // Read before anything is loaded: a commit that ends after this read changes the header again, so
    // the next request sees it.
    std::array<std::uint32_t, 12> header{};
    if (readWalIndexHeader(header)) {
        if (lastHeader_ != header) {
            lastHeader_ = header;
            ++generation_;
        }
        return true;
    }
    lastHeader_.reset();
    dataVersion_->reset();
    if (!dataVersion_->executeStep()) {
        return false;
    }
    const std::int64_t version = dataVersion_->getColumn(0).getInt64();
    dataVersion_->reset();
    if (lastDataVersion_ != version) {
        lastDataVersion_ = version;
        ++generation_;
    }
    return true;
}

void ModbusRegisterImage::setWord(_modbus_mapping_t& mapping, std::uint16_t address,
                                  std::uint16_t word) const {
    if (const int i = address - mapping.start_bits; i >= 0 && i < mapping.nb_bits) {
        mapping.tab_bits[i] = word != 0 ? 1 : 0;
    }
    if (const int i = address - mapping.start_registers; i >= 0 && i < mapping.nb_registers) {
        mapping.tab_registers[i] = word;
    }
    if (const int i = address - mapping.start_input_registers; i >= 0 && i < mapping.nb_input_registers) {
        mapping.tab_input_registers[i] = word;
    }
}

bool ModbusRegisterImage::loadBlock(_modbus_mapping_t& mapping, int block) {
    const int first = block * kBlockSize;
    const int last = first + kBlockSize - 1;
    Block& entry = blocks_[static_cast<std::size_t>(block)];
    entry.ages.clear();
    for (int address = first; address <= last; ++address) {
        present_.reset(static_cast<std::size_t>(address));
        setWord(mapping, static_cast<std::uint16_t>(address), 0);
    }
    blockQuery_->reset();
    blockQuery_->bind(2, first);
    blockQuery_->bind(3, last);
    while (blockQuery_->executeStep()) {
        const auto address = static_cast<std::uint16_t>(blockQuery_->getColumn(0).getInt());
        if (present_.test(address)) {
            continue;
        }
        present_.set(address);
        const SQLite::Column value = blockQuery_->getColumn(5);
        const auto type =
            bridge::model::ModbusNumericType::FromDbValue(blockQuery_->getColumn(2).getInt64(), *logger_);
        const auto wordIndex =
            bridge::model::WordIndex::FromDbValue(blockQuery_->getColumn(3).getInt64(), *logger_);
        const SQLite::Column factorColumn = blockQuery_->getColumn(1);
        const float factor = factorColumn.isNull() ? 1.0F : static_cast<float>(factorColumn.getDouble());
        std::uint16_t word = 0;
        if (value.isNull() || !type || !wordIndex) {
            word = 0;
        } else if (blockQuery_->getColumn(4).getInt64() == bridge::model::ValueType::BOOL) {
            word = value.getInt64() != 0 ? 1 : 0;
        } else if (blockQuery_->getColumn(4).getInt64() == bridge::model::ValueType::NUMBER) {
            if (blockQuery_->getColumn(6).getInt() != 0) {
                entry.ages.push_back({address, value.getDouble(), *type, *wordIndex, factor});
                continue;
            }
            word = bridge::model::ModbusWordFromValue(*type, *wordIndex, *logger_, value.getDouble(), factor)
                       .value_or(0);
        }
        setWord(mapping, address, word);
    }
    blockQuery_->reset();
    entry.loadedAt = generation_;
    ++blockLoads_;
    return true;
}

bool ModbusRegisterImage::fill(_modbus_mapping_t& mapping, std::uint16_t start, std::uint16_t quantity,
                               std::optional<std::uint64_t> receivedAtCheck) {
    if (!db_) {
        logger_->error() << "Register store not open, cannot answer the read at " << start;
        return false;
    }
    if (quantity == 0) {
        return true;
    }
    const int firstBlock = start / kBlockSize;
    const int lastBlock = std::min(start + quantity - 1, kAddresses - 1) / kBlockSize;
    try {
        if (checkFailed_ || !receivedAtCheck || storeChecks_ <= *receivedAtCheck) {
            ++storeChecks_;
            checkFailed_ = true;
            if (!noteStoreChanges()) {
                return false;
            }
            checkFailed_ = false;
        }
        bool stale = false;
        for (int b = firstBlock; b <= lastBlock; ++b) {
            stale = stale || blocks_[static_cast<std::size_t>(b)].loadedAt != generation_;
        }
        if (stale) {
            // One snapshot for the whole read: a 32-bit value never shows one old and one new word.
            SQLite::Transaction snapshot(*db_, SQLite::TransactionBehavior::DEFERRED);
            for (int b = firstBlock; b <= lastBlock; ++b) {
                if (blocks_[static_cast<std::size_t>(b)].loadedAt != generation_) {
                    loadBlock(mapping, b);
                }
            }
            snapshot.commit();
        }
    } catch (const std::exception& e) {
        logger_->error() << "Error occurred: " << e.what() << " upon reading the registers at " << start;
        for (int b = firstBlock; b <= lastBlock; ++b) {
            blocks_[static_cast<std::size_t>(b)].loadedAt = 0;
        }
        return false;
    }
    const std::int64_t now = now_ ? now_() : SystemSeconds();
    const int end = start + quantity;
    for (int b = firstBlock; b <= lastBlock; ++b) {
        // In address order, as the block was loaded.
        for (const auto& age : blocks_[static_cast<std::size_t>(b)].ages) {
            if (age.address >= end) {
                break;
            }
            if (age.address >= start) {
                const double minutes = MinutesSinceLastRx(age.lastSeenSeconds, now);
                setWord(
                    mapping, age.address,
                    bridge::model::ModbusWordFromValue(age.type, age.wordIndex, *logger_, minutes, age.factor)
                        .value_or(0));
            }
        }
    }
    // A poller reads the same range over and over: while no block was loaded since, the range holds the
    // same registers as at its last read, which needed no warning, or is looked at again once a second
    // (its warning may be due again).
    if (const CountedRange range{start, quantity, blockLoads_};
        lastCounted_ != range || (lastUnmapped_ && now != lastLookedAt_)) {
        lastCounted_ = range;
        lastLookedAt_ = now;
        lastUnmapped_ = warnUnusedOnce(start, quantity);
    }
    return true;
}

void ModbusRegisterImage::invalidate(std::uint16_t start, std::uint16_t quantity) {
    if (quantity == 0) {
        return;
    }
    const int lastBlock = std::min(start + quantity - 1, kAddresses - 1) / kBlockSize;
    for (int b = start / kBlockSize; b <= lastBlock; ++b) {
        blocks_[static_cast<std::size_t>(b)].loadedAt = 0;
    }
}

bool ModbusRegisterImage::warnUnusedOnce(std::uint16_t start, std::uint16_t quantity) {
    int found = 0;
    for (int address = start; address < start + quantity && address < kAddresses; ++address) {
        found += present_.test(static_cast<std::size_t>(address)) ? 1 : 0;
    }
    if (found == quantity) {
        return false;
    }
    // Pollers read the same ranges over and over: once per remembered range says it, and the memory stays
    // small. Told long enough ago, a range is forgotten, and so is the oldest when a new one needs room.
    const auto now = steadyNow();
    while (!toldOrder_.empty() && (now - toldOrder_.front().at >= kRangeMemory)) {
        warnedRanges_.erase(toldOrder_.front().range);
        toldOrder_.pop_front();
    }
    const Range range{start, quantity};
    if (warnedRanges_.contains(range)) {
        return true;
    }
    if (warnedRanges_.size() >= kRangesRemembered) {
        warnedRanges_.erase(toldOrder_.front().range);
        toldOrder_.pop_front();
    }
    warnedRanges_.insert(range);
    toldOrder_.push_back({range, now});
    // A scanner reads thousands of ranges: a line per interval, which counts the others.
    const std::uint64_t told = unmappedRanges_.count();
    if (told == 0) {
        return true;
    }
    auto line = logger_->warn();
    line << "Only " << found << " of the " << quantity << " addresses from " << start
         << " hold a register; the others read as 0";
    if (told > 1) {
        line << " (" << (told - 1) << " more such ranges since the last line)";
    }
    return true;
}

void ModbusRegisterImage::logOverdueTallies(bool atStop) {
    if (const std::uint64_t n = unmappedRanges_.tell(atStop); n != 0) {
        logger_->warn() << n << " more ranges read with addresses that hold no register since the last line";
    }
}

std::chrono::steady_clock::time_point ModbusRegisterImage::steadyNow() const {
    return steady_ ? steady_() : std::chrono::steady_clock::now();
}

}  // namespace qim::modbusgate
