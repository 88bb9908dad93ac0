#include "foundation/mqtt/MqttManager.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/conf/ConfManager.h"
#include "testing/ChildProcess.h"
#include "testing/MosquittoBroker.h"
#include "testing/RecordingLogger.h"
#include "testing/TempRoot.h"
#include "testing/WaitFor.h"

using namespace std::chrono_literals;
using qim::foundation::MqttManager;
using qim::foundation::MqttMessageCallback;
using qim::foundation::MqttSettings;
using qim::testing::MosquittoBroker;
using qim::testing::RecordingLoggerManager;
using qim::testing::runProgram;
using qim::testing::waitFor;

namespace {

// Reconnection waits 1 s, then 2 s at most, but a loaded machine stretches it.
constexpr auto kReconnectLimit = qim::testing::kPatience;

const std::string kConnected = "[INFO] [mqtt] MQTT connection event with 127.0.0.1 = 0";

// Every message a callback received, in arrival order.
class Inbox {
public:
    MqttMessageCallback callback() {
        return [this](const char* topic, const void* payload, int length) {
            std::lock_guard lock(mutex_);
            messages_.emplace_back(topic,
                                   length > 0 ? std::string(static_cast<const char*>(payload), length) : "");
        };
    }
    int count(const std::string& topic, const std::string& payload) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& m : messages_) {
            n += m.first == topic && m.second == payload ? 1 : 0;
        }
        return n;
    }
    size_t size() const {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> messages_;
};

// Runs stop on a thread of its own; a stop that does not return within the limit ends the test program,
// since nothing could join the stuck thread.
bool stopReturnsWithin(MqttManager& manager, std::chrono::seconds limit) {
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    std::thread([&manager, done] { done->set_value(manager.stop()); }).detach();
    if (result.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "MqttManager::stop did not return\n");
        std::_Exit(1);
    }
    return result.get();
}

class MqttManagerFixture : public ::testing::Test {
protected:
    MqttSettings settings() const { return MqttSettings{"127.0.0.1", broker.port(), 2}; }

    // The lines that begin with start (a connection after an outage says more after its event).
    int linesStartingWith(const std::string& start) const {
        int n = 0;
        for (const auto& line : logs.sink->lines()) {
            n += line.rfind(start, 0) == 0 ? 1 : 0;
        }
        return n;
    }
    int connections() const { return linesStartingWith(kConnected); }

    // Connection attempts refused by a broker that is not there, at once or once under way (the first
    // of an outage told at WARN, the others at DEBUG).
    int refusedAttempts() const {
        const std::string code = std::to_string(MOSQ_ERR_ERRNO);
        return logs.sink->count("[DEBUG] [mqtt] MQTT server at 127.0.0.1:" + std::to_string(broker.port()) +
                                " not reached yet, code " + code) +
               linesStartingWith("[WARN] [mqtt] MQTT disconnect event with 127.0.0.1 = " + code) +
               logs.sink->count("[DEBUG] [mqtt] MQTT disconnect event with 127.0.0.1 = " + code);
    }

    // A manager that has been initialised, started and has seen its connection established.
    std::unique_ptr<MqttManager> connectedManager(std::optional<std::string> clientId) {
        auto manager = std::make_unique<MqttManager>(settings(), logs.manager, std::move(clientId));
        const int before = connections();
        EXPECT_TRUE(manager->init());
        EXPECT_TRUE(manager->start());
        EXPECT_TRUE(waitFor([&] { return connections() > before; }, kReconnectLimit)) << logs.sink->all();
        return manager;
    }

    void publishFromOutside(const std::string& topic, const std::string& message) {
        ASSERT_EQ(runProgram({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-q",
                              "1", "-t", topic, "-m", message}),
                  0);
    }

    // A subscription is in force only once the broker has handled it, which nothing reports to the
    // client; publishing again until the message arrives covers that gap.
    bool publishUntilReceived(const std::string& topic, const std::string& message, const Inbox& inbox) {
        const auto deadline = std::chrono::steady_clock::now() + qim::testing::kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            publishFromOutside(topic, message);
            if (waitFor([&] { return inbox.count(topic, message) > 0; }, 500ms)) {
                return true;
            }
        }
        return false;
    }

    RecordingLoggerManager logs;
    MosquittoBroker broker;
};

