#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "tools/chirpstack-standin/StandInSeed.h"

struct mosquitto;

namespace qim::testing {

// Publishes ChirpStack-style protobuf UplinkEvents for the seeded devices on an MQTT broker, one round
// per interval, as ChirpStack's MQTT integration does when set up as the system needs it: json=false,
// QoS 1 (so the broker holds uplinks for core-gate's session while it is away), not retained.
class UplinkPublisher {
public:
    UplinkPublisher(ChirpStackStandIn& standIn, StandInSeed seed, std::string host, int port,
                    std::chrono::milliseconds interval);
    ~UplinkPublisher();
    UplinkPublisher(const UplinkPublisher&) = delete;
    UplinkPublisher& operator=(const UplinkPublisher&) = delete;

    // Starts connecting (the network loop reconnects by itself) and the periodic rounds; false when
    // libmosquitto refuses the client or the loop.
    bool start();
    void stop();

    // Publishes the next uplink of every seeded device now; returns how many were handed to the broker.
    int publishRound();

private:
    ChirpStackStandIn& standIn_;
    StandInSeed seed_;
    std::string host_;
    int port_;
    std::chrono::milliseconds interval_;
    mosquitto* mosq_ = nullptr;
    std::mutex roundMutex_;                      // one round at a time
    std::map<std::string, std::uint32_t> fCnt_;  // by DevEUI

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread timer_;
};

}  // namespace qim::testing
