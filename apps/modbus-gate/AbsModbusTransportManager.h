#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/AbsManager.h"
#include "foundation/conf/ConfManager.h"
#include "foundation/conf/RConfItem.h"
#include "foundation/logger/LogTally.h"
#include "foundation/logger/LoggerManager.h"
#include "foundation/logger/SubLoggerHelper.h"
#include "foundation/logger/TrafficLogger.h"

typedef struct _modbus modbus_t;

namespace qim::bridge::core {
class BridgeEventManager;
class ComActivityPublisher;
}  // namespace qim::bridge::core

namespace qim::modbusgate {

class ModbusManager;
class ModbusMappingManager;

// One way requests reach modbus-gate (TCP server, RTU slave): decides from the configuration whether it
// runs, opens it, serves it on a thread of its own and hands every framed request to handleRequest,
// which decodes, executes and answers it the same way for every transport. The process counts the
// running transport threads so that its main thread can wait for them.
class AbsModbusTransportManager : public foundation::AbsManager {
public:
    static constexpr std::chrono::seconds kRefusalLogInterval{10};
    // How late, at most, a serving loop that waits for its line tells the counts of a flood that stopped.
    static constexpr std::chrono::milliseconds kOverdueCheck{1000};
    // The time of the log tallies (steady_clock's when none is given).
    using Clock = logger::LogTally::Clock;

    // The managers must outlive the transport.
    AbsModbusTransportManager(const logger::LoggerManager& loggers, const std::string& loggerName,
                              const std::vector<std::string>& trafficTags,
                              const foundation::ConfManager& conf, ModbusManager& modbus,
                              ModbusMappingManager& mapping, bridge::core::BridgeEventManager& events,
                              const Clock& clock = {});
    ~AbsModbusTransportManager() override;
    AbsModbusTransportManager(const AbsModbusTransportManager&) = delete;
    AbsModbusTransportManager& operator=(const AbsModbusTransportManager&) = delete;

    // False only when the transport is enabled and failed to open.
    bool init() override;
    bool isEnabled() const;
    // Enabled in the configuration, but init could not open it (it said why).
    bool failedToOpen() const { return failedToOpen_; }
    // Starts the transport thread; false when it runs already, is not enabled or the thread failed.
    bool start();
    // Asks the transport thread to end (main thread); it ends within one pass of its loop.
    virtual void stop() = 0;

    // Decodes, executes under the mapping mutex and answers one request; the bytes sent, negative when
    // the reply could not be sent. Notes "bridge/com/rx" before and "bridge/com/tx" after (throttled).
    // With the traffic logger at TRACE, the request's and the reply's bytes are a traffic line.
    // tracing: whether logger_ writes TRACE, read once for the request by the transport.
    // receivedAtCheck: ModbusManager::storeChecks() as read once the request was whole, when known.
    int handleRequest(modbus_t* context, const std::uint8_t* request, int requestLength,
                      const std::uint8_t* pdu, std::uint8_t pduLength, bool tracing,
                      std::optional<std::uint64_t> receivedAtCheck = std::nullopt);

    // The process-wide count of running transport threads, and the wait of the main thread on it.
    static int runningTransportThreads();
    // The same, for predicates that run with transportMutex held (waitForTransports).
    static int runningTransportThreadsLocked();
    static std::condition_variable& transportCondition();
    static std::mutex& transportMutex();
    // Waits until the predicate holds (tested first) or the time is up; the predicate's last answer.
    static bool waitForTransports(const std::function<bool()>& predicate,
                                  std::optional<std::chrono::milliseconds> timeout = std::nullopt);

protected:
    virtual const foundation::RConfItem<bool>& getEnabledConfItem() const = 0;
    virtual bool openTransport() = 0;
    // One pass; false ends the thread.
    virtual bool runOnce() = 0;
    virtual void cleanup() = 0;

    bool run();
    bool startThread();
    // A request refused for the client's own reasons: a WARN line at most once per kRefusalLogInterval
    // for each exception code, with the count of the refusals it stands for.
    void logRefusal(std::uint8_t exceptionCode, const std::string& why);
    // Whether a tally of this transport or of the register store holds counts not told yet: the serving
    // loop then waits at most kOverdueCheck at a time, so that they are told soon after they are due.
    // The serving loop asks it every round: the transport's own tallies, which only its thread counts
    // (through countTally) and tells, are looked at again only after one of them counted or told.
    bool tallyWaiting();
    // Whether a tally of this transport holds counts not told yet (each transport adds its own).
    virtual bool ownTallyWaiting() const;
    // One more event (or amount) on a tally of this transport: LogTally::count.
    std::uint64_t countTally(logger::LogTally& tally, std::uint64_t amount = 1);
    // The counts of the tallies whose interval has passed since their last line, each as a line of its
    // own; at the stop every count not told yet. Called by the serving loop at every pass and at the
    // end of the thread, so that a flood that stops is counted too.
    virtual void logOverdueTallies(bool atStop);
    void markStopped() { running_ = false; }
    bool isRunning() const { return running_; }

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    std::unique_ptr<logger::TrafficLogger> traffic_;
    const foundation::ConfManager& conf_;
    ModbusManager& modbus_;
    ModbusMappingManager& mapping_;
    bridge::core::BridgeEventManager& events_;
    // The activity notices, looked up at the first request (by the serving thread, which alone uses it).
    bridge::core::ComActivityPublisher* activity_ = nullptr;
    bool initialized_ = false;
    bool enabled_ = false;
    bool failedToOpen_ = false;
    std::atomic<bool> running_{false};
    std::thread thread_;
    // Illegal function, illegal data address, illegal data value.
    std::array<logger::LogTally, 3> refusals_;

private:
    // The reply that reply() has libmodbus send, caught on a socket pair of the transport's own and sent
    // on as libmodbus sends it (in one call, a part taken a failure), then logged as a traffic line with
    // the request's bytes. libmodbus's own debug output stays off: it prints through stdio, beside the
    // console's lines.
    template <class Reply>
    int replyFramed(modbus_t* context, const std::uint8_t* request, int requestLength, const Reply& reply);

    // The socket pair replyFramed catches replies on, made at the first; -1 before.
    std::array<int, 2> framed_{-1, -1};
    // ownTallyWaiting() as last looked at, and whether a tally counted or told since.
    bool ownTallyWaiting_ = false;
    bool ownTalliesMoved_ = true;
};

}  // namespace qim::modbusgate