TEST_F(MqttManagerFixture, OneBrokerSubscriptionPerFilterWhateverTheCallbacks) {
    auto mqtt = connectedManager("gw-share");
    const std::string filter = "bridge/regs/updated";
    Inbox first, second, third;

    auto a = mqtt->subscribe(filter, first.callback());
    auto b = mqtt->subscribe(filter, second.callback());
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(
        logs.sink->has("[DEBUG] [mqtt] Already subscribed to bridge/regs/updated, adding to the list."));

    ASSERT_TRUE(mqtt->publish(filter, "one", 3));
    ASSERT_TRUE(waitFor([&] { return first.size() == 1 && second.size() == 1; }));
    EXPECT_EQ(broker.subscribeCount("gw-share", filter), 1);

    // Removing one of two callbacks leaves the broker subscription alone.
    mqtt->unsubscribe(*a);
    ASSERT_TRUE(mqtt->publish(filter, "two", 3));
    ASSERT_TRUE(waitFor([&] { return second.count(filter, "two") == 1; }));
    EXPECT_EQ(first.count(filter, "two"), 0);
    EXPECT_EQ(broker.unsubscribeCount("gw-share", filter), 0);

    // The last one ends it; removing it again, or a handle never given out, sends nothing more.
    mqtt->unsubscribe(*b);
    ASSERT_TRUE(waitFor([&] { return broker.unsubscribeCount("gw-share", filter) == 1; }));
    EXPECT_TRUE(logs.sink->has("[DEBUG] [mqtt] Unsubscribed from MQTT topics bridge/regs/updated"));
    mqtt->unsubscribe(*b);
    int notAHandle = 0;
    mqtt->unsubscribe(&notAHandle);

    // A filter whose callbacks were all removed is new again: subscribed at the broker once more.
    auto c = mqtt->subscribe(filter, third.callback());
    ASSERT_TRUE(c);
    ASSERT_TRUE(waitFor([&] { return broker.subscribeCount("gw-share", filter) == 2; }));
    ASSERT_TRUE(mqtt->publish(filter, "three", 5));
    ASSERT_TRUE(waitFor([&] { return third.count(filter, "three") == 1; }));
    EXPECT_EQ(broker.unsubscribeCount("gw-share", filter), 1);
    EXPECT_EQ(first.size() + second.size(), 3u);
}

TEST_F(MqttManagerFixture, MessageReachesEveryMatchingFilterOnceWithItsExactBytes) {
    auto mqtt = connectedManager("gw-match");
    Inbox up, up2, all, other;
    ASSERT_TRUE(mqtt->subscribe("application/+/device/+/event/up", up.callback()));
    ASSERT_TRUE(mqtt->subscribe("application/+/device/+/event/up", up2.callback()));
    ASSERT_TRUE(mqtt->subscribe("#", all.callback()));
    ASSERT_TRUE(mqtt->subscribe("bridge/#", other.callback()));

    const std::string topic = "application/7/device/0011223344556677/event/up";
    const std::string payload("\x00\x01\xff\x00", 4);  // raw bytes, zeros included
    ASSERT_TRUE(mqtt->publish(topic, payload.data(), static_cast<int>(payload.size())));
    ASSERT_TRUE(waitFor([&] { return all.count(topic, payload) == 1; }));
    // A later message on a topic that only "#" takes marks the end of the first one's deliveries.
    publishFromOutside("marker/end", "x");
    ASSERT_TRUE(waitFor([&] { return all.count("marker/end", "x") == 1; }));

    EXPECT_EQ(up.count(topic, payload), 1);
    EXPECT_EQ(up2.count(topic, payload), 1);
    EXPECT_EQ(all.count(topic, payload), 1);
    EXPECT_EQ(up.size(), 1u);
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(other.size(), 0u);
}

