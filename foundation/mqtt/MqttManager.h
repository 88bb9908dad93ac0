#pragma once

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
#include <utility>
#include <vector>

#include "foundation/base/AbsManager.h"
#include "foundation/logger/LogTally.h"
#include "foundation/mqtt/KeyedCallbacksRegister.h"
#include "foundation/mqtt/MqttSettings.h"

struct mosquitto;
struct mosquitto_message;

namespace qim::logger {
class LoggerManager;
class SubLoggerHelper;
}  // namespace qim::logger

namespace qim::foundation {

class ConfManager;

// Receives one message: its topic, its payload bytes (no terminator) and their count. Both pointers are
// valid only during the call.
using MqttMessageCallback = std::function<void(const char* topic, const void* payload, int length)>;

// The program's one connection to the local MQTT broker, driven by the library's network thread. Each
// topic filter is subscribed at the broker once, however many callbacks share it, and again after every
// (re)connection; every message goes to each callback whose filter matches its topic. All callbacks run
// on the network thread, one at a time. A broker that is not there yet when the program starts is
// waited for: the connection is tried again in the background until it is made, and a lost connection
// is tried again every 1 to 2 s. Messages are dispatched only once start has run: a program makes its
// subscriptions between init and start, so that what the broker held for its session finds them.
//
// A broker that goes away is told once (WARN), then as a reminder with what was dropped and kept so
// far at most once per reminder interval, and its return once (INFO, with what was dropped meanwhile).
// Meanwhile QoS 0 notices (those a later one replaces) are dropped and counted, and QoS 1 messages are
// kept by the library for the connection's return, up to kMaxKeptWhileAway, past which they are
// dropped and counted too.
class MqttManager : public AbsManager {
public:
    // QoS 1 messages kept for the connection's return while the broker is away.
    static constexpr std::uint64_t kMaxKeptWhileAway = 1000;
    // Told on the network thread when the connection is made (true; after the subscriptions are asked
    // for again) or lost (false). A listener must not add or remove listeners.
    using ConnectionListener = std::function<void(bool connected)>;

    // Reads the broker's host and port and the library's log level from the configuration (defaults "",
    // 1883 and 2); no network activity. Without a client id the library makes one up and the session is
    // clean.
    MqttManager(const ConfManager& conf, const logger::LoggerManager& loggerManager,
                std::optional<std::string> clientId);
    // The same with settings given by the caller.
    MqttManager(const MqttSettings& settings, const logger::LoggerManager& loggerManager,
                std::optional<std::string> clientId);
    // Stops and destroys the client (a manager never started or initialised logs the matching warnings).
    ~MqttManager() override;
    MqttManager(const MqttManager&) = delete;
    MqttManager& operator=(const MqttManager&) = delete;

    // Creates the client and starts an asynchronous connection; false when already initialised or when the
    // library refuses the client or its settings (logged). A broker that cannot be reached now is logged
    // as an error but still gives true: start then tries again until the connection is made. Does not
    // start the network thread.
    bool init() override;
    // Starts the network thread, and the background attempts when the first connection failed; false
    // (logged) when the library refuses.
    bool start();
    // Ends the background attempts, disconnects from the broker and waits for the network thread to end;
    // false (logged) when there was no running network thread.
    bool stop();
    // Destroys the client; false (logged) when there is none.
    bool destroy();

    // The handle of the registered callback, or no value (logged) when the callback is empty or the library
    // refuses the subscription; a refused subscription leaves no callback behind. While there is no
    // connection the callback is kept and the filter is subscribed once the connection is made.
    std::optional<void*> subscribe(const std::string& topicFilter, const MqttMessageCallback& callback);
    // Removes the callback; the broker subscription ends with the filter's last callback. An unknown handle
    // does nothing.
    void unsubscribe(void* handle);
    // Queues the message with QoS 1; true means the library took it, not that the broker has it. While
    // the broker is away the library keeps it and sends it after reconnecting (true), up to
    // kMaxKeptWhileAway messages; past them it is dropped (false, counted in the line of the broker's
    // return).
    bool publish(const std::string& topic, const void* payload, int length);
    // The same with the given QoS: 0 for notices that a later one replaces, which the broker need not
    // acknowledge; while the broker is away they are dropped (false, counted).
    bool publish(const std::string& topic, const void* payload, int length, int qos);
    // Whether the connection to the broker is up now.
    bool connected() const { return connected_.load(std::memory_order_acquire); }
    // The listener is told of every later connection and loss until it is removed; the handle names it.
    std::uint64_t addConnectionListener(ConnectionListener listener);
    // After it returns, the listener is not called again. An unknown handle does nothing.
    void removeConnectionListener(std::uint64_t handle);

    // Callbacks given to the library; obj is the manager.
    static void OnMessage(struct mosquitto* mosq, void* obj, const struct mosquitto_message* message);
    static void OnConnect(struct mosquitto* mosq, void* obj, int rc);
    static void OnDisconnect(struct mosquitto* mosq, void* obj, int rc);
    static void OnLog(struct mosquitto* mosq, void* obj, int level, const char* text);

private:
    void resubscribeAll();
    // The connection is made (rc 0) or refused by the broker (rc not 0): its line.
    void connectionMade(int rc);
    // The connection is lost, or an attempt failed: the line of the broker going away, else a count.
    void connectionLost(int rc);
    // Something happened while the broker is away (a failed try, a message dropped or kept): the
    // reminder once its interval has passed since the last line. Called with awayMutex_ held.
    void remindWhileAway();
    void tellListeners(bool connected);
    // Counts a publication that cannot go out now.
    bool dropWhileAway();
    // The library's network thread waits, without trying again, for a first connection that failed at
    // once; this thread tries it again with growing pauses until one attempt is under way.
    void retryFirstConnection();
    void endFirstConnectionRetries();

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    std::shared_ptr<logger::SubLoggerHelper> mosqLogger_;
    KeyedCallbacksRegister<std::string, const char*, const void*, int> callbacks_;
    std::string host_;
    int port_;
    std::optional<std::string> clientId_;
    std::chrono::steady_clock::duration reminderInterval_;
    struct mosquitto* mosq_ = nullptr;
    std::atomic<bool> connected_{false};
    // The broker's absence: whether it has been told, since when, what was dropped and kept meanwhile,
    // and the events since the last reminder.
    std::mutex awayMutex_;
    bool away_ = false;
    std::chrono::steady_clock::time_point awaySince_{};
    std::uint64_t dropped_ = 0;
    std::uint64_t kept_ = 0;
    std::unique_ptr<logger::LogTally> tries_;
    std::mutex listenersMutex_;
    std::vector<std::pair<std::uint64_t, ConnectionListener>> listeners_;
    std::uint64_t nextListener_ = 1;
    bool firstConnectionFailed_ = false;
    std::mutex retryMutex_;
    std::condition_variable retryWake_;
    bool retryEnding_ = false;
    std::thread retryThread_;
};

}  // namespace qim::foundation
