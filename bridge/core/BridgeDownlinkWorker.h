#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/core/ChirpStackCallCanceller.h"
#include "bridge/db/BridgeDbRegsService.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::bridge::db {
class BridgeDbManager;
}

namespace qim::bridge::core {

class BridgeDownlinkService;

// Carries written configuration to the sensors on a thread of its own, so that whoever took the write
// (a Modbus or BACnet client, the web interface) is answered without waiting for ChirpStack. Sensors
// are served in the order their writes came; writes to a sensor still waiting are merged, since its
// downlink always carries the sensor's latest configuration values. While ChirpStack fails or does not
// answer, the sensor at the front is tried again after a pause that doubles up to a bound; nothing is
// dropped. What waits is also recorded in the store (in the write's own transaction), so a restart sends
// it; it is removed once ChirpStack has queued the downlink. A program that starts while ChirpStack has
// not answered yet holds the worker: the writes wait, recorded, until it is released.
class BridgeDownlinkWorker {
public:
    struct Settings {
        std::chrono::milliseconds firstRetry{500};
        std::chrono::milliseconds maxRetry{30000};
    };

    // The store and the service must outlive the worker.
    BridgeDownlinkWorker(const foundation::AbsLogger& parentLogger, const db::BridgeDbManager& db,
                         BridgeDownlinkService& downlinks, Settings settings);
    BridgeDownlinkWorker(const foundation::AbsLogger& parentLogger, const db::BridgeDbManager& db,
                         BridgeDownlinkService& downlinks);
    ~BridgeDownlinkWorker();
    BridgeDownlinkWorker(const BridgeDownlinkWorker&) = delete;
    BridgeDownlinkWorker& operator=(const BridgeDownlinkWorker&) = delete;

    // Prepares the record of waiting sensors, queues what an earlier run left waiting and starts the
    // thread; false (logged) when the store cannot be used.
    bool start();
    // Until release, nothing is sent: writes are recorded and queued as usual. Before start or after.
    void hold();
    // Sends what waits, at once.
    void release();
    // Records the sensors as waiting; call inside the transaction that stores the written values, so
    // both are committed or neither. False when the record failed (the transaction should then fail).
    bool recordPending(const db::DevEuiRegIdsMap& written) const;
    // Queues the sensors' downlinks (after the write's transaction committed).
    void submit(const db::DevEuiRegIdsMap& written);
    // Ends the thread; the ChirpStack calls of a downlink in progress are cancelled, so a ChirpStack that
    // does not answer is not waited for. Logs the sensors still waiting (they stay recorded in the store
    // for the next start).
    void stop();

    // Sensors waiting or in progress.
    std::size_t waiting() const;

private:
    void run();
    void enqueueLocked(const std::string& devEui, const std::vector<std::int64_t>& ids);
    bool clearPending(const std::string& devEui) const;

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    const db::BridgeDbManager& db_;
    BridgeDownlinkService& downlinks_;
    Settings settings_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> order_;
    std::map<std::string, std::set<std::int64_t>> queued_;
    std::optional<std::string> inFlight_;
    bool stopping_ = false;
    bool held_ = false;
    // The thread's ChirpStack calls, cancelled by stop.
    ChirpStackCallCanceller calls_;
    std::thread thread_;
};

}  // namespace qim::bridge::core