TEST_F(MqttManagerFixture, MessagesHeldForAKeptSessionReachCallbacksAddedBeforeStart) {
    {
        auto first = connectedManager("gw-held");
        Inbox ignored;
        ASSERT_TRUE(first->subscribe("held/#", ignored.callback()));
        ASSERT_TRUE(waitFor([&] { return broker.subscribeCount("gw-held", "held/#") > 0; }));
        ASSERT_TRUE(stopReturnsWithin(*first, 10s));
    }
    // The broker holds these for the session while no client of that id is connected.
    for (const char* payload : {"1", "2", "3"}) {
        publishFromOutside("held/a", payload);
    }
    publishFromOutside("held/b", "x");

    MqttManager again(settings(), logs.manager, "gw-held");
    Inbox inbox;
    ASSERT_TRUE(again.init());
    ASSERT_TRUE(again.subscribe("held/a", inbox.callback()));
    ASSERT_TRUE(again.start());
    ASSERT_TRUE(waitFor([&] { return inbox.size() == 3; }, kReconnectLimit)) << logs.sink->all();
    EXPECT_EQ(inbox.count("held/a", "1") + inbox.count("held/a", "2") + inbox.count("held/a", "3"), 3);
    // The session's old filter still brings held/b, which nothing here takes.
    EXPECT_TRUE(waitFor([&] {
        return logs.sink->has("[DEBUG] [mqtt] No subscription matches MQTT message on topic held/b, dropped");
    })) << logs.sink->all();
    EXPECT_TRUE(stopReturnsWithin(again, 10s));
}

