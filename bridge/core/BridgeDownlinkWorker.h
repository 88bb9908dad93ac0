#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/core/ChirpStackCallCanceller.h"
#include "bridge/db/BridgeDbRegsService.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"
#include "foundation/logger/TalliedLogger.h"

namespace qim::foundation {
class LivenessLock;
}
namespace qim::bridge::db {
class BridgeDbManager;
}

namespace qim::bridge::core {

class BridgeDownlinkService;

// Carries written configuration to the sensors on a thread of its own, so that whoever took the write
// (a Modbus or BACnet client, the web interface) is answered without waiting for ChirpStack.
//
// What waits is recorded in the store (in the write's own transaction), one row per sensor in the order
// the sensors were first written; writes to a sensor still waiting are merged into its row, since its
// downlink always carries the sensor's latest configuration values. Several programs work on one store,
// and each row is sent by exactly one of them: the program whose worker claimed it in the store's
// transaction (the writer's own when its worker is released, else the first released worker that takes
// it up). A claim names the program, which holds a liveness mark for as long as it runs; a worker that
// finds a claim whose program no longer runs (killed, crashed) releases it within one watch interval, so
// that a live worker takes it over. A row is removed once ChirpStack has queued its downlink and no write
// came after the one the downlink carried; a write that comes meanwhile has it sent again.
//
// While ChirpStack fails or does not answer, the sensor at the front is tried again after a pause that
// doubles up to a bound, the others waiting behind it; nothing is dropped. A stop gives the worker's claims
// up, so that another program or the next start sends them at once. A program that starts while
// ChirpStack has not answered yet holds the worker: the writes wait, recorded and claimed by nobody, until
// it is released (or another program's worker takes them).
class BridgeDownlinkWorker {
public:
    struct Settings {
        std::chrono::milliseconds firstRetry{500};
        std::chrono::milliseconds maxRetry{30000};
        // How often the claims of other programs are looked at, and the rows nobody claimed.
        std::chrono::milliseconds watchInterval{2000};
        // The longest submitAndAwait waits for a downlink's first try.
        std::chrono::milliseconds answerBound{60000};
    };
    // A sensor whose configuration downlink waits, and since when (seconds since 1970, UTC; none when the
    // row was recorded before the store kept it).
    struct Pending {
        std::string devEui;
        std::optional<std::int64_t> since;
    };

    // The store and the service must outlive the worker.
    BridgeDownlinkWorker(const foundation::AbsLogger& parentLogger, const db::BridgeDbManager& db,
                         BridgeDownlinkService& downlinks, Settings settings);
    BridgeDownlinkWorker(const foundation::AbsLogger& parentLogger, const db::BridgeDbManager& db,
                         BridgeDownlinkService& downlinks);
    ~BridgeDownlinkWorker();
    BridgeDownlinkWorker(const BridgeDownlinkWorker&) = delete;
    BridgeDownlinkWorker& operator=(const BridgeDownlinkWorker&) = delete;

    // Takes the program's liveness mark, releases the claims of programs that no longer run, says how
    // many sensors an earlier run left waiting, and starts the thread; false (logged) when the store or
    // the mark cannot be used.
    bool start();
    // Until release, nothing is claimed or sent: writes are recorded for whichever worker sends first.
    // Before start or after.
    void hold();
    // Sends what waits, at once.
    void release();
    // Records the sensors as waiting (claimed by this program unless it is held); call inside the
    // transaction that stores the written values, so both are committed or neither. False when the
    // record failed (the transaction should then fail).
    bool recordPending(const db::DevEuiRegIdsMap& written) const;
    // Has the sensors' downlinks sent (after the write's transaction committed).
    void submit(const db::DevEuiRegIdsMap& written);
    // submit, then waits until this worker has tried each sensor's downlink once since (or cannot soon:
    // it is held or stopping, it waits out a ChirpStack failure, or another program holds the sensor's
    // row), at most settings.answerBound. The sensors whose downlink is still waiting then, in any program.
    std::vector<std::string> submitAndAwait(const db::DevEuiRegIdsMap& written);
    // Ends the thread; the ChirpStack calls of a downlink in progress are cancelled, so a ChirpStack that
    // does not answer is not waited for. Gives the worker's claims up and logs the sensors still waiting
    // (they stay recorded in the store).
    void stop();

    // Sensors waiting that this worker may send: its own claims and the rows nobody claimed.
    std::size_t waiting() const;
    // The program's identity in the claims it makes.
    const std::string& identity() const { return identity_; }

    // The sensors whose configuration downlink waits in the store (by any program), of those named (all
    // when none is named), in the order they were first written; nothing when the store cannot be read.
    static std::optional<std::vector<Pending>> PendingIn(const db::BridgeDbManager& db,
                                                         const std::vector<std::string>& devEuis);

private:
    struct Claim {
        std::string devEui;
        std::vector<std::int64_t> ids;
        std::int64_t writes = 0;
    };

    void run();
    // The oldest row this worker may send, claimed for it; nothing when there is none (or the store
    // failed, logged).
    std::optional<Claim> claimNext();
    // Removes the row when no write came after the claim; false when it stays (written again).
    bool finish(const Claim& claim);
    // Releases the claims of programs that no longer run; whether a row waits that this worker may send.
    bool watch();
    void giveUpClaims(std::vector<std::string>& kept);

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    const db::BridgeDbManager& db_;
    BridgeDownlinkService& downlinks_;
    Settings settings_;
    const std::string token_;
    const std::string identity_;
    std::unique_ptr<foundation::LivenessLock> alive_;
    // What ChirpStack's absence and the store's failures make the thread say at every try.
    logger::TalliedLogger tally_{*logger_};

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable settled_;  // a try ended, or the thread went quiet
    bool running_ = false;
    bool stopping_ = false;
    bool held_ = false;
    bool woken_ = true;     // something may wait: look at the store
    bool pausing_ = false;  // waiting out a ChirpStack failure
    std::optional<std::string> inFlight_;
    // Looks at the store, counted; the last one that found nothing to send; per sensor, the look that
    // claimed its last try (kept while someone waits in submitAndAwait).
    std::uint64_t looks_ = 0;
    std::uint64_t quietLook_ = 0;
    std::map<std::string, std::uint64_t> tried_;
    int awaiting_ = 0;
    // The thread's ChirpStack calls, cancelled by stop.
    ChirpStackCallCanceller calls_;
    std::thread thread_;
};

}  // namespace qim::bridge::core
