#include "tools/chirpstack-standin/UplinkPublisher.h"

#include <mosquitto.h>
#include <unistd.h>

#include <iostream>
#include <mutex>
#include <stdexcept>

namespace qim::testing {

UplinkPublisher::UplinkPublisher(ChirpStackStandIn& standIn, StandInSeed seed, std::string host, int port,
                                 std::chrono::milliseconds interval)
    : standIn_(standIn), seed_(std::move(seed)), host_(std::move(host)), port_(port), interval_(interval) {}

UplinkPublisher::~UplinkPublisher() { stop(); }

bool UplinkPublisher::start() {
    // The library's global setup is not thread-safe, so the static flag runs it once per process,
    // however many publishers start.
    static std::once_flag libInit;
    std::call_once(libInit, [] { mosquitto_lib_init(); });

    const std::string clientId = "chirpstack-standin-" + std::to_string(::getpid());
    mosq_ = mosquitto_new(clientId.c_str(), true, nullptr);
    if (!mosq_) return false;
    mosquitto_reconnect_delay_set(mosq_, 1, 10, false);
    // An unreachable broker is not fatal: the loop keeps trying, and rounds before that are dropped.
    const int rc = mosquitto_connect_async(mosq_, host_.c_str(), port_, 30);
    if (rc != MOSQ_ERR_SUCCESS) {
        std::cerr << "chirpstack-standin: MQTT connect to " << host_ << ":" << port_
                  << " failed: " << mosquitto_strerror(rc) << std::endl;
    }
    if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
        return false;
    }
    if (interval_.count() > 0) {
        timer_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            // wait_for returns the predicate: false after a full interval, when a round is due,
            // and true once stop() has set the flag. The first round therefore goes out one
            // interval after start().
            while (!wake_.wait_for(lock, interval_, [this] { return stopping_; })) {
                // Released during the round so that stop() can set the flag without waiting for
                // the publishing.
                lock.unlock();
                publishRound();
                lock.lock();
            }
        });
    }
    return true;
}

void UplinkPublisher::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // A running round still uses mosq_, so the timer thread must have ended before the client is
    // destroyed. joinable() is false without a timer and on a second call, so the destructor may
    // follow an explicit stop().
    if (timer_.joinable()) timer_.join();
    if (mosq_) {
        // Disconnect first so that the network loop ends at once instead of waiting on the socket.
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
    }
}

int UplinkPublisher::publishRound() {
    std::lock_guard round(roundMutex_);
    if (!mosq_) return 0;
    api::Tenant tenant;
    for (const auto& t : standIn_.tenants()) {
        if (t.id() == seed_.tenantId) tenant = t;
    }
    int published = 0;
    for (const auto& dev : seed_.devices) {
        // The state is read every round, so devices changed or removed through the API show up here.
        const auto device = standIn_.device(dev.devEui);
        if (!device || dev.uplinks.empty()) continue;
        api::Application application;
        for (const auto& a : standIn_.applications()) {
            if (a.id() == device->application_id()) application = a;
        }
        const auto profile = standIn_.deviceProfile(device->device_profile_id());
        // Counts per device and advances before the publish result is known, so a failed publish
        // leaves a gap. With 3 uplinks, counts 0 to 4 pick entries 0, 1, 2, 0, 1.
        const std::uint32_t fCnt = fCnt_[dev.devEui]++;
        const auto& uplink = dev.uplinks[fCnt % dev.uplinks.size()];
        const auto ev = BuildUplinkEvent(tenant, application, profile.value_or(api::DeviceProfile()), *device,
                                         uplink, fCnt);
        const std::string payload = ev.SerializeAsString();
        const std::string topic = UplinkTopic(device->application_id(), device->dev_eui());
        const int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                         payload.data(), 1, false);
        // Success means that the client took the message, not that the broker has acknowledged it.
        if (rc == MOSQ_ERR_SUCCESS) {
            ++published;
            try {
                standIn_.touchDevice(device->dev_eui());
            } catch (const std::invalid_argument&) {
                // Deleted through the API meanwhile; its uplink went out all the same.
            }
        }
    }
    return published;
}

}  // namespace qim::testing