TEST_F(MqttManagerFixture, SubscriptionsComeBackAfterBrokerRestartWithoutNewSubscribe) {
    struct Case {
        const char* name;
        std::optional<std::string> clientId;
    };
    const Case kCases[] = {
        {"kept session", std::string("gw-restart")},
        {"clean session, id from the library", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto mqtt = connectedManager(c.clientId);
        Inbox inbox;
        const std::string filter = std::string("restart/") + (c.clientId ? "kept" : "clean") + "/#";
        const std::string topic = std::string("restart/") + (c.clientId ? "kept" : "clean") + "/x";
        ASSERT_TRUE(mqtt->subscribe(filter, inbox.callback()));
        // A filter the library refuses is not registered, so it is not renewed either.
        EXPECT_FALSE(mqtt->subscribe("bad/#/filter", inbox.callback()));
        ASSERT_TRUE(publishUntilReceived(topic, "before", inbox));

        const int before = connections();
        ASSERT_TRUE(broker.restart());
        ASSERT_TRUE(waitFor([&] { return connections() > before; }, kReconnectLimit)) << logs.sink->all();
        EXPECT_TRUE(logs.sink->has("[DEBUG] [mqtt] Re-subscribing to 1 MQTT topic(s) after (re)connect"));
        EXPECT_TRUE(logs.sink->has("[DEBUG] [mqtt] Re-subscribed to MQTT topic " + filter));
        if (c.clientId) {
            ASSERT_TRUE(waitFor([&] { return broker.subscribeCount(*c.clientId, filter) == 2; }));
            EXPECT_EQ(broker.subscribeCount(*c.clientId, "bad/#/filter"), 0);
        }

        // The re-subscription may still be on its way when the connection event is logged.
        ASSERT_TRUE(publishUntilReceived(topic, "after", inbox));
        ASSERT_TRUE(stopReturnsWithin(*mqtt, 10s));
    }
}

TEST_F(MqttManagerFixture, RefusedSubscriptionLeavesNoCallbackBehind) {
    auto mqtt = connectedManager("gw-refused");
    Inbox inbox;
    EXPECT_FALSE(mqtt->subscribe("bad/#/filter", inbox.callback()));
    EXPECT_TRUE(logs.sink->has("[WARN] [mqtt] Failed to subscribe to MQTT topics bad/#/filter, code " +
                               std::to_string(MOSQ_ERR_INVAL)));
    EXPECT_FALSE(mqtt->subscribe("ok/topic", MqttMessageCallback{}));
    EXPECT_TRUE(logs.sink->has("[ERROR] [mqtt] Callback is null, cannot subscribe to topics."));

    // Nothing is left to receive a message the dispatcher is handed directly.
    std::string topic = "bad/x/filter";
    mosquitto_message message{};
    message.topic = topic.data();
    qim::foundation::MqttManager::OnMessage(nullptr, mqtt.get(), &message);
    EXPECT_EQ(inbox.size(), 0u);
}

TEST_F(MqttManagerFixture, DispatchSkipsFiltersThatCannotBeMatchedAndSurvivesThrowingCallbacks) {
    auto mqtt = connectedManager("gw-dispatch");
    Inbox inbox;
    ASSERT_TRUE(
        mqtt->subscribe("a/#", [](const char*, const void*, int) { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(mqtt->subscribe("a/#", inbox.callback()));

    // A topic with a wildcard cannot be tested against a filter; brokers never send one, so hand it in.
    std::string wildcardTopic = "a/+";
    mosquitto_message message{};
    message.topic = wildcardTopic.data();
    MqttManager::OnMessage(nullptr, mqtt.get(), &message);
    EXPECT_TRUE(logs.sink->has("[WARN] [mqtt] Error checking if topic a/+ matches subscription a/#"));
    EXPECT_EQ(inbox.size(), 0u);

    std::string topic = "a/b";
    std::string payload = "p";
    message.topic = topic.data();
    message.payload = payload.data();
    message.payloadlen = 1;
    MqttManager::OnMessage(nullptr, mqtt.get(), &message);
    EXPECT_TRUE(logs.sink->has("[ERROR] [mqtt] Exception in MQTT message callback for topic a/b: boom"));
    EXPECT_EQ(inbox.count("a/b", "p"), 1);
}

// While the client is disconnected libmosquitto refuses a QoS 1 publication with MOSQ_ERR_NO_CONN, yet
// keeps it in its outgoing queue and sends it once the connection is back: the manager says it took
// it, and the message arrives, exactly once. A QoS 0 notice is dropped (false), without a line.
TEST_F(MqttManagerFixture, PublishWhileDisconnectedIsKeptAndDeliveredAfterReconnect) {
    auto mqtt = connectedManager("gw-outage");
    Inbox inbox;
    ASSERT_TRUE(mqtt->subscribe("outage/#", inbox.callback()));

    broker.stop();
    ASSERT_TRUE(waitFor([&] { return !mqtt->connected(); })) << logs.sink->all();
    EXPECT_TRUE(mqtt->publish("outage/x", "queued", 6));
    EXPECT_FALSE(mqtt->publish("outage/notice", nullptr, 0, 0));
    EXPECT_EQ(logs.sink->all().find("Failed to publish"), std::string::npos) << logs.sink->all();
    // A subscription asked for during the outage is kept and made at the broker once it is back.
    Inbox late;
    EXPECT_TRUE(mqtt->subscribe("late/#", late.callback()));
    EXPECT_FALSE(logs.sink->has("[WARN] [mqtt] Failed to subscribe to MQTT topics late/#, code " +
                                std::to_string(MOSQ_ERR_NO_CONN)));

    const int before = connections();
    ASSERT_TRUE(broker.restart());
    ASSERT_TRUE(waitFor([&] { return connections() > before; }, kReconnectLimit)) << logs.sink->all();
    ASSERT_TRUE(waitFor([&] { return inbox.count("outage/x", "queued") == 1; }));
    publishFromOutside("outage/end", "x");
    ASSERT_TRUE(waitFor([&] { return inbox.count("outage/end", "x") == 1; }));
    EXPECT_EQ(inbox.count("outage/x", "queued"), 1);
    ASSERT_TRUE(publishUntilReceived("late/x", "x", late));
    EXPECT_EQ(broker.subscribeCount("gw-outage", "late/#"), 1);
}

// A broker away while notices keep coming: one WARN when it goes, a reminder with what was dropped so
// far at most once per reminder interval, one INFO with the count of what was dropped when it is back;
// the notices cost no line of their own. The listeners hear of the loss and of the return once each.
TEST_F(MqttManagerFixture, ABrokerAwayIsToldWhenItGoesAndWhenItIsBackWithReminders) {
    struct Case {
        const char* name;
        std::chrono::steady_clock::duration reminders;
        bool reminded;
    };
    const Case cases[] = {{"no reminder within the outage", std::chrono::minutes(10), false},
                          {"reminders every second", std::chrono::seconds(1), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLoggerManager own;
        MqttSettings withReminders = settings();
        withReminders.reminderInterval = c.reminders;
        // Before the manager, which tells its listener of its stop too.
        std::mutex mutex;
        std::vector<bool> told;
        MqttManager mqtt(withReminders, own.manager, "gw-away");
        mqtt.addConnectionListener([&](bool up) {
            std::lock_guard lock(mutex);
            told.push_back(up);
        });
        ASSERT_TRUE(mqtt.init());
        ASSERT_TRUE(mqtt.start());
        ASSERT_TRUE(waitFor([&] { return mqtt.connected(); }, kReconnectLimit));
        broker.stop();
        ASSERT_TRUE(waitFor([&] { return !mqtt.connected(); }));
        // Notices for 3 s, about as often as a busy bus makes them.
        int refused = 0;
        const auto until = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < until) {
            refused += mqtt.publish("bridge/com/rx", nullptr, 0, 0) ? 0 : 1;
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(broker.restart());
        ASSERT_TRUE(waitFor([&] { return mqtt.connected(); }, kReconnectLimit)) << own.sink->all();
        EXPECT_TRUE(mqtt.publish("bridge/com/rx", nullptr, 0, 0));
        const auto lines = own.sink->lines();
        int going = 0;
        int back = 0;
        int reminders = 0;
        for (const auto& line : lines) {
            going += line.rfind("[WARN] [mqtt] MQTT disconnect event with 127.0.0.1 = ", 0) == 0 ? 1 : 0;
            back += line.find("(the broker is back after ") != std::string::npos ? 1 : 0;
            reminders += line.rfind("[WARN] [mqtt] Still waiting for the MQTT broker at 127.0.0.1:", 0) == 0;
        }
        EXPECT_EQ(going, 1) << own.sink->all();
        EXPECT_EQ(back, 1) << own.sink->all();
        EXPECT_NE(own.sink->all().find(": " + std::to_string(refused) +
                                       " notices dropped meanwhile, 0 messages "
                                       "kept and sent now)"),
                  std::string::npos)
            << own.sink->all();
        EXPECT_EQ(reminders > 0, c.reminded) << own.sink->all();
        // Not one per notice: once per interval at most (a loaded machine may stretch the outage).
        EXPECT_LE(reminders, 10) << own.sink->all();
        EXPECT_EQ(own.sink->all().find("Failed to publish"), std::string::npos);
        EXPECT_EQ(own.sink->countLevel(4), 0) << own.sink->all();
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(told, (std::vector<bool>{true, false, true}));
        }
        EXPECT_TRUE(stopReturnsWithin(mqtt, 10s));
    }
}

// The library's network thread does not try again a first connection that failed at once; the manager
// does, so a program started before its broker catches up, subscriptions made meanwhile included.
TEST_F(MqttManagerFixture, StartedBeforeTheBrokerItConnectsWhenTheBrokerComes) {
    broker.stop();
    MqttManager mqtt(settings(), logs.manager, "gw-early");
    EXPECT_TRUE(mqtt.init());
    EXPECT_EQ(linesStartingWith("[ERROR] [mqtt] Failed to connect to MQTT server at 127.0.0.1:" +
                                std::to_string(broker.port()) + ": the broker is away"),
              1)
        << logs.sink->all();
    ASSERT_TRUE(mqtt.start());
    Inbox inbox;
    ASSERT_TRUE(mqtt.subscribe("early/#", inbox.callback()));
    EXPECT_FALSE(mqtt.subscribe("bad/#/filter", inbox.callback()));
    EXPECT_TRUE(mqtt.publish("early/queued", "q", 1));  // no connection: kept by the library
    // An attempt after the one in init has failed before the broker comes.
    ASSERT_TRUE(waitFor([&] { return refusedAttempts() > 0; })) << logs.sink->all();

    ASSERT_TRUE(broker.restart());
    ASSERT_TRUE(waitFor([&] { return connections() == 1; }, kReconnectLimit)) << logs.sink->all();
    ASSERT_TRUE(waitFor([&] { return inbox.count("early/queued", "q") == 1; })) << logs.sink->all();
    ASSERT_TRUE(publishUntilReceived("early/x", "from outside", inbox));
    EXPECT_EQ(broker.subscribeCount("gw-early", "early/#"), 1);
    EXPECT_EQ(broker.subscribeCount("gw-early", "bad/#/filter"), 0);

    // Later outages are the library's own reconnections, as for a program that found its broker.
    ASSERT_TRUE(broker.restart());
    ASSERT_TRUE(waitFor([&] { return connections() == 2; }, kReconnectLimit)) << logs.sink->all();
    ASSERT_TRUE(publishUntilReceived("early/y", "again", inbox));
    EXPECT_TRUE(stopReturnsWithin(mqtt, 10s));
}

TEST_F(MqttManagerFixture, SettingsTheLibraryRejectsFailInitWithoutRetries) {
    MqttManager mqtt(MqttSettings{"127.0.0.1", 70000, 2}, logs.manager, "gw-bad-port");
    EXPECT_FALSE(mqtt.init());
    EXPECT_TRUE(logs.sink->has("[ERROR] [mqtt] Failed to connect to MQTT server at 127.0.0.1:70000"));
    EXPECT_FALSE(mqtt.init());
    EXPECT_TRUE(logs.sink->has("[ERROR] [mqtt] MQTT manager already initialized."));
}

TEST_F(MqttManagerFixture, LifecycleMisuseIsLoggedAndRefused) {
    { MqttManager never(settings(), logs.manager, "gw-never"); }
    EXPECT_EQ(logs.sink->count("[WARN] [mqtt] Failed to stop MQTT loop."), 1);
    EXPECT_EQ(logs.sink->count("[WARN] [mqtt] MQTT manager not initialized."), 1);

    {
        MqttManager twice(settings(), logs.manager, "gw-twice");
        EXPECT_TRUE(twice.init());
        EXPECT_FALSE(twice.init());
        EXPECT_TRUE(logs.sink->has("[ERROR] [mqtt] MQTT manager already initialized."));
        EXPECT_TRUE(logs.sink->has("[DEBUG] [mqtt] Will connect to MQTT at 127.0.0.1:" +
                                   std::to_string(broker.port())));
    }
    // Initialised but never started: only the loop could not be stopped.
    EXPECT_EQ(logs.sink->count("[WARN] [mqtt] Failed to stop MQTT loop."), 2);
    EXPECT_EQ(logs.sink->count("[WARN] [mqtt] MQTT manager not initialized."), 1);

    MqttManager anonymous(settings(), logs.manager, std::nullopt);
    EXPECT_TRUE(anonymous.init());
    EXPECT_TRUE(logs.sink->has(
        "[WARN] [mqtt] MQTT client ID is not set, using a random client ID generated by mosquitto."));
}

TEST_F(MqttManagerFixture, SettingsComeFromTheConfiguration) {
    qim::testing::TempRoot root;
    qim::foundation::ConfManager conf(logs.manager);
    ASSERT_TRUE(conf.init());
    ASSERT_TRUE(conf.db().setValue<std::string>("chirpstack.mqtt.host", "127.0.0.1"));
    ASSERT_TRUE(conf.db().setValue<int>("chirpstack.mqtt.port", broker.port()));
    ASSERT_TRUE(conf.db().setValue<int>("chirpstack.mqtt.logs.verbosity", 4));

    MqttManager mqtt(conf, logs.manager, "gw-conf");
    const int before = connections();
    ASSERT_TRUE(mqtt.init());
    ASSERT_TRUE(mqtt.start());
    EXPECT_TRUE(waitFor([&] { return connections() > before; }, kReconnectLimit)) << logs.sink->all();
    EXPECT_TRUE(waitFor([&] { return broker.logText().find(" as gw-conf ") != std::string::npos; }));

    MqttManager::OnLog(nullptr, &mqtt, MOSQ_LOG_WARNING, "below four");
    MqttManager::OnLog(nullptr, &mqtt, MOSQ_LOG_ERR, "at four");
    EXPECT_FALSE(logs.sink->has("[WARN] [mqtt/mosq] below four"));
    EXPECT_TRUE(logs.sink->has("[ERROR] [mqtt/mosq] at four"));
}

TEST(MqttManagerLog, LibraryLinesKeepTheirTextAtTheMostSevereLevelAndTheConfiguredVerbosity) {
    struct Case {
        const char* name;
        int verbosity;
        int libraryLevel;
        std::optional<std::string> want;
    };
    const Case kCases[] = {
        {"error and warning bits", 0, MOSQ_LOG_ERR | MOSQ_LOG_WARNING, "[ERROR] [mqtt/mosq] text"},
        {"warning", 0, MOSQ_LOG_WARNING, "[WARN] [mqtt/mosq] text"},
        {"notice", 0, MOSQ_LOG_NOTICE, "[INFO] [mqtt/mosq] text"},
        {"info", 0, MOSQ_LOG_INFO, "[INFO] [mqtt/mosq] text"},
        {"debug", 0, MOSQ_LOG_DEBUG, "[DEBUG] [mqtt/mosq] text"},
        {"other bit", 0, MOSQ_LOG_SUBSCRIBE, "[TRACE] [mqtt/mosq] text"},
        {"below the verbosity", 3, MOSQ_LOG_INFO, std::nullopt},
        {"at the verbosity", 3, MOSQ_LOG_WARNING, "[WARN] [mqtt/mosq] text"},
        {"verbosity out of range means INFO, debug dropped", 9, MOSQ_LOG_DEBUG, std::nullopt},
        {"verbosity out of range means INFO, info kept", -1, MOSQ_LOG_INFO, "[INFO] [mqtt/mosq] text"},
        {"NONE switches it off", 6, MOSQ_LOG_ERR, std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingLoggerManager logs;
        MqttManager mqtt(MqttSettings{"127.0.0.1", 1883, c.verbosity}, logs.manager, "gw-log");
        MqttManager::OnLog(nullptr, &mqtt, c.libraryLevel, "text");
        if (c.want) {
            EXPECT_TRUE(logs.sink->has(*c.want)) << logs.sink->all();
        } else {
            EXPECT_EQ(logs.sink->all().find("mqtt/mosq"), std::string::npos) << logs.sink->all();
        }
    }
}

TEST_F(MqttManagerFixture, StopReturnsInEveryConnectionState) {
    struct Case {
        const char* name;
        bool brokerUp;
    };
    const Case kCases[] = {{"connected", true}, {"broker gone, reconnecting", false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        if (!broker.running()) {
            ASSERT_TRUE(broker.restart());
        }
        auto mqtt = connectedManager("gw-stop");
        if (!c.brokerUp) {
            broker.stop();
            ASSERT_TRUE(waitFor([&] { return !mqtt->connected(); }));
        }
        EXPECT_TRUE(stopReturnsWithin(*mqtt, 10s));
    }
    // While the first connection is being tried again, the broker not there yet.
    broker.stop();
    for (int i = 0; i < 3; ++i) {
        MqttManager mqtt(settings(), logs.manager, "gw-stop-retrying");
        const int refused = refusedAttempts();
        ASSERT_TRUE(mqtt.init());
        ASSERT_TRUE(mqtt.start());
        if (i == 0) {
            ASSERT_TRUE(waitFor([&] { return refusedAttempts() > refused; })) << logs.sink->all();
        }
        EXPECT_TRUE(stopReturnsWithin(mqtt, 10s));
    }
    // Right after start, before the connection is established.
    ASSERT_TRUE(broker.restart());
    for (int i = 0; i < 5; ++i) {
        MqttManager mqtt(settings(), logs.manager, "gw-stop-early");
        ASSERT_TRUE(mqtt.init());
        ASSERT_TRUE(mqtt.start());
        EXPECT_TRUE(stopReturnsWithin(mqtt, 10s));
    }
}

}  // namespace
