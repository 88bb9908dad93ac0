#include "bridge/core/BridgeDownlinkWorker.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <sstream>

#include "bridge/core/BridgeDownlinkService.h"
#include "bridge/db/BridgeDbManager.h"
#include "foundation/util/StringUtil.h"

namespace qim::bridge::core {

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS pending_config_downlinks ("
    "dev_eui TEXT PRIMARY KEY NOT NULL, reg_ids TEXT NOT NULL DEFAULT '')";
// A sensor written again before its downlink went out keeps one row with the ids of both writes.
constexpr const char* kRecord =
    "INSERT INTO pending_config_downlinks (dev_eui, reg_ids) VALUES (?, ?) ON CONFLICT (dev_eui) DO UPDATE "
    "SET "
    "reg_ids = CASE WHEN reg_ids = '' THEN excluded.reg_ids WHEN excluded.reg_ids = '' THEN reg_ids "
    "ELSE reg_ids || ',' || excluded.reg_ids END";
constexpr const char* kLoad = "SELECT dev_eui, reg_ids FROM pending_config_downlinks ORDER BY rowid";
constexpr const char* kClear = "DELETE FROM pending_config_downlinks WHERE dev_eui = ?";

std::string JoinIds(const std::vector<std::int64_t>& ids) {
    std::ostringstream out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        out << (i == 0 ? "" : ",") << ids[i];
    }
    return out.str();
}

std::vector<std::int64_t> SplitIds(const std::string& text) {
    std::vector<std::int64_t> ids;
    for (const auto& piece : foundation::StringUtil::Split(text, ",")) {
        if (!piece.empty()) {
            try {
                ids.push_back(std::stoll(piece));
            } catch (const std::exception&) {
                // Only this worker writes the column; a piece that is not a number is skipped.
            }
        }
    }
    return ids;
}

}  // namespace

BridgeDownlinkWorker::BridgeDownlinkWorker(const foundation::AbsLogger& parentLogger,
                                           const db::BridgeDbManager& db, BridgeDownlinkService& downlinks,
                                           Settings settings)
    : logger_(parentLogger.createSubLogger("downlink/worker", 0)),
      db_(db),
      downlinks_(downlinks),
      settings_(settings) {}

BridgeDownlinkWorker::BridgeDownlinkWorker(const foundation::AbsLogger& parentLogger,
                                           const db::BridgeDbManager& db, BridgeDownlinkService& downlinks)
    : BridgeDownlinkWorker(parentLogger, db, downlinks, Settings{}) {}

BridgeDownlinkWorker::~BridgeDownlinkWorker() { stop(); }

bool BridgeDownlinkWorker::start() {
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> left;
    const bool ready = db_.protectService().protectQuery(
        [&](SQLite::Database& database) {
            database.exec(kCreateTable);
            SQLite::Statement load(database, kLoad);
            while (load.executeStep()) {
                left.emplace_back(load.getColumn(0).getString(), SplitIds(load.getColumn(1).getString()));
            }
            return true;
        },
        "startDownlinkWorker", true);
    if (!ready) {
        logger_->error()
            << "Pending configuration downlinks cannot be recorded; the downlink worker does not start";
        return false;
    }
    bool held = false;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [devEui, ids] : left) {
            enqueueLocked(devEui, ids);
        }
        stopping_ = false;
        held = held_;
    }
    calls_.rearm();
    if (!left.empty()) {
        logger_->info() << "Sending the configuration downlinks of " << left.size()
                        << " sensor(s) left waiting by the last run"
                        << (held ? " once ChirpStack answers" : "");
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

bool BridgeDownlinkWorker::recordPending(const db::DevEuiRegIdsMap& written) const {
    return db_.protectService().protectQuery(
        [&](SQLite::Database& database) {
            SQLite::Statement record(database, kRecord);
            for (const auto& [devEui, ids] : written) {
                record.reset();
                record.bind(1, devEui);
                record.bind(2, JoinIds(ids));
                record.exec();
            }
            return true;
        },
        "recordPendingDownlinks", false);
}

bool BridgeDownlinkWorker::clearPending(const std::string& devEui) const {
    return db_.protectService().protectQuery(
        [&](SQLite::Database& database) {
            SQLite::Statement clear(database, kClear);
            clear.bind(1, devEui);
            clear.exec();
            return true;
        },
        "clearPendingDownlink", false);
}

void BridgeDownlinkWorker::enqueueLocked(const std::string& devEui, const std::vector<std::int64_t>& ids) {
    auto [it, added] = queued_.try_emplace(devEui);
    it->second.insert(ids.begin(), ids.end());
    if (added) {
        order_.push_back(devEui);
    }
}

void BridgeDownlinkWorker::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void BridgeDownlinkWorker::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    wake_.notify_all();
}

void BridgeDownlinkWorker::submit(const db::DevEuiRegIdsMap& written) {
    if (written.empty()) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        for (const auto& [devEui, ids] : written) {
            enqueueLocked(devEui, ids);
        }
    }
    wake_.notify_all();
}

std::size_t BridgeDownlinkWorker::waiting() const {
    std::lock_guard lock(mutex_);
    return order_.size() + (inFlight_ ? 1 : 0);
}

void BridgeDownlinkWorker::run() {
    const ChirpStackCallCanceller::ThreadScope cancellable(calls_);
    std::chrono::milliseconds pause = settings_.firstRetry;
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || (!held_ && !order_.empty()); });
        if (stopping_) {
            break;
        }
        const std::string devEui = order_.front();
        order_.pop_front();
        const auto node = queued_.extract(devEui);
        const std::vector<std::int64_t> ids(node.mapped().begin(), node.mapped().end());
        inFlight_ = devEui;
        lock.unlock();

        // Outside every lock: ChirpStack may take up to its deadline to answer.
        std::vector<std::string> failed;
        downlinks_.sendConfigurationDownlinkAndUpdateDbById({{devEui, ids}}, &failed);
        const bool sent = failed.empty();

        lock.lock();
        inFlight_.reset();
        if (sent) {
            pause = settings_.firstRetry;
            // Written again meanwhile: the row stays for the downlink still to come.
            if (queued_.count(devEui) == 0) {
                lock.unlock();
                clearPending(devEui);
                lock.lock();
            }
            continue;
        }
        // Back to the front, merged with what came meanwhile, and tried again after the pause.
        auto [it, added] = queued_.try_emplace(devEui);
        it->second.insert(ids.begin(), ids.end());
        if (!added) {
            order_.erase(std::find(order_.begin(), order_.end(), devEui));
        }
        order_.push_front(devEui);
        if (stopping_) {
            break;  // cut short by the stop: kept for the next start
        }
        logger_->warn() << "Configuration downlink of sensor " << devEui
                        << " not queued by ChirpStack, trying again in " << pause.count() << " ms ("
                        << order_.size() << " sensor(s) waiting)";
        wake_.wait_for(lock, pause, [this] { return stopping_; });
        pause = std::min(pause * 2, settings_.maxRetry);
    }
}

void BridgeDownlinkWorker::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    calls_.cancel();
    if (thread_.joinable()) {
        thread_.join();
    }
    std::lock_guard lock(mutex_);
    if (!order_.empty()) {
        std::ostringstream sensors;
        for (std::size_t i = 0; i < order_.size(); ++i) {
            sensors << (i == 0 ? "" : ", ") << order_[i];
        }
        logger_->warn() << "Stopping with " << order_.size()
                        << " configuration downlink(s) not sent, kept for the next start: " << sensors.str();
    }
}

}  // namespace qim::bridge::core
